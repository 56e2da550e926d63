// Client overhead of a warm HTTPS GET: HttpClient against a bare libcurl easy
// handle doing the same request to the same loopback server in the same run.
// Both reuse one TLS connection; the difference is what HttpClient adds
// (context wiring, its connection slot, error mapping, header handling).
//
//   cmake --preset release && cmake --build --preset release --target http_bench
//   build/release/bench/http_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "net/http_client.h"
#include "net/rootcerts.h"
#include "support/test_ca.h"
#include "support/test_https_server.h"

namespace {

using namespace vostrel;

struct Peer {
  testing::TestCA ca;
  std::string pem = ca.CertPEM();
  testing::TestHttpsServer server{&ca};
  std::shared_ptr<const net::rootcerts::RootPool> roots;

  Peer() {
    server.Http().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
    server.Start();
    net::rootcerts::FallbackRoot root{"bench", pem, 0};
    roots = net::rootcerts::RootPool::Build(false, std::span(&root, 1));
  }
};

Peer& peer() {
  static Peer* p = new Peer();
  return *p;
}

void BM_HttpClientWarmGet(benchmark::State& state) {
  net::TransportOptions transport;
  transport.roots = peer().roots;
  transport.proxy = net::netproxy::ProxyChoice::None();
  transport.compression = state.range(0) != 0;
  net::HttpClient client(transport);
  net::HttpRequest request{.url = peer().server.URL("/ping")};
  Context ctx = Context::Background();
  if (!client.Do(ctx, request)) state.SkipWithError("warm-up request failed");
  for (auto _ : state) {
    auto res = client.Do(ctx, request);
    if (!res || res->body != "pong") state.SkipWithError("request failed");
    benchmark::DoNotOptimize(res);
  }
}
// Argument: 1 asks for gzip (the client's default), 0 does not; the server
// compresses when asked, which costs both sides the same.
BENCHMARK(BM_HttpClientWarmGet)->UseRealTime()->Arg(0)->Arg(1);

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_BareCurlWarmGet(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  std::string url = peer().server.URL("/ping");
  std::string body;
  curl_blob ca{.data = peer().pem.data(), .len = peer().pem.size(), .flags = CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  if (state.range(0) != 0) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("warm-up request failed");
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK || body != "pong")
      state.SkipWithError("request failed");
  }
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_BareCurlWarmGet)->UseRealTime()->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
