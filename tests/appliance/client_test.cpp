/*
 * Tests the appliance client's HTTP layer: base URL joining, identity headers, the retry loop with
 * its backoff and transient-error rules, cancellation through Context, log redaction, masking of
 * proxy credentials, and crash reporting. Most tests use the fixture's Fast policy, whose waits
 * are milliseconds, so a four-attempt failure costs almost nothing. One test uses the default
 * policy to check a real one-second wait. Errors are compared as exact text and the captured log
 * is searched for exact lines, so any change of wording in the client breaks these tests.
 */
#include "appliance/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>

#include "appliance/client_fixture.h"
#include "support/captured_log.h"
#include "support/fake_sentry.h"
#include "telemetry/sentry.h"

namespace vostrel::appliance {
namespace {

using testing::CapturedLog;
using ::testing::HasSubstr;
using ::testing::Not;

// With the defaults, the first delay is 1s and each later one doubles, capped at 30s. Attempt n
// waits 1s·2^(n-1), so attempt 6 would be 32s and is cut to the cap.
TEST(RetryDelayTest, GrowsByTheFactorUpToTheCap) {
  RetryConfig defaults;
  EXPECT_EQ(retryDelay(defaults, 1), 1s);
  EXPECT_EQ(retryDelay(defaults, 2), 2s);
  EXPECT_EQ(retryDelay(defaults, 3), 4s);
  EXPECT_EQ(retryDelay(defaults, 6), 30s);  // 32 s exceeds the cap

  // Here 10s doubled to 20s exceeds MaxDelay, so attempt 2 already gets 15s.
  RetryConfig capped{.InitialDelay = 10s, .MaxDelay = 15s};
  EXPECT_EQ(retryDelay(capped, 1), 10s);
  EXPECT_EQ(retryDelay(capped, 2), 15s);
  // Each product is cut to whole nanoseconds before the next: 3, 4, 6.
  RetryConfig odd{.InitialDelay = 3ns, .BackoffFactor = 1.5};
  EXPECT_EQ(retryDelay(odd, 2), 4ns);
  EXPECT_EQ(retryDelay(odd, 3), 6ns);
  // A NaN factor gives no usable product, so the delay falls back to the cap MaxDelay.
  RetryConfig broken{.BackoffFactor = std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(retryDelay(broken, 2), broken.MaxDelay);
}

// The base URL ends in "///", yet the recorded path has a single leading slash. The user agent is
// VostrelAgent_<version>/<build>/<bios>/<uuid>/windows. An empty version gives v4 and an empty
// build gives "unknown". An empty uuid drops both its path segment and the X-VOSTREL-UUID header.
TEST_F(ClientTest, OneSlashBeforeTheApiPathAndIdentityHeadersWithoutTheKey) {
  Serve("/api/v1/ping", {{200, "pong"}});
  server.Start();

  struct Case {
    std::string uuid;
    std::string version;
    std::string build;
    std::string wantAgent;
  };
  for (const Case& c : {
           Case{"uuid-1", "v4.0.0", "501228c1",
                "VostrelAgent_v4.0.0/501228c1/bios-1/uuid-1/windows"},
           Case{"", "", "", "VostrelAgent_v4/unknown/bios-1/windows"},
       }) {
    auto client = Client::New(server.URL("///"), kAgentKey, "", 0s, "", c.uuid, "bios-1", c.version,
                              c.build, false, Fast(), *roots);
    EXPECT_EQ(client->UserAgent(), c.wantAgent);
    auto body = client->retryableGet(Context::Background(), "/api/v1/ping");
    ASSERT_TRUE(body.has_value()) << body.error().Text();
    EXPECT_EQ(*body, "pong");

    Seen last = Requests().back();
    EXPECT_EQ(last.path, "/api/v1/ping");
    EXPECT_EQ(last.headers.find("User-Agent")->second, c.wantAgent);
    EXPECT_EQ(last.headers.count("X-VOSTREL-UUID"), c.uuid.empty() ? 0u : 1u);
    if (!c.uuid.empty()) {
      EXPECT_EQ(last.headers.find("X-VOSTREL-UUID")->second, c.uuid);
    }
  }
  // A non-empty fifth argument replaces the built user agent entirely, and a null retry policy is
  // accepted.
  auto own = Client::New(server.URL("/"), kAgentKey, "", 0s, "custom/1", "u", "b", "v", "b", false,
                         std::nullopt, *roots);
  EXPECT_EQ(own->UserAgent(), "custom/1");
}

// A 503 that never clears gives four requests, the first attempt plus three retries, with waits of
// 1ms, 2ms and 4ms under Fast. Every attempt logs a WARN line, and attempts 2 to 4 each log the
// wait before them.
TEST_F(ClientTest, TransientStatusesAreRetriedUntilTheAttemptsRunOut) {
  Serve("/api/busy", {{503, "busy"}});
  server.Start();
  CapturedLog log(/*debug=*/true);
  auto client = NewClient();

  for (std::string verb : {"GET", "POST"}) {
    SCOPED_TRACE(verb);
    std::size_t before = Requests().size();
    auto body = verb == "GET" ? client->retryableGet(Context::Background(), "/api/busy")
                              : client->retryablePost(Context::Background(), "/api/busy", "{}");
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().Text(), verb + " /api/busy failed after 4 attempts: HTTP 503: busy");
    EXPECT_EQ(Requests().size() - before, 4u);

    std::string text = log.Text();
    for (auto [attempt, wait] : {std::pair{2, "1ms"}, {3, "2ms"}, {4, "4ms"}}) {
      EXPECT_THAT(text, HasSubstr(fmt::format("Retrying {} /api/busy (attempt {}/4) after {}\n",
                                              verb, attempt, wait)));
    }
    for (int attempt = 1; attempt <= 4; ++attempt) {
      EXPECT_THAT(text, HasSubstr(fmt::format(
                            "[WARN] {} /api/busy failed with transient error (attempt {}/4)\n",
                            verb, attempt)));
    }
  }
}

// A 404 fails at once with the bare HTTP error. A 400 whose body contains "Unexpected EoF" counts
// as transient by its phrase and uses all four attempts. A 201 and a 204 are also returned as
// errors after a single request.
TEST_F(ClientTest, OnlyTransientFailuresAreRetried) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::size_t wantRequests;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"/api/missing", 404, "not here", 1, "HTTP 404: not here"},
      {"/api/eof", 400, "Unexpected EoF in body", 4,
       "GET /api/eof failed after 4 attempts: HTTP 400: Unexpected EoF in body"},
      {"/api/created", 201, "made", 1, "HTTP 201: made"},
      {"/api/empty", 204, "", 1, "HTTP 204: "},
  };
  for (const Case& c : cases)
    Serve(c.path, {{c.status, c.body}});
  server.Start();
  CapturedLog log(/*debug=*/true);
  auto client = NewClient();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::size_t before = Requests().size();
    auto body = client->retryableGet(Context::Background(), c.path);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().Text(), c.wantErr);
    EXPECT_EQ(Requests().size() - before, c.wantRequests);
  }
  // The non-retryable path logs the failure together with the full URL, status and body.
  EXPECT_THAT(log.Text(), HasSubstr("GET /api/missing failed with non-retryable error\n"));
  EXPECT_THAT(log.Text(), HasSubstr(fmt::format("HTTP error from {}: 404 not here\n",
                                                server.URL("/api/missing"))));
}

