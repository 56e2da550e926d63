/*
 * Tests the control handler, which answers the agent's health, stop, pause, resume and status
 * requests through a connected client. SetUp gives the handler its client, features and health
 * callback and registers its handlers on the client before connecting, so no request arrives
 * without a handler. Ask sends a request under a fresh identifier and waits for the reply carrying
 * it; AskUnanswered relies on replies going out in order to prove one never came. TaskStarted and
 * TaskCompleted drive the active and completed task counts, and the stop and pause callbacks'
 * results feed the status's last error.
 */
#include "ipc/control_handler.h"

#include <gtest/gtest.h>

#include <future>

#include "ipc/recording_logger.h"
#include "support/fake_agent.h"
#include "support/temp_dir.h"

namespace vostrel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::AgentMessage;
using testing::FakeAgent;
using testing::RecordingLogger;
using testing::TempDir;

// The timestamp reported for a time never set, such as last_activity before any task.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

class ControlHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = NewClient(ClientConfig{.SocketPath = agent_.SocketPath(),
                                     .Name = "vostrel-actions",
                                     .Version = "v4.0.0-501228c1",
                                     .Logger = log_,
                                     .ReconnectDelay = 10ms,
                                     .HeartbeatInterval = 1h});
    // Replies go out through this client; a handler without one cannot answer.
    handler_->SetClient(client_);
    handler_->SetFeatures({"action_execution"});
    handler_->SetHealthCheckCallback([] {
      return Json{{"executor_loaded", true}, {"batch_running", false}};
    });
    handler_->RegisterHandlers(*client_);
    ASSERT_TRUE(client_->connectWithRetry());
  }

  // Closed here, on the test's thread, so that no task of the client is
  // still running (and closing it) while the process exits.
  void TearDown() override { client_->Close(); }

  // Sends a request and returns the reply that carries its identifier.
  Json Ask(const std::string& type, const Json& data) {
    // Identifiers run req-1, req-2 and so on, so the first request of a test is req-1.
    const std::string id = fmt::format("req-{}", ++requests_);
    EXPECT_TRUE(agent_.Send(AgentMessage(type, data, id)));
    auto reply = agent_.WaitForMessage([&](const Json& m) { return m.value("id", "") == id; });
    EXPECT_TRUE(reply) << "no reply to " << type;
    return reply.value_or(Json::object());
  }

  // Sends a request that must get no reply: a later request is answered
  // first, and replies go out in order.
  void AskUnanswered(const Json& message) {
    ASSERT_TRUE(agent_.Send(message));
    Ask("ipc_health_check", nullptr);
    const std::string id = message["id"];
    // With 0 ms only messages already received are searched.
    EXPECT_FALSE(agent_.WaitForMessage([&](const Json& m) { return m.value("id", "") == id; }, 0ms))
        << "unexpected reply to " << id;
  }

  TempDir dir_;
  FakeAgent agent_{dir_.Str() + "/agent.sock"};
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<Client> client_;
  // The handler's own version, v4.0.0, is what its replies report, not the client's.
  std::shared_ptr<ControlHandler> handler_ = NewControlHandler("vostrel-actions", "v4.0.0");
  int requests_ = 0;
};

TEST_F(ControlHandlerTest, HealthCheckBeforeAnyActivity) {
  Json reply = Ask("ipc_health_check", nullptr);
  EXPECT_EQ(reply["id"], "req-1");
  EXPECT_EQ(reply["type"], "ipc_health_response");
  EXPECT_EQ(reply["source"], "vostrel-actions");
  EXPECT_EQ(reply["target"], "vostrel-agent");
  EXPECT_TRUE(reply["timestamp"].get<std::string>().ends_with("Z"));
  const Json& data = reply["data"];
  EXPECT_EQ(data["healthy"], true);
  EXPECT_EQ(data["status"], "running");
  EXPECT_EQ(data["active_tasks"], 0);
  EXPECT_EQ(data["last_activity"], kZeroTime);
  EXPECT_EQ(data["version"], "v4.0.0");
  EXPECT_EQ(data["extra"], (Json{{"executor_loaded", true}, {"batch_running", false}}));
  EXPECT_TRUE(data["uptime"].is_number_integer());
  EXPECT_GT(data["memory_usage_mb"].get<double>(), 0.0);

  // Starting a task raises active_tasks and stamps last_activity.
  handler_->TaskStarted();
  Json busy = Ask("ipc_health_check", nullptr)["data"];
  EXPECT_EQ(busy["active_tasks"], 1);
  EXPECT_NE(busy["last_activity"], kZeroTime);
  EXPECT_TRUE(ParseRFC3339(busy["last_activity"].get<std::string>()).has_value());
}

