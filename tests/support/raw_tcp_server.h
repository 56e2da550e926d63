// A TCP listener on 127.0.0.1 that hands each accepted connection to a
// handler on a thread of its own: the way to make a peer misbehave on
// purpose (reset, hang, close halfway through a response).
//
//   RawTcpServer server([](Socket& conn, const Context& stop) {
//     conn.ReadRequestHead();
//     conn.Reset();
//   });
//   server.Start();
//   ... server.URL("/x") ...
//
// Stop (also run by the destructor) ends `stop`, closes the listener and waits
// for every handler; a handler that waits should wait on `stop`.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"

namespace vostrel::testing {

// An accepted connection; closed when the handler returns.
class Socket {
 public:
  Socket(int fd, Context stop) : fd_(fd), stop_(std::move(stop)) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int Fd() const { return fd_; }
  // Reads up to the blank line that ends a request head; returns it ("" on
  // end of stream or when the server stops).
  std::string ReadRequestHead();
  bool Write(std::string_view data);
  // Closes with a TCP reset.
  void Reset();
  void Close();

 private:
  int fd_;
  Context stop_;
};

class RawTcpServer {
 public:
  using Handler = std::function<void(Socket& conn, const Context& stop)>;
  explicit RawTcpServer(Handler handler);
  ~RawTcpServer();
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  void Start();
  void Stop();
  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (or "https://" when `scheme` says so).
  std::string URL(std::string_view path = "/", std::string_view scheme = "http") const;

 private:
  void acceptLoop();

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  Context stop_;
  CancelFunc cancel_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> handlers_;
};

}  // namespace vostrel::testing
