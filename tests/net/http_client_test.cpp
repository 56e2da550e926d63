/*
 * Tests HttpClient against local servers. TestHttpsServer runs HTTPS handlers with a certificate
 * from a test CA. RawTcpServer runs a socket handler that can go silent, stop answering or reset a
 * connection at a chosen point. Each client trusts only that CA and uses no proxy, so requests
 * stay on loopback. The tests check what is sent and reused, concurrent use, body limits,
 * redirects, requests refused before sending, and the error texts and kinds for transport failures
 * and cancellation.
 */
#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "net/rootcerts.h"
#include "support/raw_tcp_server.h"
#include "support/test_ca.h"
#include "support/test_https_server.h"

namespace vostrel::net {
namespace {

using std::chrono::milliseconds;
using testing::RawTcpServer;
using testing::Socket;
using testing::TestCA;
using testing::TestHttpsServer;

class HttpClientTest : public ::testing::Test {
 protected:
  // The CA and a root pool holding only its certificate are built once for the suite and kept
  // behind static pointers that TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    ca = new TestCA();
    std::string pem = ca->CertPEM();
    rootcerts::FallbackRoot root{"test", pem, 0};
    roots = new std::shared_ptr<const rootcerts::RootPool>(
        rootcerts::RootPool::Build(false, std::span(&root, 1)));
  }
  static void TearDownTestSuite() {
    delete roots;
    delete ca;
  }

  // Each call returns fresh options sharing the one pool, so a test that changes a field, such as
  // the handshake time-out, changes only its own copy.
  static TransportOptions Trusting() {
    TransportOptions t;
    t.roots = *roots;
    t.proxy = netproxy::ProxyChoice::None();
    return t;
  }

  static TestCA* ca;
  static std::shared_ptr<const rootcerts::RootPool>* roots;
};

TestCA* HttpClientTest::ca = nullptr;
std::shared_ptr<const rootcerts::RootPool>* HttpClientTest::roots = nullptr;

TEST_F(HttpClientTest, SendsTheRequestAndReusesTheConnection) {
  TestHttpsServer server(ca);
  std::vector<int> ports;
  std::string seenBody, seenContentType, seenCustom;
  // Starts true so the later check fails if the handler never ran.
  bool sawAccept = true;
  server.Http().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    ports.push_back(req.remote_port);
    seenBody = req.body;
    seenContentType = req.get_header_value("Content-Type");
    seenCustom = req.get_header_value("X-Custom");
    sawAccept = req.has_header("Accept");
    res.set_header("X-Answer", "42");
    res.set_content("pong", "text/plain");
  });
  server.Start();

  HttpClient client(Trusting());
  for (int i = 0; i < 2; ++i) {
    HttpRequest req{.method = "POST",
                    .url = server.URL("/echo"),
                    .headers = {{"X-Custom", "v"}},
                    .body = "ping"};
    auto res = client.Do(Context::Background(), req);
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "pong");
    // Header lookup ignores case: the server set X-Answer.
    EXPECT_EQ(FindHeader(res->headers, "x-answer"), "42");
    EXPECT_GT(res->timeToHeaders, Duration::zero());
  }
  EXPECT_EQ(seenBody, "ping");
  // The client adds neither a Content-Type nor an Accept header of its own.
  EXPECT_EQ(seenContentType, "");
  EXPECT_EQ(seenCustom, "v");
  EXPECT_FALSE(sawAccept);
  ASSERT_EQ(ports.size(), 2u);
  // Equal client ports on the server side show the second request went over the same connection.
  EXPECT_EQ(ports[0], ports[1]) << "the second request should reuse the connection";
}

TEST_F(HttpClientTest, ServesConcurrentRequestsFromOnePool) {
  TestHttpsServer server(ca);
  server.Http().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1], "text/plain");
  });
  server.Start();
  HttpClient client(Trusting());
  std::atomic<int> good = 0;
  std::vector<std::thread> threads;
  // Six threads send five requests each. n = t*10+i gives every request its own path, so thread
  // 2's fourth request goes to /n/23, and all 30 answers must echo their number.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string n = std::to_string(t * 10 + i);
        // Each request goes through a copy of the shared client.
        auto res = HttpClient(client).Do(Context::Background(), {.url = server.URL("/n/" + n)});
        if (res && res->body == n) ++good;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(good.load(), 30);
}

