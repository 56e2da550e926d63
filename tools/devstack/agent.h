// The development agent: the server side of the worker's pipe. It listens on
// a Unix socket, answers a worker's registration, greets it with "welcome",
// sends "action_trigger" and control messages on request and keeps a log of
// every message the worker sends.
//
// Thread-safety: every operation may be called from any thread. One worker
// connection is current at a time; a new one replaces the old.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vostrel::devstack {

class Agent {
 public:
  // Listens at the native socket path `socketPath` (mode 0600).
  explicit Agent(std::string socketPath, std::string version = "dev");
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Status Start();
  // Closes the listener and every connection.
  void Stop();

  const std::string& SocketPath() const { return path_; }

  // Sends "action_trigger" to the current worker.
  Status Trigger();
  // Sends a message of `type` with `data` to the current worker; returns the
  // message's identifier.
  Result<std::string> Send(const std::string& type, const Json& data);
  // Sends a control message and waits up to `limit` for the reply with the
  // same identifier; returns the reply envelope with its data parsed.
  Result<Json> Control(const std::string& type, const Json& data,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Every message received after registration, as JSON envelopes.
  std::vector<Json> Messages() const;
  // Every registration request received.
  std::vector<Json> Registrations() const;
  bool WaitForRegistrations(std::size_t count, std::chrono::milliseconds limit) const;
  // Called (on the connection's thread) with each message received.
  void OnMessage(std::function<void(const Json&)> callback);

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn);
  Status SendTo(const std::shared_ptr<Conn>& conn, const std::string& body);

  const std::string path_;
  const std::string version_;
  int listenFd_ = -1;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::shared_ptr<Conn> current_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::vector<Json> messages_;
  std::vector<Json> registrations_;
  std::function<void(const Json&)> onMessage_;
};

}  // namespace vostrel::devstack