TEST_F(ControlHandlerTest, StopEstimatesFiveSecondsPerActiveTask) {
  // Shared with the callback's thread, which may outlive the test body.
  auto called = std::make_shared<std::promise<std::pair<bool, Duration>>>();
  handler_->SetStopCallback([called](bool graceful, Duration timeout) -> Status {
    called->set_value({graceful, timeout});
    return {};
  });
  handler_->TaskStarted();
  handler_->TaskStarted();
  Json reply = Ask("ipc_stop", Json{{"graceful", true}});
  EXPECT_EQ(reply["type"], "ipc_stop_response");
  // Two active tasks at 5 s each give 10 s, written in nanoseconds.
  EXPECT_EQ(reply["data"], (Json{{"acknowledged", true},
                                 {"active_tasks", 2},
                                 {"estimated_shutdown_time", 10000000000}}));
  auto args = called->get_future().get();
  EXPECT_TRUE(args.first);
  // The request named no timeout, and the callback receives 30 s.
  EXPECT_EQ(args.second, 30s);
}

TEST_F(ControlHandlerTest, StopWithoutActiveTasksPassesTheRequestedTimeout) {
  auto called = std::make_shared<std::promise<Duration>>();
  handler_->SetStopCallback([called](bool, Duration timeout) -> Status {
    called->set_value(timeout);
    return Fail("stop failed");
  });
  handler_->TaskStarted();
  handler_->TaskCompleted();
  // 2500000000 ns is 2.5 s; with no active task the reply has no estimate.
  Json reply = Ask("ipc_stop", Json{{"graceful", false}, {"timeout", 2500000000}});
  EXPECT_EQ(reply["data"], (Json{{"acknowledged", true}, {"active_tasks", 0}}));
  EXPECT_EQ(called->get_future().get(), 2500ms);

  // The callback's error becomes the last error, once its thread has run.
  Json status;
  // Up to 500 polls of 10 ms, since the callback runs on its own thread.
  for (int i = 0; i < 500; ++i) {
    status = Ask("ipc_status", nullptr)["data"];
    if (status.contains("last_error")) break;
    Context::Background().WaitFor(10ms);
  }
  EXPECT_EQ(status["last_error"], "stop failed");
  // The one completed task counts although the stop failed.
  EXPECT_EQ(status["completed_tasks"], 1);
}

TEST_F(ControlHandlerTest, PauseMakesStatusUnhealthyButNotHealth) {
  // The callback fails, yet the reply still reports paused and the failure becomes the last error.
  handler_->SetPauseCallback([]() -> Status { return Fail("cannot pause the batch"); });
  handler_->TaskStarted();
  Json paused = Ask("ipc_pause", Json{{"reason", "maintenance"}});
  EXPECT_EQ(paused["type"], "ipc_pause_response");
  EXPECT_EQ(paused["data"], (Json{{"paused", true}, {"active_tasks", 1}}));

  Json status = Ask("ipc_status", Json::object())["data"];
  EXPECT_EQ(status["state"], "paused");
  EXPECT_EQ(status["healthy"], false);
  EXPECT_EQ(status["last_error"], "cannot pause the batch");
  EXPECT_NE(status["last_error_time"], kZeroTime);
  // The health check stays healthy while reporting the paused status.
  Json health = Ask("ipc_health_check", nullptr)["data"];
  EXPECT_EQ(health["healthy"], true);
  EXPECT_EQ(health["status"], "paused");

  Json resumed = Ask("ipc_resume", nullptr);
  EXPECT_EQ(resumed["type"], "ipc_resume_response");
  EXPECT_EQ(resumed["data"], (Json{{"resumed", true}}));
  Json running = Ask("ipc_status", Json::object())["data"];
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["healthy"], true);
}