// A 502 followed by a 200 succeeds on attempt 2. The retried POST resends the same body with a
// JSON content type.
TEST_F(ClientTest, SucceedsOnALaterAttempt) {
  Serve("/api/flaky", {{502, "gateway"}, {200, "ok"}});
  server.Start();
  CapturedLog log;
  auto body = NewClient()->retryablePost(Context::Background(), "/api/flaky", R"({"a":1})");
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, "ok");
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, R"({"a":1})");
  EXPECT_EQ(requests[1].headers.find("Content-Type")->second, "application/json");
  EXPECT_THAT(log.Text(), HasSubstr("[INFO] POST /api/flaky succeeded on attempt 2\n"));
}

// The one test that waits for real: the default policy's first wait.
TEST_F(ClientTest, DefaultPolicyWaitsOneSecondBeforeTheSecondAttempt) {
  Serve("/api/slow", {{503, "busy"}, {200, "ok"}});
  server.Start();
  CapturedLog log(/*debug=*/true);
  // Passing std::nullopt leaves the client on its default policy, whose first wait is 1s. The
  // fixture's timestamps prove the gap.
  auto body = NewClient(std::nullopt)->retryableGet(Context::Background(), "/api/slow");
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GE(requests[1].at - requests[0].at, 1s);
  EXPECT_THAT(log.Text(), HasSubstr("Retrying GET /api/slow (attempt 2/4) after 1s\n"));
}

