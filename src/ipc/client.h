// The program's connection to the supervising agent: dials the agent's pipe,
// registers, then keeps three background threads per connection — a receiver
// that hands each message to the handler of its type, a sender that writes
// queued messages, a heartbeat — and reconnects with back-off whenever the
// connection breaks, until Close.
//
// Thread-safety: every operation may be called from any thread. Handlers run
// on the receiver thread, one at a time, in arrival order. sendMessage never
// blocks.
// Blocking: connectWithRetry blocks until a registration succeeds or Close is
// called; Close waits for the background threads, but at most CloseTimeout
// (so Close called from a handler waits that long for its own thread).
// Ownership: the client owns its threads. A thread stuck in a handler past
// Close's bound is abandoned; it keeps the client's internal state (and the
// handler) alive until it returns, so nothing it touches is freed under it.
// Errors: Status values with the texts of the agent protocol ("not
// connected", "send buffer full", "registration failed: ...").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ipc/logger.h"
#include "ipc/message.h"

namespace vostrel::ipc {

inline constexpr std::string_view kDefaultSocketPath = "\\\\.\\pipe\\vostrel-agent";
// Capacity of the send queue, shared by all connections of a client.
inline constexpr std::size_t kSendQueueCapacity = 1000;

struct ClientConfig {
  std::string SocketPath{};                 // kDefaultSocketPath when empty
  std::string Name{};                       // registration name and source of messages
  std::string Version{};                    // registration version
  std::vector<std::string> MessageTypes{};  // registered message types, in order
  std::shared_ptr<ipc::Logger> Logger{};    // discards everything when absent
  Duration ReconnectDelay{0};               // first retry delay; 1 s when zero
  Duration MaxReconnectDelay{0};            // retry delay cap; 60 s when zero
  // The two fixed periods of the protocol, settable so tests need not wait
  // for them.
  Duration HeartbeatInterval{0};  // 30 s when zero
  Duration CloseTimeout{0};       // bound of Close's wait; 5 s when zero
};

// Handles one message; an error is logged as "Handler error for TYPE: ERR".
using MessageHandler = std::function<Status(const Message&)>;

class Client {
 public:
  explicit Client(ClientConfig config);
  // Closes the client when Close has not been called.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The configuration with defaults applied.
  const ClientConfig& Config() const;

  // Adds or replaces the handler of a message type; allowed before and after
  // connecting.
  void RegisterHandler(const std::string& type, MessageHandler handler);

  // Connects and registers, retrying with back-off (ReconnectDelay doubling
  // up to MaxReconnectDelay; the first attempt is immediate) until it
  // succeeds. Fails only with "context canceled" once Close was called.
  Status connectWithRetry();

  bool IsConnected() const;

  // Queues a message for the sender: "not connected", "send buffer full", or
  // the error of writing it as JSON.
  Status sendMessage(const Message& message);

  // Queues one heartbeat.
  Status sendHeartbeat();

  // Shuts the client down for good: stops retrying, tells the agent (best
  // effort), closes the connection and waits for the threads, at most
  // CloseTimeout. Later calls return at once.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A client with defaults applied; it does not connect.
std::shared_ptr<Client> NewClient(ClientConfig config);

}  // namespace vostrel::ipc
