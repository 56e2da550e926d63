// An HTTP(S) server on 127.0.0.1 for tests, on cpp-httplib. With a CA it
// serves TLS with a leaf that CA issues (options choose the names, the
// not-before date and the highest protocol version); without one it serves
// plain HTTP.
//
//   TestCA ca;
//   TestHttpsServer server(&ca);
//   server.Http().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("hello", "text/plain");
//   });
//   server.Start();                      // port 0: the system picks one
//   client.Do(ctx, {.url = server.URL("/ok")});
//
// Handlers are registered before Start. Stop (also run by the destructor)
// ends the listener and waits for its thread.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "support/test_ca.h"

namespace vostrel::testing {

struct TlsServerOptions {
  LeafOptions leaf{};
  // The highest TLS version served (TLS1_1_VERSION...); 0: the library's.
  // Below TLS 1.2 the server's security level is lowered to 0, or OpenSSL
  // would not serve the old versions at all.
  int maxVersion = 0;
};

class TestHttpsServer {
 public:
  explicit TestHttpsServer(const TestCA* ca, TlsServerOptions options = {});
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  httplib::Server& Http() { return *server_; }
  void Start();
  void Stop();

  int Port() const { return port_; }
  // "https://127.0.0.1:PORT" + path ("http://" without a CA).
  std::string URL(std::string_view path = "/") const;
  // The same with another host name in place of 127.0.0.1.
  std::string URLWithHost(std::string_view host, std::string_view path = "/") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace vostrel::testing
