// A crash-report collector for tests: a plain-HTTP server that accepts
// envelopes at /api/<project>/envelope/ and decodes them.
//
//   FakeSentry collector;
//   collector.Start();
//   sentry::Init({.DSN = collector.DSN()});
//   ...
//   auto events = collector.WaitForItems("event", 1);
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "support/test_https_server.h"

namespace vostrel::testing {

class FakeSentry {
 public:
  struct Item {
    Json header;
    Json payload;
  };
  struct Envelope {
    std::string path;
    std::string auth;  // the X-Sentry-Auth header
    Json header;
    std::vector<Item> items;
  };

  FakeSentry();
  // Stops the server first: its handler threads use the members below.
  ~FakeSentry() { server_.Stop(); }
  void Start() { server_.Start(); }
  void Stop() { server_.Stop(); }

  // "http://<key>@127.0.0.1:PORT/<project>"
  std::string DSN(const std::string& key = "publickey", const std::string& project = "42") const;

  std::vector<Envelope> Envelopes() const;
  // The payloads of every item of the type, waiting up to `timeout` until
  // there are at least `count`.
  std::vector<Json> WaitForItems(const std::string& type, std::size_t count,
                                 Duration timeout = std::chrono::seconds(5)) const;

 private:
  TestHttpsServer server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Envelope> envelopes_;
};

}  // namespace vostrel::testing
