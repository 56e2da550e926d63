/*
 * Exercises the action executor against a fake appliance that serves pending tasks and records
 * pickups and reports. It covers handler dispatch by type, per-action time limits, exceptions,
 * refused pickups, batch cancellation and batch-level errors. One more test runs the executor over
 * a real HTTP client to check the exact completion body on the wire. Log lines are captured to
 * confirm the messages the executor writes.
 */
#include "actions/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "appliance/client_fixture.h"
#include "support/captured_log.h"
#include "support/fake_appliance.h"

namespace vostrel::actions {
namespace {

using namespace std::chrono_literals;
using models::AgentActionTask;
using testing::CapturedLog;
using testing::FakeAppliance;
using ::testing::HasSubstr;
using ::testing::Not;
using Report = FakeAppliance::Report;

// A timeout of 0 leaves the limit to actionTimeLimit's default of 300s.
AgentActionTask Task(std::string id, std::string type, std::int64_t timeout = 0) {
  AgentActionTask t;
  t.ActionUUID = std::move(id);
  t.ActionType = std::move(type);
  t.ActionName = "run";
  t.Timeout = timeout;
  return t;
}

ExecutionResult Succeeded(std::string out, Json data = nullptr) {
  ExecutionResult r;
  r.Success = true;
  r.Stdout = std::move(out);
  r.OutputData = std::move(data);
  return r;
}

// The fixture executor receives only the fake appliance; every other constructor argument is empty
// or null.
class ExecutorTest : public ::testing::Test {
 protected:
  // Queues the tasks on the fake before running one batch for machine "m-1".
  Status Run(std::vector<AgentActionTask> tasks, const Context& ctx = Context::Background()) {
    fake->SetPending(std::move(tasks));
    return executor.ExecuteActions(ctx, "m-1");
  }

