#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace vostrel::testing {
namespace {

// Walks the header lines after the request line, comparing names case-insensitively, and returns
// the value with leading blanks dropped, or "" when the header is absent; "Proxy-Authorization:
// Basic x" gives "Basic x".
std::string headerValue(const std::string& head, std::string_view name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    size_t colon = head.find(':', pos);
    if (colon == std::string::npos) break;
    std::string key = head.substr(pos, colon - pos);
    if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) {
      size_t end = head.find("\r\n", colon);
      size_t start = head.find_first_not_of(' ', colon + 1);
      return head.substr(start, end - start);
    }
  }
  return "";
}

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes or the proxy stops.
void relay(int a, int b, const Context& stop) {
  char buf[16384];
  while (!stop.Done()) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // The 50 ms timeout bounds how long a stop request can go unnoticed while both sides are idle.
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // A read of 0 means that side closed, and either side closing or failing ends the whole
      // tunnel.
      if (n <= 0) return;
      // A short or failed send also ends the relay; MSG_NOSIGNAL keeps a closed peer from raising
      // SIGPIPE.
      if (::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy(std::optional<std::string> requiredAuthorization)
    : required_(std::move(requiredAuthorization)),
      server_([this](Socket& conn, const Context& stop) { serve(conn, stop); }) {}

std::string ConnectProxy::URL(std::string_view userinfo) const {
  return fmt::format("http://{}127.0.0.1:{}", userinfo, server_.Port());
}

std::vector<ConnectProxy::Seen> ConnectProxy::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void ConnectProxy::serve(Socket& conn, const Context& stop) {
  std::string head = conn.ReadRequestHead();
  // An empty head gets no reply and is not recorded.
  if (head.empty()) return;
  Seen seen{head.substr(0, head.find("\r\n")), headerValue(head, "Proxy-Authorization")};
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
  }
  // Every tunnel leads to this machine, whatever host the client named: the
  // port is kept, the name is never resolved.
  std::string_view line = seen.requestLine;
  int port = 0;
  if (line.starts_with("CONNECT ")) {
    // The target is the text between "CONNECT " and the next blank; "CONNECT example.test:8443
    // HTTP/1.1" gives "example.test:8443", and the text after its last colon gives port 8443.
    std::string_view target = line.substr(8, line.find(' ', 8) - 8);
    port = std::atoi(std::string(target.substr(target.rfind(':') + 1)).c_str());
  }
  // Other methods, and targets whose port atoi reads as 0, are refused with 403 before any
  // credentials are checked.
  if (port <= 0) {
    conn.Write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // The comparison is exact, so a missing header (recorded as empty) fails whenever credentials
  // are required.
  if (required_ && seen.proxyAuthorization != *required_) {
    conn.Write(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
        "realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  int upstream = dialLoopback(port);
  if (upstream < 0) {
    conn.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // The client gets 200 only after the dial succeeds, so a 502 means nothing accepted at that
  // port.
  conn.Write("HTTP/1.1 200 Connection established\r\n\r\n");
  relay(conn.Fd(), upstream, stop);
  ::close(upstream);
}

}  // namespace vostrel::testing