TEST_F(ControlHandlerTest, ResumeAfterStopStaysUnhealthy) {
  // A stop puts the state at stopping; resume returns it to running but leaves it unhealthy in
  // both status and health.
  Ask("ipc_stop", Json::object());
  EXPECT_EQ(Ask("ipc_status", nullptr)["data"]["state"], "stopping");
  Ask("ipc_resume", Json::object());
  Json status = Ask("ipc_status", nullptr)["data"];
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["healthy"], false);
  EXPECT_EQ(Ask("ipc_health_check", nullptr)["data"]["healthy"], false);
}

TEST_F(ControlHandlerTest, StatusDetails) {
  Json plain = Ask("ipc_status", Json{{"include_details", false}});
  EXPECT_EQ(plain["type"], "ipc_status_response");
  const Json& data = plain["data"];
  EXPECT_FALSE(data.contains("extra"));
  EXPECT_FALSE(data.contains("last_error"));
  EXPECT_EQ(data["name"], "vostrel-actions");
  EXPECT_EQ(data["version"], "v4.0.0");
  EXPECT_EQ(data["features"], Json::array({"action_execution"}));
  EXPECT_EQ(data["failed_tasks"], 0);
  EXPECT_EQ(data["last_error_time"], kZeroTime);
  EXPECT_TRUE(ParseRFC3339(data["start_time"].get<std::string>()).has_value());

  Json detailed = Ask("ipc_status", Json{{"include_details", true}})["data"];
  ASSERT_TRUE(detailed.contains("extra"));
  EXPECT_EQ(detailed["extra"].size(), 2u);
  EXPECT_GE(detailed["extra"]["threads"].get<int>(), 4);  // main, receiver, sender, heartbeat
  EXPECT_TRUE(detailed["extra"]["compiler"].get<std::string>().find("libstdc++") !=
              std::string::npos)
      << detailed["extra"]["compiler"];
}

TEST_F(ControlHandlerTest, UnreadableRequestsGetNoReplyAndChangeNothing) {
  // The data is a string, missing, or has a string where a bool is needed; each is logged and the
  // state stays as it was.
  AskUnanswered(AgentMessage("ipc_stop", "now", "bad-1"));
  Json missing = AgentMessage("ipc_pause", nullptr, "bad-2");
  missing.erase("data");
  AskUnanswered(missing);
  AskUnanswered(AgentMessage("ipc_status", Json{{"include_details", "yes"}}, "bad-3"));

  EXPECT_EQ(log_->Count("ERROR",
                        "Handler error for ipc_stop: json: cannot unmarshal string into value of "
                        "type StopRequest"),
            1u);
  EXPECT_EQ(log_->Count("ERROR", "Handler error for ipc_pause: unexpected end of JSON input"), 1u);
  EXPECT_EQ(log_->Count("ERROR",
                        "Handler error for ipc_status: json: cannot unmarshal string into field "
                        "StatusRequest.include_details of type bool"),
            1u);
  Json status = Ask("ipc_status", nullptr)["data"];
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["healthy"], true);
}

TEST_F(ControlHandlerTest, RepliesNeedAClient) {
  auto orphan = NewControlHandler("other", "1");
  // Registered on the same client but given no client of its own, so its health reply fails.
  orphan->RegisterHandlers(*client_);
  ASSERT_TRUE(agent_.Send(AgentMessage("ipc_health_check", nullptr)));
  const std::string error = "Handler error for ipc_health_check: IPC client not set";
  EXPECT_EQ(log_->WaitFor("ERROR", error), error);
}

}  // namespace
}  // namespace vostrel::ipc