TEST_F(HttpClientTest, BodyLimitCutsOrFails) {
  TestHttpsServer server(ca);
  server.Http().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  server.Start();
  HttpClient client(Trusting());

  // With a limit below the body, the response keeps the first 10 bytes and is marked truncated; a
  // limit equal to the body size returns it whole.
  auto cut = client.Do(Context::Background(), {.url = server.URL("/big"), .bodyLimit = 10});
  ASSERT_TRUE(cut.has_value()) << cut.error().Text();
  EXPECT_EQ(cut->body, std::string(10, 'x'));
  EXPECT_TRUE(cut->truncated);

  auto whole = client.Do(Context::Background(), {.url = server.URL("/big"), .bodyLimit = 100000});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body.size(), 100000u);
  EXPECT_FALSE(whole->truncated);

  // With failOverLimit the same overrun becomes an error naming the limit.
  auto failed = client.Do(Context::Background(),
                          {.url = server.URL("/big"), .bodyLimit = 10, .failOverLimit = true});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(
      failed.error().Text(),
      fmt::format("Get \"{}\": http: response body larger than 10 bytes", server.URL("/big")));
}

TEST_F(HttpClientTest, RedirectRules) {
  TestHttpsServer other(ca);
  std::string otherAuth = "unset";
  other.Http().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    otherAuth = req.get_header_value("Authorization");
    res.set_content("landed", "text/plain");
  });
  other.Start();

  TestHttpsServer server(ca);
  std::string postedMethod;
  // Every /loop/n redirects to n+1 without end, so the client gives up after 10 redirects and
  // reports the URL it reached, /loop/10.
  server.Http().Get(R"(/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
  });
  server.Http().Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/target", 303);
  });
  server.Http().Get("/target", [&](const httplib::Request& req, httplib::Response& res) {
    postedMethod = req.method + ":" + req.body;
    res.set_content("target", "text/plain");
  });
  server.Http().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.URL("/landing"));
  });
  server.Start();
  HttpClient client(Trusting());
  auto ctx = Context::Background();

  auto loop = client.Do(ctx, {.url = server.URL("/loop/0")});
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Text(),
            fmt::format("Get \"{}\": stopped after 10 redirects: too many redirects",
                        server.URL("/loop/10")));

  // A 303 after a POST is followed as a GET with an empty body.
  auto seeOther =
      client.Do(ctx, {.method = "POST", .url = server.URL("/see-other"), .body = "data"});
  ASSERT_TRUE(seeOther.has_value()) << seeOther.error().Text();
  EXPECT_EQ(seeOther->body, "target");
  EXPECT_EQ(postedMethod, "GET:");

  // A bearer token never follows a redirect to another origin: the redirect
  // itself is the answer.
  auto withToken =
      client.Do(ctx, {.url = server.URL("/away"), .headers = {{"Authorization", "Bearer t"}}});
  ASSERT_TRUE(withToken.has_value()) << withToken.error().Text();
  EXPECT_EQ(withToken->status, 302);
  EXPECT_EQ(FindHeader(withToken->headers, "Location"), other.URL("/landing"));
  // Still unset shows the other server received no request at all.
  EXPECT_EQ(otherAuth, "unset");

  // Without the token the redirect is followed to the other server, and url holds the final
  // address.
  auto plain = client.Do(ctx, {.url = server.URL("/away")});
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(plain->body, "landed");
  EXPECT_EQ(plain->url, other.URL("/landing"));
}