  CapturedLog log;
  std::shared_ptr<FakeAppliance> fake = std::make_shared<FakeAppliance>();
  Executor executor{nullptr, fake, "", nullptr};
};

TEST(ActionTimeLimitTest, DefaultAndBounds) {
  // Non-positive values fall back to 300s and values above an hour are capped at 3600s, including
  // the int64 maximum, where the cap must hold without overflow.
  const std::vector<std::pair<std::int64_t, Duration>> cases = {
      {0, 300s},      {-5, 300s},
      {1, 1s},        {5, 5s},
      {3600, 3600s},  {3601, 3600s},
      {86400, 3600s}, {std::numeric_limits<std::int64_t>::max(), 3600s},
  };
  for (const auto& [seconds, want] : cases)
    EXPECT_EQ(actionTimeLimit(seconds), want) << seconds;
}

TEST_F(ExecutorTest, RunsEachActionAndReportsItsOutcome) {
  executor.SetHandler("service", ByConfig([](const Context& ctx, const Json& config) {
                        // Even a task with a 5-second timeout reaches its handler with a deadline
                        // set.
                        EXPECT_TRUE(ctx.Deadline().has_value());
                        return Succeeded(config.value("name", ""), Json{{"state", "running"}});
                      }));
  executor.SetHandler("user", [](const Context&, const AgentActionTask& task) {
    return Succeeded("user " + task.ActionUUID, Json::object());
  });
  executor.SetHandler("disk", ByConfig([](const Context&, const Json&) {
                        ExecutionResult r;
                        r.ExitCode = 3;
                        r.Stdout = "partial";
                        return r;
                      }));
  AgentActionTask service = Task("a-1", "service", 5);
  service.Configuration = {{"name", "W3SVC"}};

  // The disk handler returns exit code 3 with Success unset, so a-3 is reported as not completed
  // yet the batch itself still succeeds.
  ASSERT_TRUE(Run({service, Task("a-2", "user"), Task("a-3", "disk")}).has_value());

  EXPECT_EQ(fake->Pickups(), (std::vector<std::string>{"a-1", "a-2", "a-3"}));
  auto reports = fake->Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(reports[0].completed);
  EXPECT_EQ(reports[0].machineUUID, "m-1");
  EXPECT_EQ(reports[0].stdoutText, "W3SVC");
  EXPECT_EQ(reports[0].outputData, (Json{{"state", "running"}}));
  EXPECT_TRUE(reports[1].completed);
  EXPECT_EQ(reports[1].stdoutText, "user a-2");
  EXPECT_EQ(reports[1].outputData, Json::object());
  EXPECT_FALSE(reports[2].completed);
  // An unsuccessful result without an Error is reported with an empty message, which explains the
  // empty text after "failed: " in the log line below.
  EXPECT_EQ(reports[2].errorMessage, "");
  EXPECT_EQ(reports[2].exitCode, 3);
  EXPECT_EQ(reports[2].stdoutText, "partial");

  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[INFO] [actions] 3 pending action(s) to execute\n"));
  EXPECT_THAT(text, HasSubstr("[INFO] [actions] Picking up action a-1 (type=service, name=run)\n"));
  EXPECT_THAT(text, HasSubstr("[INFO] [actions] Action a-1 completed successfully\n"));
  EXPECT_THAT(text, HasSubstr("[WARN] [actions] Action a-3 failed: \n"));
}

TEST_F(ExecutorTest, TypesWithoutAHandlerFailAsUnknown) {
  std::vector<AgentActionTask> tasks;
  // Matching is exact; "log" has no handler wired in this executor.
  for (std::string type : {"Service", "service ", "log", ""})
    tasks.push_back(Task("id-" + type, type));
  ASSERT_TRUE(Run(tasks).has_value());

  auto reports = fake->Reports();
  ASSERT_EQ(reports.size(), tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(tasks[i].ActionType);
    EXPECT_FALSE(reports[i].completed);
    EXPECT_EQ(reports[i].exitCode, 1);
    // Each type falls through to the same failure, which has exit code 1 and names the unmatched
    // type exactly as it was given.
    EXPECT_EQ(reports[i].errorMessage, "unknown action type: " + tasks[i].ActionType);
    EXPECT_EQ(reports[i].stdoutText, "");
    EXPECT_EQ(reports[i].stderrText, "");
  }
  EXPECT_THAT(
      log.Text(),
      HasSubstr("[WARN] [actions] Action id-Service failed: unknown action type: Service\n"));
}

TEST_F(ExecutorTest, AnActionPastItsLimitIsReportedAsTimedOutWhileItKeepsRunning) {
  // The Gate lives in a shared_ptr captured by the handler because the handler keeps running after
  // both the test's executor and its batch are gone.
  struct Gate {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> finished;
    std::atomic<bool> sawEnd = false;
  };
  auto gate = std::make_shared<Gate>();
  std::future<void> finished = gate->finished.get_future();
  // The abandoned handler outlives the executor that started it.
  auto owner = std::make_unique<Executor>(nullptr, fake, "", nullptr);
  owner->SetHandler("service", ByConfig([gate](const Context& ctx, const Json&) {
                      gate->released.wait();  // ignores its context
                      // Checking ctx.Done() after the release shows that the abandoned handler's
                      // context had been ended.
                      gate->sawEnd = ctx.Done();
                      gate->finished.set_value();
                      return Succeeded("late");
                    }));
  auto nextRan = std::make_shared<std::atomic<bool>>(false);
  owner->SetHandler("disk", ByConfig([nextRan](const Context&, const Json&) {
                      *nextRan = true;
                      return Succeeded("next");
                    }));

  // a-1 has a one-second limit, and its handler blocks until the test releases the gate.
  fake->SetPending({Task("a-1", "service", 1), Task("a-2", "disk")});
  ASSERT_TRUE(owner->ExecuteActions(Context::Background(), "m-1").has_value());
  // Destroying the executor here must not join or wait on the handler that is still blocked.
  owner.reset();

  auto reports = fake->Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[0].completed);
  // Exit code 124 marks a timeout, and no stdout or output data from the late handler is kept.
  EXPECT_EQ(reports[0].exitCode, 124);
  EXPECT_EQ(reports[0].errorMessage, "action timed out after 1s");
  EXPECT_EQ(reports[0].stderrText, "action timed out after 1s");
  EXPECT_EQ(reports[0].stdoutText, "");
  EXPECT_TRUE(reports[0].outputData.is_null());
  EXPECT_TRUE(*nextRan);
  EXPECT_TRUE(reports[1].completed);
  // A wait of zero returns timeout because the handler has not finished, which proves the batch
  // returned without waiting for it.
  EXPECT_EQ(finished.wait_for(0s), std::future_status::timeout) << "handler was waited for";

  gate->release.set_value();
  finished.wait();
  EXPECT_TRUE(gate->sawEnd);
  // The late Succeeded("late") result is discarded and never produces a third report.
  EXPECT_EQ(fake->Reports().size(), 2u);
}

TEST_F(ExecutorTest, AThrowingHandlerBecomesAPanicFailure) {
  executor.SetHandler("service", ByConfig([](const Context&, const Json&) -> ExecutionResult {
                        throw std::runtime_error("boom");
                      }));
  executor.SetHandler("disk",
                      ByConfig([](const Context&, const Json&) -> ExecutionResult { throw 7; }));
  ASSERT_TRUE(Run({Task("a-1", "service"), Task("a-2", "disk")}).has_value());

  auto reports = fake->Reports();
  ASSERT_EQ(reports.size(), 2u);
  // A std::exception contributes its what() text, and any other thrown value becomes "unknown
  // exception"; both are reported with exit code 1.
  for (const auto& [report, want] :
       {std::pair{reports[0], "panic: boom"}, std::pair{reports[1], "panic: unknown exception"}}) {
    EXPECT_FALSE(report.completed);
    EXPECT_EQ(report.exitCode, 1);
    EXPECT_EQ(report.errorMessage, want);
  }
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR] [actions] Panic executing action a-1: boom\n"));
  EXPECT_THAT(log.Text(),
              HasSubstr("[ERROR] [actions] Panic executing action a-2: unknown exception\n"));
}

