// An HTTP proxy for tests that serves CONNECT tunnels, always to 127.0.0.1
// at the port asked for (a host name in the request is recorded, never
// resolved), and records what each client sent: the request line and the
// Proxy-Authorization header. With required credentials set, a CONNECT
// without them is answered 407.
//
//   ConnectProxy proxy;
//   proxy.Start();
//   ... TransportOptions{.proxy = ProxyChoice::Fixed(*ParseURL(proxy.URL("user:pw@")))} ...
//   EXPECT_EQ(proxy.Seen()[0].proxyAuthorization, "Basic dXNlcjpwdw==");
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/raw_tcp_server.h"

namespace vostrel::testing {

class ConnectProxy {
 public:
  struct Seen {
    std::string requestLine;         // "CONNECT 127.0.0.1:443 HTTP/1.1"
    std::string proxyAuthorization;  // empty when absent
  };

  // `requiredAuthorization`: the exact Proxy-Authorization value to demand.
  explicit ConnectProxy(std::optional<std::string> requiredAuthorization = std::nullopt);

  void Start() { server_.Start(); }
  void Stop() { server_.Stop(); }
  // "http://" + userinfo + "127.0.0.1:PORT"
  std::string URL(std::string_view userinfo = "") const;
  std::vector<Seen> Requests() const;

 private:
  void serve(Socket& conn, const Context& stop);

  std::optional<std::string> required_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  RawTcpServer server_;
};

}  // namespace vostrel::testing
