/*
 * Tests the Sentry telemetry module against a FakeSentry collector started for each test: options
 * point the DSN at it, tests capture errors, faults and spans, then wait for the decoded envelope
 * items and check their JSON. TearDown reinitializes with empty options so no configured client
 * outlives a test. Further tests cover DSN checks and configuration, and the envelope sender's
 * queue against a TCP peer that never answers.
 */
#include "telemetry/sentry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>

#include "support/fake_sentry.h"
#include "support/raw_tcp_server.h"
#include "support/temp_dir.h"
#include "telemetry/sentry_transport.h"

namespace vostrel::telemetry::sentry {
namespace {

using testing::FakeSentry;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ScopedEnv;

class SentryTest : public ::testing::Test {
 protected:
  void SetUp() override { collector.Start(); }
  // Init with default options, whose DSN is empty, turns later calls into no-ops, as the first
  // test checks; the assertion fails the test if that reset fails.
  void TearDown() override { ASSERT_TRUE(Init({}).has_value()); }

  // The rate defaults to 0, which the sampling test shows is sent as 0.1.
  Options Configured(double rate = 0) {
    return {.DSN = collector.DSN(),
            .Release = "v4.0.0-501228c1",
            .ServerName = "host-1",
            .Component = "actions",
            .TracesSampleRate = rate};
  }