TEST_F(ExecutorTest, ARefusedPickupSkipsTheActionOnly) {
  int runs = 0;
  executor.SetHandler("service", ByConfig([&](const Context&, const Json&) {
                        ++runs;
                        return Succeeded("ok");
                      }));
  // A pickup error for a-1 causes it to be skipped without running or reporting, while a-2 is
  // still processed.
  fake->RefusePickup("a-1", Error("failed to pickup agent action a-1: HTTP 409: taken"));
  ASSERT_TRUE(Run({Task("a-1", "service"), Task("a-2", "service")}).has_value());

  EXPECT_EQ(runs, 1);
  auto reports = fake->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].actionUUID, "a-2");
  EXPECT_THAT(log.Text(), HasSubstr("[WARN] [actions] Failed to pickup action a-1: failed to "
                                    "pickup agent action a-1: HTTP 409: taken\n"));
}

TEST_F(ExecutorTest, CancellingTheBatchTimesOutTheRunningActionAndStartsNoOther) {
  auto [batch, cancelBatch] = Context::WithCancel(Context::Background());
  executor.SetHandler("service", ByConfig([cancel = cancelBatch](const Context& ctx, const Json&) {
                        // The handler cancels the batch context itself, which ends the action
                        // context derived from it.
                        cancel();  // the feature stops while the action runs
                        ctx.Wait();
                        return ExecutionResult::Failure(*ctx.Err());
                      }));
  auto status = Run({Task("a-1", "service"), Task("a-2", "service")}, batch);

  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(IsCanceled(status.error()));
  EXPECT_EQ(fake->Pickups(), std::vector<std::string>{"a-1"});
  EXPECT_TRUE(fake->Reports().empty());  // the report's context ended with the batch
  std::string text = log.Text();
  // The executor reports the ended action as a timeout under the default 300s limit (formatted
  // "5m0s"), even though no time passed.
  EXPECT_THAT(text, HasSubstr("[WARN] [actions] Action a-1 failed: action timed out after 5m0s\n"));
  EXPECT_THAT(text, HasSubstr("[WARN] [actions] Failed to report failure for action a-1: "
                              "context canceled\n"));
  EXPECT_THAT(text, HasSubstr("[WARN] [actions] Context cancelled, stopping action execution\n"));
}

TEST_F(ExecutorTest, BatchLevelOutcomes) {
  // An empty batch succeeds without writing the pending-count log line.
  ASSERT_TRUE(Run({}).has_value());
  EXPECT_THAT(log.Text(), Not(HasSubstr("pending action(s)")));

  fake->FailPending(Error("failed to get pending agent actions: HTTP 500: down"));
  auto failed = executor.ExecuteActions(Context::Background(), "m-1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "failed to get pending actions: failed to get pending agent actions: HTTP 500: down");

  // Without an appliance client, the batch fails before it makes any request.
  Executor unconfigured(nullptr, nullptr, "", nullptr);
  auto none = unconfigured.ExecuteActions(Context::Background(), "m-1");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(),
            "appliance client not configured: VOSTREL_APPLIANCE_URL and VOSTREL_AGENT_KEY are "
            "required");
}

// The executor over the real client: what reaches the appliance's wire.
class ExecutorOverHttpsTest : public appliance::ClientTest {};

TEST_F(ExecutorOverHttpsTest, ASuccessWithoutDataSendsNoOutputData) {
  const std::string base = "/api/v1/servers/m-1/agent-actions/";
  // The pending list yields a single service action, and the pickup and complete endpoints answer
  // 200 with empty bodies.
  Serve(base + "pending",
        {{200, R"({"success":true,"count":1,"actions":[{"action_uuid":"a-1",)"
               R"("action_type":"service","action_name":"restart","timeout":5}]})"}});
  Serve(base + "a-1/pickup", {{200, ""}});
  Serve(base + "a-1/complete", {{200, ""}});
  server.Start();
  Executor executor(nullptr, NewClient(), "", nullptr);
  executor.SetHandler("service", ByConfig([](const Context&, const Json&) {
                        return Succeeded("done", Json::object());
                      }));

  ASSERT_TRUE(executor.ExecuteActions(Context::Background(), "m-1").has_value());
  auto requests = Requests();
  // The three requests are the pending fetch, the pickup and the completion, in that order.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, base + "a-1/complete");
  // An empty-object OutputData is left out of the body altogether; only exit_code, stderr and
  // stdout are sent.
  EXPECT_EQ(requests[2].body, R"({"exit_code":0,"stderr":"","stdout":"done"})");
}

}  // namespace
}  // namespace vostrel::actions