TEST_F(HttpClientTest, RejectsBadRequestsBeforeSending) {
  HttpClient client(Trusting());
  struct Case {
    HttpRequest request;
    std::string error;
  } cases[] = {
      {{.url = "ftp://127.0.0.1/x"},
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {{.url = "http://127.0.0.1:1/x", .headers = {{"X-Evil", "a\r\nInjected: 1"}}},
       "Get \"http://127.0.0.1:1/x\": net/http: invalid header field value for \"X-Evil\""},
      {{.url = "http://127.0.0.1:1/x", .headers = {{"Bad Name", "v"}}},
       "Get \"http://127.0.0.1:1/x\": net/http: invalid header field name \"Bad Name\""},
      {{.url = "http://u:secret@[::1/x"}, "parse \"http://***@[::1/x\": missing ']' in host"},
  };
  // Each request is refused before any connection is made. The causes are an unsupported scheme, a
  // CR LF in a header value, a space in a header name, and an unclosed IPv6 bracket, whose error
  // masks the user and password as ***.
  for (const auto& c : cases) {
    auto res = client.Do(Context::Background(), c.request);
    ASSERT_FALSE(res.has_value()) << c.request.url;
    EXPECT_EQ(res.error().Text(), c.error);
  }
}

// Real loopback peers that fail in each of the ways the retry rules of the
// callers look for.
TEST_F(HttpClientTest, TransportFailuresUseConventionalTexts) {
  auto headersThenClose = [](Socket& conn, const Context&) {
    conn.ReadRequestHead();
    // Declares Content-Length 100 but sends only 7 body bytes.
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  };
  auto closeAtOnce = [](Socket& conn, const Context&) { conn.ReadRequestHead(); };
  auto reset = [](Socket& conn, const Context&) {
    conn.ReadRequestHead();
    conn.Reset();
  };
  // Never reads, so a TLS handshake gets no answer.
  auto silent = [](Socket&, const Context& stop) { stop.Wait(); };
  // Reads the request, then holds the connection without answering until the server stops.
  auto hang = [](Socket& conn, const Context& stop) {
    conn.ReadRequestHead();
    stop.Wait();
  };
  struct Case {
    std::string name;
    RawTcpServer::Handler handler;
    std::string scheme;
    TransportOptions transport;
    ClientOptions options;
    Duration ctxTimeout;
    std::string suffix;  // the end of the error text
    ErrorKind kind;
  };
  // Only the handshake case shortens the handshake time-out, to 200ms, so it fails quickly.
  TransportOptions quickHandshake = Trusting();
  quickHandshake.tlsHandshakeTimeout = milliseconds(200);
  // The same hang ends as kDeadlineExceeded when the caller's context expires. It ends as
  // kTimeout, with an extra note, when the client's own time-out fires.
  std::vector<Case> cases = {
      {"closed after headers",
       headersThenClose,
       "http",
       Trusting(),
       {},
       {},
       ": unexpected EOF",
       ErrorKind::kConnectionClosed},
      {"closed before answering",
       closeAtOnce,
       "http",
       Trusting(),
       {},
       {},
       ": EOF",
       ErrorKind::kEndOfStream},
      {"reset",
       reset,
       "http",
       Trusting(),
       {},
       {},
       ": read: connection reset by peer",
       ErrorKind::kConnectionClosed},
      {"handshake never answered",
       silent,
       "https",
       quickHandshake,
       {},
       {},
       ": net/http: TLS handshake timeout",
       ErrorKind::kTimeout},
      {"hang past the context deadline",
       hang,
       "http",
       Trusting(),
       {},
       milliseconds(200),
       ": context deadline exceeded",
       ErrorKind::kDeadlineExceeded},
      {"hang past the client time-out",
       hang,
       "http",
       Trusting(),
       {.timeout = milliseconds(200)},
       {},
       ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
       ErrorKind::kTimeout},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTcpServer server(c.handler);
    server.Start();
    HttpClient client(c.transport, c.options);
    Context ctx = Context::Background();
    CancelFunc cancel = [] {};
    // Without a ctxTimeout the context has no deadline and cancel does nothing.
    if (c.ctxTimeout > Duration::zero())
      std::tie(ctx, cancel) = Context::WithTimeout(ctx, c.ctxTimeout);
    std::string url = server.URL("/x", c.scheme);
    auto res = client.Do(ctx, {.url = url});
    cancel();
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Text().starts_with(fmt::format("Get \"{}\": ", url)))
        << res.error().Text();
    EXPECT_TRUE(res.error().Text().ends_with(c.suffix)) << res.error().Text();
    EXPECT_TRUE(res.error().Is(c.kind)) << res.error().Text();
  }

  HttpClient client(Trusting());
  // Nothing is expected to listen on loopback port 1, giving a dial error with the address and the
  // refused connect.
  auto refused = client.Do(Context::Background(), {.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "Get \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST_F(HttpClientTest, ResetIsReportedWithBothAddresses) {
  RawTcpServer server([](Socket& conn, const Context&) {
    conn.ReadRequestHead();
    conn.Reset();
  });
  server.Start();
  auto res = HttpClient(Trusting()).Do(Context::Background(), {.url = server.URL("/")});
  ASSERT_FALSE(res.has_value());
  // The text names the client's local port and the server's port, in the form local->remote.
  EXPECT_THAT(
      res.error().Text(),
      ::testing::MatchesRegex(fmt::format(
          R"(.*: read tcp 127\.0\.0\.1:[0-9]+->127\.0\.0\.1:{}: read: connection reset by peer)",
          server.Port())));
}

TEST_F(HttpClientTest, CancelInterruptsATransferBlockedMidResponse) {
  // halfSent holds the canceller until the server has written the head and 10 body bytes. The
  // extra 50ms lets the client block waiting for the other 990 before cancel is called.
  std::latch halfSent(1);
  RawTcpServer server([&](Socket& conn, const Context& stop) {
    conn.ReadRequestHead();
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst part");
    halfSent.count_down();
    stop.Wait();
  });
  server.Start();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    halfSent.wait();
    Context::Background().WaitFor(milliseconds(50));
    cancel();
  });
  auto res = HttpClient(Trusting()).Do(ctx, {.url = server.URL("/")});
  canceller.join();
  ASSERT_FALSE(res.has_value());
  // Cancelling mid-body gives context canceled, which IsCanceled recognizes.
  EXPECT_EQ(res.error().Text(), fmt::format("Get \"{}\": context canceled", server.URL("/")));
  EXPECT_TRUE(IsCanceled(res.error()));
}

}  // namespace
}  // namespace vostrel::net
