// A stand-in for the supervising agent: a real Unix-socket server that speaks
// the pipe's frames (4-byte big-endian length, JSON body). It answers the
// first frame of each connection as a registration (accepting or rejecting
// it), records every frame it receives, and lets a test send messages or raw
// bytes, close the connection, or stop reading.
//
// Thread-safety: every operation may be called from any thread. One
// connection is current at a time: a new one replaces the old for Send and
// CloseConnection. Waits take a limit so a broken client fails the test
// instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace vostrel::testing {

class FakeAgent {
 public:
  using Limit = std::chrono::milliseconds;
  static constexpr Limit kWaitLimit{10000};

  // Listens at the native socket path `socketPath`.
  explicit FakeAgent(std::string socketPath);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  const std::string& SocketPath() const { return path_; }

  // How registrations on later connections are answered.
  void AcceptRegistrations(std::string agentVersion);
  void RejectRegistrations(std::string error);

  // Every frame received after registration, parsed (null when not JSON).
  std::vector<Json> Messages();
  // The registration frames received, parsed.
  std::vector<Json> Registrations();
  // Bytes received on all connections, length prefixes included.
  std::size_t BytesReceived();

  // The first message (after registration) for which `match` holds, waiting
  // for it at most `limit`.
  std::optional<Json> WaitForMessage(const std::function<bool(const Json&)>& match,
                                     Limit limit = kWaitLimit);
  std::optional<Json> WaitForType(const std::string& type, Limit limit = kWaitLimit);
  bool WaitForRegistrations(std::size_t count, Limit limit = kWaitLimit);

  // Sends `bytes` right behind the next registration reply, in the same write.
  void FollowNextRegistrationReplyWith(std::string bytes);

  // Sends one frame with `message` as its body on the current connection.
  bool Send(const Json& message);
  // Sends bytes as they are on the current connection.
  bool SendRaw(const std::string& bytes);
  // Closes the current connection.
  void CloseConnection();
  // Stops reading the current connection once the header of its next frame
  // has arrived; true once that happened within `limit`.
  void StallAfterNextHeader();
  bool WaitStalled(Limit limit = kWaitLimit);

 private:
  struct Conn;
  void acceptLoop();
  void serve(const std::shared_ptr<Conn>& conn);
  std::string registrationReply(const Json& request);

  std::string path_;
  int listenFd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool accept_ = true;
  std::string agentVersion_ = "1.2.3";
  std::string rejectText_;
  std::string afterReply_;
  bool stallNext_ = false;
  bool stalled_ = false;
  std::size_t bytes_ = 0;
  std::vector<Json> messages_;
  std::vector<Json> registrations_;
  std::shared_ptr<Conn> current_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// An envelope as the agent writes it.
Json AgentMessage(const std::string& type, const Json& data, const std::string& id = "req-1");

}  // namespace vostrel::testing
