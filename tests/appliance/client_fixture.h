// The appliance client's tests share one loopback HTTPS appliance: a server
// whose CA the client trusts, answering each path with a script of statuses
// and recording every request.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appliance/client.h"
#include "net/rootcerts.h"
#include "support/test_ca.h"
#include "support/test_https_server.h"

namespace vostrel::appliance {

using namespace std::chrono_literals;
using testing::TestCA;
using testing::TestHttpsServer;

// A request as the server saw it.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  Clock::time_point at;
};

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca = new TestCA();
    std::string pem = ca->CertPEM();
    net::rootcerts::FallbackRoot root{"test", pem, 0};
    roots = new std::shared_ptr<const net::rootcerts::RootPool>(
        net::rootcerts::RootPool::Build(false, std::span(&root, 1)));
  }
  static void TearDownTestSuite() {
    delete roots;
    delete ca;
  }

  // Millisecond waits so that retries cost nothing.
  static RetryConfig Fast() {
    RetryConfig c;
    c.InitialDelay = 1ms;
    c.MaxDelay = 30ms;
    return c;
  }

  std::shared_ptr<Client> NewClient(std::optional<RetryConfig> policy = Fast(),
                                    std::string uuid = "uuid-1", std::string base = "") {
    if (base.empty()) base = server.URL("");
    return Client::New(base, kAgentKey, "", 0s, "", std::move(uuid), "bios-1", "v4.0.0", "501228c1",
                       false, std::move(policy), *roots);
  }

  // Answers every request to `path` with the statuses and bodies in turn
  // (the last one repeats).
  void Serve(const std::string& path, std::vector<std::pair<int, std::string>> answers) {
    auto handler = [this, answers](const httplib::Request& req, httplib::Response& res) {
      std::size_t n = Record(req);
      const auto& [status, body] = answers[std::min(n, answers.size()) - 1];
      res.status = status;
      res.set_content(body, "text/plain");
    };
    server.Http().Get(path, handler);
    server.Http().Post(path, handler);
  }

  // Records the request; returns how many the server has seen.
  std::size_t Record(const httplib::Request& req) {
    std::lock_guard lock(mu);
    seen.push_back({req.method, req.path, req.body, req.headers, Clock::now()});
    return seen.size();
  }

  std::vector<Seen> Requests() {
    std::lock_guard lock(mu);
    return seen;
  }

  static constexpr const char* kAgentKey = "agent-key-s3cr3t";
  static inline TestCA* ca = nullptr;
  static inline std::shared_ptr<const net::rootcerts::RootPool>* roots = nullptr;

  TestHttpsServer server{ca};
  std::mutex mu;
  std::vector<Seen> seen;
};

}  // namespace vostrel::appliance
