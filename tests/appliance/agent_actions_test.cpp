/*
 * Checks the agent-action calls of the appliance client against the shared loopback HTTPS fixture:
 * fetching pending actions, and reporting pickup, completion and failure. Each test registers
 * scripted answers per path with Serve, then calls server.Start and builds a client with
 * NewClient. It then compares the returned values or exact error texts and inspects the requests
 * the fixture recorded. Together the tests pin the error wording for each failure layer (HTTP
 * status, unsuccessful reply, parse failure, encoding failure), the JSON bodies sent, and that the
 * agent key appears in no recorded body or header.
 */
#include "appliance/agent_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "appliance/client_fixture.h"

namespace vostrel::appliance {
namespace {

// Builds the pending-actions path for a machine; for example, "m-1" gives
// /api/v1/servers/m-1/agent-actions/pending. It is used both to register answers and to compare
// recorded paths.
std::string PendingPath(const std::string& machine) {
  return fmt::format("/api/v1/servers/{}/agent-actions/pending", machine);
}

// An empty 200 body, a missing count-only reply and a null actions field all give an empty list.
// Success false gives the generic error, and a blank error string counts as absent. Wrong JSON or
// wrong field types give a parse error, and a non-200 status gives an HTTP error carrying the
// body.
TEST_F(ClientTest, PendingActionsResponses) {
  struct Case {
    std::string machine;
    int status;
    std::string body;
    std::size_t wantActions;
    std::string wantErr;
  };
  // The expected parse error for this body is taken from ParseJSON itself, so this case follows
  // the parser's own wording rather than a fixed string.
  const std::string html = "<html><body>login</body></html>";
  const std::vector<Case> cases = {
      {"m-empty", 200, "", 0, ""},
      {"m-none", 200, R"({"success":true,"count":0})", 0, ""},
      {"m-null", 200, R"({"success":true,"actions":null,"error":null})", 0, ""},
      {"m-two", 200,
       R"({"success":true,"count":2,"actions":[{"action_uuid":"a-1","action_type":"service",)"
       R"("action_name":"restart","configuration":{"name":"W3SVC"},"timeout":30},)"
       R"({"action_uuid":"a-2","action_type":"file"}]})",
       2, ""},
      {"m-refused", 200, R"({"success":false})", 0, "server returned unsuccessful response"},
      {"m-blank", 200, R"({"success":false,"error":""})", 0,
       "server returned unsuccessful response"},
      {"m-said", 200, R"({"success":false,"error":"machine unknown"})", 0,
       "server error: machine unknown"},
      {"m-html", 200, html, 0,
       "failed to parse agent actions response: " + ParseJSON(html).error().Text()},
      {"m-shape", 200, R"({"success":"yes"})", 0,
       "failed to parse agent actions response: json: cannot unmarshal string into field "
       "success of type bool"},
      {"m-list", 200, R"({"success":true,"actions":{"a":1}})", 0,
       "failed to parse agent actions response: json: cannot unmarshal object into field "
       "actions of type array"},
      {"m-gone", 404, "no such server", 0,
       "failed to get pending agent actions: HTTP 404: no such server"},
  };
  // Each case has its own machine name, so each path has exactly one fixed answer.
  for (const Case& c : cases)
    Serve(PendingPath(c.machine), {{c.status, c.body}});
  server.Start();
  auto client = NewClient();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    auto actions = client->GetPendingAgentActions(Context::Background(), c.machine);
    // A non-empty wantErr marks a failure case: the error text must match exactly, and the list
    // size is not checked.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(actions.has_value());
      EXPECT_EQ(actions.error().Text(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(actions.has_value()) << actions.error().Text();
    EXPECT_EQ(actions->size(), c.wantActions);
  }

  // A second fetch of m-two checks the field mapping. The second action omits everything but its
  // uuid and type, so Timeout falls back to 0.
  auto two = client->GetPendingAgentActions(Context::Background(), "m-two");
  ASSERT_TRUE(two.has_value());
  const models::AgentActionTask& first = two->at(0);
  EXPECT_EQ(first.ActionUUID, "a-1");
  EXPECT_EQ(first.ActionType, "service");
  EXPECT_EQ(first.ActionName, "restart");
  EXPECT_EQ(first.Configuration, (Json{{"name", "W3SVC"}}));
  EXPECT_EQ(first.Timeout, 30);
  EXPECT_EQ(two->at(1).ActionUUID, "a-2");
  EXPECT_EQ(two->at(1).Timeout, 0);
}

// Sends one request of each kind plus two that the server refuses, then checks all seven recorded
// requests in order.
TEST_F(ClientTest, ReportsCarryTheirBodiesAndNeverTheAgentKey) {
  const std::string base = "/api/v1/servers/m-1/agent-actions/";
  for (const char* action : {"a-1/pickup", "a-1/complete", "a-2/complete", "a-3/fail"}) {
    Serve(base + action, {{200, R"({"success":true})"}});
  }
  // The 409 and 404 answers are not retried: each refusal adds exactly one request, which is why
  // the total below is seven.
  Serve(base + "a-4/pickup", {{409, "taken"}});
  Serve(base + "a-5/fail", {{404, "unknown action"}});
  Serve(PendingPath("m-1"), {{200, R"({"success":true,"actions":[]})"}});
  server.Start();
  auto client = NewClient();
  Context ctx = Context::Background();

  ASSERT_TRUE(client->GetPendingAgentActions(ctx, "m-1").has_value());
  ASSERT_TRUE(client->PickupAgentAction(ctx, "m-1", "a-1").has_value());
  ASSERT_TRUE(
      client->CompleteAgentAction(ctx, "m-1", "a-1", "a<b", "warn", 0, Json::object()).has_value());
  // The output_data keys come out sorted as a, n, z, whatever order they were given in, and so do
  // the payload's own keys.
  ASSERT_TRUE(client
                  ->CompleteAgentAction(ctx, "m-1", "a-2", "", "", 0,
                                        Json{{"z", 1}, {"a", "x&y"}, {"n", {{"k", true}}}})
                  .has_value());
  // A null output_data is left out of the failure body entirely, as requests[4] shows.
  ASSERT_TRUE(client->FailAgentAction(ctx, "m-1", "a-3", "", "out", "", 1, nullptr).has_value());

  auto refused = client->PickupAgentAction(ctx, "m-1", "a-4");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "failed to pickup agent action a-4: HTTP 409: taken");
  auto lost = client->FailAgentAction(ctx, "m-1", "a-5", "boom", "", "", 1, nullptr);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().Text(), "failed to fail agent action a-5: HTTP 404: unknown action");

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, PendingPath("m-1"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, base + "a-1/pickup");
  // Pickup posts an empty JSON object as its body.
  EXPECT_EQ(requests[1].body, "{}");
  EXPECT_EQ(requests[2].path, base + "a-1/complete");
  // Payload keys are written in alphabetical order: exit_code, stderr, stdout.
  EXPECT_EQ(requests[2].body, R"({"exit_code":0,"stderr":"warn","stdout":"a\u003cb"})");
  EXPECT_EQ(requests[3].body,
            R"({"exit_code":0,"output_data":{"a":"x\u0026y","n":{"k":true},"z":1},)"
            R"("stderr":"","stdout":""})");
  EXPECT_EQ(requests[4].path, base + "a-3/fail");
  EXPECT_EQ(requests[4].body, R"({"error_message":"","exit_code":1,"stderr":"","stdout":"out"})");
  // requests[5] is the refused pickup of a-4, and requests[6] is the failure report for a-5, whose
  // "boom" lands in error_message.
  EXPECT_EQ(requests[6].body, R"({"error_message":"boom","exit_code":1,"stderr":"","stdout":""})");

  // No recorded request, the GET included, may carry the agent key in its body or in any header
  // value.
  for (const Seen& request : requests) {
    EXPECT_EQ(request.body.find(kAgentKey), std::string::npos) << request.path;
    for (const auto& [name, value] : request.headers) {
      EXPECT_EQ(value.find(kAgentKey), std::string::npos) << name;
    }
  }
}

TEST_F(ClientTest, AReportThatCannotBeEncodedIsNotSent) {
  server.Start();
  auto client = NewClient();
  // NaN and negative infinity have no JSON form, so both reports fail at encoding. The error names
  // the value as NaN or -Inf, and no request is recorded.
  Json data = {{"ratio", std::numeric_limits<double>::quiet_NaN()}};
  auto done = client->CompleteAgentAction(Context::Background(), "m-1", "a-1", "", "", 0, data);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), "failed to marshal payload: json: unsupported value: NaN");
  auto failed = client->FailAgentAction(Context::Background(), "m-1", "a-1", "x", "", "", 1,
                                        Json{{"v", -std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to marshal payload: json: unsupported value: -Inf");
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace vostrel::appliance
