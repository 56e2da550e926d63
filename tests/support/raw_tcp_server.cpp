/*
 * Runs a loopback TCP listener whose accept thread starts one handler thread per connection, each
 * wrapping its descriptor in a Socket that shares the server's stop context. Stop cancels that
 * context, shuts the listener down so accept fails, joins the acceptor and then every handler, so
 * a handler that blocks must watch the context.
 */
#include "support/raw_tcp_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vostrel::testing {

Socket::~Socket() {
  Close();
}

std::string Socket::ReadRequestHead() {
  std::string head;
  char c;
  // Reads one byte at a time so nothing past the blank line is consumed; any body stays on the
  // socket for the handler.
  while (!head.ends_with("\r\n\r\n")) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // Polls in 20 ms slices so a silent peer cannot hold the read past Stop; each timeout
    // re-checks the stop context.
    if (::poll(&p, 1, 20) == 0) {
      if (stop_.Done()) return "";
      continue;
    }
    ssize_t n = ::read(fd_, &c, 1);
    if (n <= 0) return "";
    head.push_back(c);
  }
  return head;
}

bool Socket::Write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a vanished peer into an error return instead of a SIGPIPE in
    // the test process; partial sends loop until all is written.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Socket::Reset() {
  // A zero linger timeout makes close drop unsent data and send RST instead of the usual FIN.
  linger l{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

RawTcpServer::RawTcpServer(Handler handler)
    : handler_(std::move(handler)), stop_(Context::Background()) {
  // The initializer only gives stop_ a value; this replaces it with a cancellable context and
  // keeps its cancel function.
  std::tie(stop_, cancel_) = Context::WithCancel(Context::Background());
}

RawTcpServer::~RawTcpServer() {
  Stop();
}

void RawTcpServer::Start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address leaves port 0, so the system picks a free port; getsockname reads it back.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("listen failed");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void RawTcpServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Checking stop and adding the thread under the lock keeps handlers_ consistent with the swap
    // in Stop.
    std::lock_guard lock(mu_);
    if (stop_.Done()) {
      ::close(fd);
      return;
    }
    handlers_.emplace_back([this, fd] {
      Socket conn(fd, stop_);
      handler_(conn, stop_);
    });
  }
}

void RawTcpServer::Stop() {
  // Only a started server has a joinable acceptor, so a repeated Stop, or Stop without Start,
  // returns here.
  if (!acceptor_.joinable()) return;
  cancel_();
  ::shutdown(listenFd_, SHUT_RDWR);
  // The acceptor is joined before the handler list is taken, so no handler can be added afterwards
  // and be left unjoined.
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mu_);
    handlers.swap(handlers_);
  }
  for (auto& t : handlers)
    t.join();
}

std::string RawTcpServer::URL(std::string_view path, std::string_view scheme) const {
  return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
}

}  // namespace vostrel::testing