  FakeSentry collector;
};

TEST_F(SentryTest, EmptyDSNTurnsEveryOperationIntoNothing) {
  ASSERT_TRUE(Init(Configured()).has_value());
  // The second Init replaces the configured client, so every call below must be dropped and the
  // collector must end with no envelope.
  ASSERT_TRUE(Init({.Environment = "", .Component = "actions"}).has_value());

  CaptureError(Error("lost"), {{"operation", "x"}});
  CaptureRecover("boom");
  SetTag("os", "windows");
  // With no client the span is inactive and the returned context holds no span, so propagation
  // adds no headers.
  auto [span, ctx] = StartHTTPSpan(Context::Background(), "GET", "/x");
  EXPECT_FALSE(span.Active());
  EXPECT_FALSE(SpanFromContext(ctx).Active());
  net::HttpRequest request{.url = "https://appliance.test/x"};
  PropagateTraceHeader(ctx, request);
  EXPECT_TRUE(request.headers.empty());
  Span startup = StartSubprocessTransaction("actions.init");
  EXPECT_FALSE(startup.Active());
  startup.Finish();
  // With nothing queued, Flush is expected to succeed at once.
  EXPECT_TRUE(Flush(std::chrono::seconds(1)));
  EXPECT_TRUE(collector.Envelopes().empty());
}

TEST_F(SentryTest, EventsCarryTheConfigurationAndOnlyTheirOwnTags) {
  ASSERT_TRUE(Init(Configured()).has_value());
  // An empty third argument leaves the identity out of the machine context; the next test passes
  // one.
  SetSystemContext("windows", "amd64", "");
  SetTag("os", "windows");
  CaptureError(Wrapf(Error("connection refused"), "GET {} failed", "/p"),
               {{"component", "api"}, {"operation", "http_get"}});
  // This event must get only the scope tags plus the configured component "actions", so tags
  // passed with the first call do not stick.
  CaptureError(Error("second"), {});
  // An empty error sends nothing, which is why exactly two events are awaited.
  CaptureError(std::nullopt, {{"operation", "ignored"}});
  ASSERT_TRUE(Flush(std::chrono::seconds(5)));

  auto events = collector.WaitForItems("event", 2);
  ASSERT_EQ(events.size(), 2u);
  const Json& first = events[0];
  EXPECT_EQ(first["environment"], "production");
  EXPECT_EQ(first["release"], "v4.0.0-501228c1");
  EXPECT_EQ(first["server_name"], "host-1");
  EXPECT_EQ(first["level"], "error");
  // The per-call component "api" replaces the configured "actions", and os comes from SetTag.
  EXPECT_EQ(first["tags"],
            (Json{{"component", "api"}, {"operation", "http_get"}, {"os", "windows"}}));
  EXPECT_EQ(first["contexts"]["machine"], (Json{{"os", "windows"}, {"arch", "amd64"}}));
  // The wrapped error yields two exception values, innermost first: the original message, then the
  // wrap's formatted text joined to it by ": ".
  ASSERT_EQ(first["exception"]["values"].size(), 2u);
  EXPECT_EQ(first["exception"]["values"][0]["value"], "connection refused");
  EXPECT_EQ(first["exception"]["values"][1]["value"], "GET /p failed: connection refused");

  const Json& second = events[1];
  EXPECT_EQ(second["tags"], (Json{{"component", "actions"}, {"os", "windows"}}));

  auto envelopes = collector.Envelopes();
  ASSERT_FALSE(envelopes.empty());
  // Project 42 and key publickey are the defaults of FakeSentry::DSN.
  EXPECT_EQ(envelopes[0].path, "/api/42/envelope/");
  EXPECT_THAT(envelopes[0].auth, HasSubstr("sentry_key=publickey"));
  EXPECT_THAT(envelopes[0].auth, HasSubstr("sentry_version=7"));
}

TEST_F(SentryTest, MachineContextCarriesTheIdentityOnlyWhenKnown) {
  ASSERT_TRUE(Init(Configured()).has_value());
  SetSystemContext("windows", "amd64", "0b2c6c1e-8c5e-4a59-9a52-2a1bd2d1e8a4");
  CaptureError(Error("x"));
  auto events = collector.WaitForItems("event", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["contexts"]["machine"]["vostrel_uuid"],
            "0b2c6c1e-8c5e-4a59-9a52-2a1bd2d1e8a4");
}

// A configured rate of 0 must be sent as 0.1 in the baggage; 0.5 and 1 pass through unchanged.
TEST_F(SentryTest, SampleRateOfZeroMeansOneTenth) {
  struct Case {
    double configured;
    std::string baggagePart;
  } cases[] = {
      {0, "sentry-sample_rate=0.1"}, {0.5, "sentry-sample_rate=0.5"}, {1, "sentry-sample_rate=1"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Init(Configured(c.configured)).has_value());
    auto [span, ctx] = StartHTTPSpan(Context::Background(), "GET", "/x");
    EXPECT_THAT(span.Baggage(), HasSubstr(c.baggagePart));
    EXPECT_THAT(span.Baggage(), HasSubstr("sentry-environment=production"));
  }
}

TEST_F(SentryTest, RecoveredFaultIsFatalWithTheStack) {
  ASSERT_TRUE(Init(Configured()).has_value());
  // The three calls cover a message, an exception_ptr and an Error; each is expected as a fatal
  // event.
  CaptureRecover("index out of range");
  CaptureRecover(std::make_exception_ptr(std::runtime_error("bad state")));
  CaptureRecover(Error("handler failed"));
  CaptureError(Error("later"));
  auto events = collector.WaitForItems("event", 4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["level"], "fatal");
  // A message fault is sent with a "panic: " prefix and a multi-line stack trace under extra.
  EXPECT_EQ(events[0]["message"]["formatted"], "panic: index out of range");
  EXPECT_THAT(events[0]["extra"]["stacktrace"].get<std::string>(), HasSubstr("\n"));
  EXPECT_EQ(events[1]["message"]["formatted"], "panic: bad state");
  EXPECT_EQ(events[2]["level"], "fatal");
  EXPECT_EQ(events[2]["exception"]["values"][0]["value"], "handler failed");
  EXPECT_EQ(events[3]["level"], "error");
  // An ordinary error after the faults must come back at level error with no extra, so fault data
  // is scoped to its own event.
  EXPECT_FALSE(events[3].contains("extra")) << "the fault's scope must not stick";
}

TEST_F(SentryTest, RequestsUnderASpanCarryTraceHeaders) {
  ASSERT_TRUE(Init(Configured(1.0)).has_value());
  net::HttpRequest bare{.url = "https://appliance.test/x"};
  // A context without a span adds neither header.
  PropagateTraceHeader(Context::Background(), bare);
  EXPECT_FALSE(net::FindHeader(bare.headers, "sentry-trace"));
  EXPECT_FALSE(net::FindHeader(bare.headers, "baggage"));

  auto [root, ctx] =
      StartHTTPSpan(Context::Background(), "GET", "/api/v1/servers/u/agent-actions/pending");
  auto [child, childCtx] = StartHTTPSpan(ctx, "POST", "/api/v1/servers/u/agent-actions/a/pickup");
  // A span started under another's context joins its trace.
  EXPECT_EQ(child.TraceID(), root.TraceID());
  net::HttpRequest request{.url = "https://appliance.test/x"};
  PropagateTraceHeader(childCtx, request);
  auto trace = net::FindHeader(request.headers, "sentry-trace");
  ASSERT_TRUE(trace);
  EXPECT_THAT(*trace, MatchesRegex("[0-9a-f]{32}-[0-9a-f]{16}-1"));
  // The header is trace ID, the child's span ID and sampled flag 1, the last because the rate here
  // is 1.0.
  EXPECT_EQ(*trace, fmt::format("{}-{}-1", root.TraceID(), child.SpanID()));
  auto baggage = net::FindHeader(request.headers, "baggage");
  ASSERT_TRUE(baggage);
  EXPECT_THAT(*baggage, HasSubstr("sentry-trace_id=" + root.TraceID()));
  // The baggage names the root transaction, percent-encoded: a space becomes %20 and each slash
  // %2F.
  EXPECT_THAT(
      *baggage,
      HasSubstr("sentry-transaction=GET%20%2Fapi%2Fv1%2Fservers%2Fu%2Fagent-actions%2Fpending"));

  // Finishing child then root yields one transaction with the child as its only span.
  child.Finish();
  root.Finish();
  auto transactions = collector.WaitForItems("transaction", 1);
  ASSERT_EQ(transactions.size(), 1u);
  const Json& tx = transactions[0];
  EXPECT_EQ(tx["transaction"], "GET /api/v1/servers/u/agent-actions/pending");
  EXPECT_EQ(tx["contexts"]["trace"]["op"], "http.client");
  EXPECT_EQ(tx["contexts"]["trace"]["trace_id"], root.TraceID());
  ASSERT_EQ(tx["spans"].size(), 1u);
  EXPECT_EQ(tx["spans"][0]["parent_span_id"], root.SpanID());
  EXPECT_EQ(tx["spans"][0]["description"], "POST /api/v1/servers/u/agent-actions/a/pickup");
}

TEST_F(SentryTest, StartupTransactionContinuesTheAgentsTrace) {
  ASSERT_TRUE(Init(Configured()).has_value());
  const std::string traceId = "0123456789abcdef0123456789abcdef";
  {
    // With SENTRY_TRACE unset a fresh trace ID must be generated.
    ScopedEnv trace("SENTRY_TRACE", nullptr);
    Span fresh = StartSubprocessTransaction("actions.init");
    EXPECT_THAT(fresh.TraceID(), MatchesRegex("[0-9a-f]{32}"));
    EXPECT_NE(fresh.TraceID(), traceId);
  }
  {
    // The incoming header has the form trace ID, parent span ID, sampled flag.
    ScopedEnv trace("SENTRY_TRACE", (traceId + "-89abcdef01234567-1").c_str());
    std::string incoming = "other=1,sentry-environment=staging,sentry-trace_id=" + traceId;
    ScopedEnv baggage("SENTRY_BAGGAGE", incoming.c_str());
    Span continued = StartSubprocessTransaction("actions.init");
    EXPECT_EQ(continued.TraceID(), traceId);
    // Only the sentry- entries of the incoming baggage are kept, in their order; "other=1" is
    // dropped.
    EXPECT_EQ(continued.Baggage(), "sentry-environment=staging,sentry-trace_id=" + traceId);
    continued.Finish();
    auto transactions = collector.WaitForItems("transaction", 1);
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_EQ(transactions[0]["contexts"]["trace"]["trace_id"], traceId);
    EXPECT_EQ(transactions[0]["contexts"]["trace"]["parent_span_id"], "89abcdef01234567");
    EXPECT_EQ(transactions[0]["contexts"]["trace"]["op"], "subprocess.init");
    // The envelope's trace header takes environment "staging" from the incoming baggage instead of
    // the configured "production".
    EXPECT_EQ(collector.Envelopes().back().header["trace"]["environment"], "staging");
  }
  {
    // A header without the sampled flag plus baggage with no sentry- entries: the trace ID carries
    // over but the baggage stays empty.
    ScopedEnv trace("SENTRY_TRACE", (traceId + "-89abcdef01234567").c_str());
    ScopedEnv baggage("SENTRY_BAGGAGE", "other=1");
    Span continued = StartSubprocessTransaction("actions.init");
    EXPECT_EQ(continued.TraceID(), traceId);
    EXPECT_EQ(continued.Baggage(), "")
        << "a continued trace without sampling context keeps it empty";
  }
}

// Each error must be a fixed text that never contains the DSN, so a key such as "topsecret" cannot
// leak into logs.
TEST(SentryInitTest, RejectsBadDSNsWithoutRepeatingThem) {
  struct Case {
    std::string dsn;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:9/42", "sentry init: dsn: missing public key"},
      {"https://topsecret@collector.test/", "sentry init: dsn: missing project id"},
      {"ftp://topsecret@collector.test/1", "sentry init: dsn: unsupported scheme"},
      {"https://topsecret@[::1/1", "sentry init: dsn: not a URL"},
  };
  for (const auto& c : cases) {
    auto st = Init({.DSN = c.dsn});
    ASSERT_FALSE(st.has_value()) << c.dsn;
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

// ConfiguredDSN prefers VOSTREL_SENTRY_DSN and falls back to the compile-time
// VOSTREL_BUILTIN_SENTRY_DSN when it is unset.
TEST(SentryInitTest, EnvironmentOverridesTheBuiltInDSN) {
  {
    ScopedEnv dsn("VOSTREL_SENTRY_DSN", "https://key@collector.test/7");
    EXPECT_EQ(ConfiguredDSN(), "https://key@collector.test/7");
  }
  {
    ScopedEnv dsn("VOSTREL_SENTRY_DSN", nullptr);
    EXPECT_EQ(ConfiguredDSN(), VOSTREL_BUILTIN_SENTRY_DSN);
  }
}

TEST(EnvelopeSenderTest, DropsWhenFullAndNeverBlocks) {
  std::latch arrived(1);
  // The peer reads the request head, signals arrival and then holds the connection until the
  // server stops.
  testing::RawTcpServer stuck([&](testing::Socket& conn, const Context& stop) {
    conn.ReadRequestHead();
    arrived.count_down();
    stop.Wait();
  });
  stuck.Start();
  auto dsn = Dsn::Parse(fmt::format("http://key@127.0.0.1:{}/1", stuck.Port()));
  ASSERT_TRUE(dsn.has_value());
  net::TransportOptions transport;
  // No proxy, so the request goes straight to the loopback peer whatever proxy variables the
  // environment has.
  transport.proxy = net::netproxy::ProxyChoice::None();
  {
    EnvelopeSender sender(*dsn, net::HttpClient(transport), 1, false);
    EXPECT_TRUE(sender.Submit("first"));
    // Waiting until the first send is in flight ensures the second envelope is queued rather than
    // sent.
    arrived.wait();
    EXPECT_TRUE(sender.Submit("second"));
    // With the first envelope stuck in its send and the second waiting, the third is refused at
    // once instead of blocking.
    EXPECT_FALSE(sender.Submit("third"));
    // Flush gives up after 50 ms because the first send never completes.
    EXPECT_FALSE(sender.Flush(std::chrono::milliseconds(50)));
  }  // interrupts the stuck send
}

}  // namespace
}  // namespace vostrel::telemetry::sentry