TEST_F(ClientTest, AnEndedContextStopsTheCall) {
  Serve("/api/stop", {{503, "busy"}});
  server.Start();
  CapturedLog log(/*debug=*/true);

  // When the context is cancelled before the call, no request is sent and the error is the plain
  // cancellation.
  auto [done, cancelDone] = Context::WithCancel(Context::Background());
  cancelDone();
  auto before = NewClient()->retryableGet(done, "/api/stop");
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(IsCanceled(before.error()));
  EXPECT_EQ(before.error().Text(), "context canceled");
  EXPECT_TRUE(Requests().empty());

  // Cancelled while waiting an hour for the second attempt.
  RetryConfig slow = Fast();
  slow.InitialDelay = 1h;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The call runs on another thread, so this one can watch the log for the retry announcement and
  // cancel in the middle of the one-hour wait.
  auto call = std::async(std::launch::async, [&, client = NewClient(slow)] {
    return client->retryableGet(ctx, "/api/stop");
  });
  // An hour is logged as 1h0m0s.
  while (!log.Text().contains("Retrying GET /api/stop (attempt 2/4) after 1h0m0s\n")) {
    Context::Background().WaitFor(1ms);
  }
  cancel();
  auto between = call.get();
  ASSERT_FALSE(between.has_value());
  // Cancelling during the wait ends the call with the attempt count and the last failure, and no
  // second request is made.
  EXPECT_EQ(between.error().Text(),
            "GET /api/stop: parent context expired after 1 attempt(s): HTTP 503: busy");
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ClientTest, TransportFailureWithoutRetriesFailsAfterOneAttempt) {
  server.Start();
  std::string base = server.URL("");
  // Starting and then stopping the server gives a port on which nothing listens, so the connection
  // is refused.
  server.Stop();  // nothing listens on the port any more
  RetryConfig once = Fast();
  // With MaxRetries 0 there is one attempt, and the message still reads "after 1 attempts".
  once.MaxRetries = 0;
  auto body = NewClient(once, "uuid-1", base)->retryableGet(Context::Background(), "/api/x");
  ASSERT_FALSE(body.has_value());
  EXPECT_THAT(body.error().Text(),
              ::testing::StartsWith("GET /api/x failed after 1 attempts: request failed: "));
  EXPECT_THAT(body.error().Text(), HasSubstr("connection refused"));
}

// With no error the answer is false. 503 and 429 are transient only under the default list,
// because the custom list {418} replaces it. "HTTP x: 503" has no number after "HTTP ", so it
// never matches. Phrases such as unexpected eof, TLS handshake timeout, connection refused (in any
// case), no such host and deadline exceeded count under either list. Cancellation and
// request-build failures never count.
TEST_F(ClientTest, TransientErrorsByStatusListAndPhrase) {
  auto defaults = NewClient();
  RetryConfig teapots = Fast();
  teapots.RetryableErrors = {418};
  auto custom = NewClient(teapots);
  struct Case {
    std::optional<Error> err;
    bool byDefault;
    bool byCustom;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false},
      {Error("HTTP 503: busy"), true, false},
      {Error("HTTP 429: slow down"), true, false},
      {Error("HTTP 418: teapot"), false, true},
      {Error("HTTP 404: not found"), false, false},
      {Error("HTTP 404: unexpected eof"), true, true},
      {Error("HTTP x: 503"), false, false},
      {Error("request failed: Get \"u\": net/http: TLS handshake timeout"), true, true},
      {Error("request failed: dial tcp 127.0.0.1:1: connect: Connection Refused"), true, true},
      {Error("request failed: lookup a.b: no such host"), true, true},
      {Error("request failed: context deadline exceeded"), true, true},
      {Error("request failed: context canceled"), false, false},
      {Error("failed to create request: parse \"x\": invalid"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err ? c.err->Text() : "none");
    EXPECT_EQ(defaults->isTransientError(c.err), c.byDefault);
    EXPECT_EQ(custom->isTransientError(c.err), c.byCustom);
  }
}

// The caller gets the body byte for byte, but the log copy is reformatted. Its keys are sorted,
// and sensitive keys are replaced by <redacted> at any depth, inside arrays, and in either letter
// case. The "a<b & c" text stays unescaped.
TEST_F(ClientTest, ResponseBodiesAreLoggedRedactedAndReturnedUnchanged) {
  const std::string secretBody =
      R"({"agent_key":"k1","nested":{"db_password":"p1","items":[{"jwt":"t1","id":1},)"
      R"({"JWT":"t2"}],"note":"a<b & c"},"ok":true})";
  Serve("/api/secret", {{200, secretBody}});
  Serve("/api/html", {{200, std::string(600, 'x')}});
  server.Start();
  CapturedLog log(/*debug=*/true);
  auto client = NewClient();

  auto body = client->retryableGet(Context::Background(), "/api/secret");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, secretBody);
  std::string want =
      R"({"agent_key":"<redacted>","nested":{"db_password":"<redacted>","items":)"
      R"([{"id":1,"jwt":"<redacted>"},{"JWT":"<redacted>"}],"note":"a<b & c"},"ok":true})";
  EXPECT_EQ(sanitizeJSONForLog(secretBody), want);
  EXPECT_THAT(log.Text(), HasSubstr(fmt::format("Response from {}: 200 {}\n",
                                                server.URL("/api/secret"), want)));
  // The secret values are searched for in quoted form, so they must not appear as JSON strings
  // anywhere in the log.
  for (const char* secret : {"k1", "p1", "t1", "t2"}) {
    EXPECT_THAT(log.Text(), Not(HasSubstr(fmt::format("\"{}\"", secret))));
  }

  ASSERT_TRUE(client->retryableGet(Context::Background(), "/api/html").has_value());
  // The 600-character body is not JSON and is logged as its first 500 characters plus "...
  // (truncated)".
  EXPECT_THAT(log.Text(), HasSubstr(fmt::format("Response from {}: 200 {}... (truncated)\n",
                                                server.URL("/api/html"), std::string(500, 'x'))));
  // Empty and non-JSON inputs come back unchanged. The JSON array is re-emitted compactly, with
  // its inner object's keys sorted.
  EXPECT_EQ(sanitizeJSONForLog(""), "");
  EXPECT_EQ(sanitizeJSONForLog("<html>"), "<html>");
  EXPECT_EQ(sanitizeJSONForLog("  [1, {\"b\":2,\"a\":\"x\"}]\n"), R"([1,{"a":"x","b":2}])");
}

