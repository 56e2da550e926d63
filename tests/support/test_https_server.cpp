#include "support/test_https_server.h"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

#include "base/context.h"

namespace vostrel::testing {

namespace {

// Requests served on one connection before the server closes it, as common
// production servers allow (nginx: 1,000). cpp-httplib's default of 5 would
// make every fifth request of a client a new connection and TLS handshake.
constexpr std::size_t kKeepAliveRequests = 1000;

}  // namespace

TestHttpsServer::TestHttpsServer(const TestCA* ca, TlsServerOptions options) {
  if (ca == nullptr) {
    server_ = std::make_unique<httplib::Server>();
    server_->set_keep_alive_max_count(kKeepAliveRequests);
    return;
  }
  tls_ = true;
  auto leaf = std::make_shared<TestCert>(ca->Issue(options.leaf));
  int maxVersion = options.maxVersion;
  server_ = std::make_unique<httplib::SSLServer>([leaf, maxVersion](SSL_CTX& ctx) {
    if (maxVersion != 0) {
      SSL_CTX_set_min_proto_version(&ctx, 0);
      SSL_CTX_set_max_proto_version(&ctx, maxVersion);
      if (maxVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(&ctx, 0);
    }
    return SSL_CTX_use_certificate(&ctx, leaf->cert.get()) == 1 &&
           SSL_CTX_use_PrivateKey(&ctx, leaf->key.get()) == 1;
  });
  if (!server_->is_valid()) throw std::runtime_error("TLS server setup failed");
  server_->set_keep_alive_max_count(kKeepAliveRequests);
}

TestHttpsServer::~TestHttpsServer() {
  Stop();
}

void TestHttpsServer::Start() {
  // Without it, a response written in two parts waits for the client's
  // delayed acknowledgement: 40 ms per request.
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running())
    Context::Background().WaitFor(std::chrono::milliseconds(1));
}

void TestHttpsServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string TestHttpsServer::URL(std::string_view path) const {
  return URLWithHost("127.0.0.1", path);
}

std::string TestHttpsServer::URLWithHost(std::string_view host, std::string_view path) const {
  return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host, port_, path);
}

}  // namespace vostrel::testing