// Surrounding spaces and letter case are ignored, and both underscored and run-together spellings
// are matched, also inside longer names such as jump_proxy_jwt. Near misses (jwtx, passwords,
// password_hint, _jwtx) and the generic words token and key are rejected.
TEST(LogFieldTest, SensitiveKeys) {
  for (const char* key : {"jwt", " Password ", "API_KEY", "apikey", "agentKey", "signed_grant",
                          "Authorization", "jump_proxy_jwt", "admin_password", "refresh_JWT",
                          "private_key", "privatekey", "jwt_token", "agent_key"}) {
    EXPECT_TRUE(isSensitiveLogField(key)) << key;
  }
  for (const char* key : {"jwtx", "passwords", "password_hint", "token", "key", "_jwtx"}) {
    EXPECT_FALSE(isSensitiveLogField(key)) << key;
  }
}

TEST_F(ClientTest, ABadProxySettingIsLoggedWithoutItsCredentials) {
  CapturedLog log;
  // The proxy URL has an unclosed bracket, so it cannot be parsed. The client is still built, and
  // the warning shows the user part as *** and never the password.
  auto client = Client::New(server.URL(""), kAgentKey, "http://user:pa55@[::1", 0s, "", "u", "", "",
                            "", false, std::nullopt, *roots);
  ASSERT_NE(client, nullptr);
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[WARN] Invalid proxy URL \"http://***@[::1\" for API client, "
                              "falling back to env: "));
  EXPECT_THAT(text, Not(HasSubstr("pa55")));
}

// The 404 GET gives one event with its status tag. With MaxRetries 1, the POST makes two attempts,
// and each 503 is reported. A final event for the exhausted retries carries no status_code tag,
// for four events in all.
TEST_F(ClientTest, FailedStatusesAndExhaustedRetriesReachCrashReporting) {
  testing::FakeSentry collector;
  collector.Start();
  namespace sentry = telemetry::sentry;
  ASSERT_TRUE(sentry::Init({.DSN = collector.DSN(), .Component = "actions"}).has_value());
  Serve("/api/gone", {{404, "gone"}});
  Serve("/api/busy", {{503, "busy"}});
  server.Start();
  RetryConfig twice = Fast();
  twice.MaxRetries = 1;
  auto client = NewClient(twice);

  ASSERT_FALSE(client->retryableGet(Context::Background(), "/api/gone").has_value());
  ASSERT_FALSE(client->retryablePost(Context::Background(), "/api/busy", "{}").has_value());
  ASSERT_TRUE(sentry::Flush(5s));
  auto events = collector.WaitForItems("event", 4);
  ASSERT_TRUE(sentry::Init({}).has_value());

  ASSERT_EQ(events.size(), 4u);
  // Reads the message of the last entry in an event's exception list.
  auto last = [](const Json& event) { return event["exception"]["values"].back()["value"]; };
  EXPECT_EQ(last(events[0]), "HTTP 404: gone");
  EXPECT_EQ(events[0]["tags"],
            (Json{{"component", "api"}, {"operation", "http_get"}, {"status_code", "404"}}));
  for (int i : {1, 2}) {
    EXPECT_EQ(last(events[i]), "HTTP 503: busy");
    EXPECT_EQ(events[i]["tags"],
              (Json{{"component", "api"}, {"operation", "http_post"}, {"status_code", "503"}}));
  }
  EXPECT_EQ(last(events[3]), "POST /api/busy failed after 2 attempts: HTTP 503: busy");
  EXPECT_EQ(events[3]["tags"], (Json{{"component", "api"}, {"operation", "http_post"}}));
}

}  // namespace
}  // namespace vostrel::appliance
