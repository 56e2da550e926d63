/*
 * Drives an ActionsFeature against a devstack agent on a per-test socket and a gated fake
 * appliance. It checks how action triggers become batch passes, how the environment and feature
 * document shape the config, and how stop and health-check control messages behave. SetUp starts
 * the agent, and Make builds the feature inside a SubprocessRuntime that loads config before the
 * test calls Start. TestHooks swaps in dependencies and an executor that record the state root and
 * machine UUID and talk to GatedAppliance, whose Hold and Open keep a pass in flight. TearDown
 * opens the gate before stopping, so a held pass cannot block the stop.
 */
#include "app/actions_feature.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "actions/state_root.h"
#include "ipc/message.h"
#include "platform/windows_platform.h"
#include "support/captured_log.h"
#include "support/fake_appliance.h"
#include "support/temp_dir.h"
#include "tools/devstack/agent.h"
#include "tools/devstack/appliance.h"

namespace vostrel::app {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::ScopedEnv;
using testing::TempDir;

constexpr char kMachine[] = "0b9e3c1a-7d2f-4e8b-9c5a-1f6d3e2b4a7c";
constexpr char kResolvedMachine[] = "6a1f0d2c-3b4e-4f5a-8c9d-0e1f2a3b4c5d";
constexpr Duration kLimit = 10s;

// Polls `done` until it holds; false after `limit`.
bool Eventually(const std::function<bool()>& done, Duration limit = kLimit) {
  const TimePoint deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    Context::Background().WaitFor(1ms);
  }
  return true;
}

// Counts the pending-list calls, one per batch pass. While held, each call
// waits until the test opens the gate or the batch's context ends.
class GatedAppliance : public testing::FakeAppliance {
 public:
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Runs at the start of every call, before any hold.
  void OnCall(std::function<void()> probe) {
    std::lock_guard lock(mu_);
    probe_ = std::move(probe);
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Bounded by kLimit; each pending-list call notifies cv_ after bumping the count, so this wakes
  // as soon as the count is reached.
  bool WaitForCalls(int count) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return calls_ >= count; });
  }

  Result<std::vector<models::AgentActionTask>> GetPendingAgentActions(
      const Context& ctx, const std::string& machineUUID) override {
    // Copied under the lock so OnCall can replace the probe while a call is running.
    std::function<void()> probe;
    {
      std::lock_guard lock(mu_);
      ++calls_;
      probe = probe_;
    }
    cv_.notify_all();
    // The probe runs outside the lock, so it may call back into this appliance or the feature
    // without blocking on mu_.
    if (probe) probe();
    // The done callback notifies under the lock, so a pass held at the gate wakes when its batch
    // context ends instead of waiting for Open; the registration lasts until this call returns.
    CallbackRegistration wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      // Leaves once the gate is open or the context has ended; the base fake is asked either way,
      // so a canceled context still reaches it.
      cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
    }
    return FakeAppliance::GetPendingAgentActions(ctx, machineUUID);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool held_ = false;
  int calls_ = 0;
  std::function<void()> probe_;
};

// Counts machine-identity lookups instead of running them.
class CountingPlatform : public platform::WindowsPlatform {
 public:
  // Returns a fixed UUID and counts the call, so a test can tell whether the feature fell back to
  // an identity lookup.
  Result<std::string> GetUUID(const Context&) override {
    ++uuidCalls;
    return std::string(kResolvedMachine);
  }
  // A fixed answer keeps the real firmware query from running.
  Result<std::string> GetBiosUUID(const Context&) override {
    return std::string("4c4c4544-0042-3510-8051-b4c04f384d32");
  }
  std::atomic<int> uuidCalls{0};
};

class ActionsFeatureTest : public ::testing::Test {
 protected:
  // The agent must be listening before any feature starts, since Start registers with it over the
  // socket.
  void SetUp() override { ASSERT_TRUE(agent_.Start()); }

  void TearDown() override {
    // Opening first releases any pass still held, so stopFeature can wait for the batch to end.
    appliance_->Open();
    stopFeature();
  }

  // Dependencies without a lookup and an executor over the gated appliance.
  ActionsFeatureHooks TestHooks() {
    ActionsFeatureHooks hooks;
    // Builds dependencies straight from the config's agent UUID, with no appliance client or
    // package manager, so no identity lookup runs; a null config gives an empty UUID.
    hooks.dependencies =
        [](const std::shared_ptr<const supervisor::Config>& config,
           const std::shared_ptr<platform::Platform>& platform) -> Result<bootstrap::Dependencies> {
      return bootstrap::Dependencies{.Platform = platform,
                                     .UUID = config ? config->AgentUUID : "",
                                     .BiosUUID = "",
                                     .Client = nullptr,
                                     .PkgManager = nullptr};
    };
    hooks.executor = executorOverAppliance();
    return hooks;
  }

  decltype(ActionsFeatureHooks::executor) executorOverAppliance() {
    // Records what the feature hands the executor factory, under mu_, because StateRoot and
    // Machine read it from the test thread.
    return [this](const bootstrap::Dependencies& deps, const std::string& stateRoot) {
      std::lock_guard lock(mu_);
      stateRoot_ = stateRoot;
      machine_ = deps.UUID;
      return std::make_shared<actions::Executor>(deps.Platform, appliance_, stateRoot,
                                                 deps.PkgManager);
    };
  }

  // A feature hosted by a runtime that has read the environment.
  ActionsFeature& Make(ActionsFeatureHooks hooks,
                       std::shared_ptr<platform::Platform> platform = nullptr) {
    // Stops any earlier feature first, so tests that loop over cases can call Make once per case.
    stopFeature();
    if (!platform) platform = platform::WindowsPlatform::New();
    feature_ = std::make_shared<ActionsFeature>(DefaultActionsConfig(), std::move(platform),
                                                std::move(hooks));
    // The runtime and feature reference each other, and loadConfig reads the environment and
    // feature document here, so a case's ScopedEnv values must be set before Make.
    runtime_ = std::make_shared<supervisor::SubprocessRuntime>(feature_);
    feature_->SetRuntime(runtime_);
    runtime_->loadConfig();
    return *feature_;
  }

  // Waits until no batch task is left: none owns `running` and the control
  // handler counts no active task.
  bool Quiet() {
    return Eventually([&] {
      // A failed request counts as not quiet and is retried until the limit.
      auto health = agent_.Control("ipc_health_check", nullptr);
      return health && (*health)["data"]["active_tasks"] == 0 &&
             (*health)["data"]["extra"]["batch_running"] == false;
    });
  }

  std::string StateRoot() {
    std::lock_guard lock(mu_);
    return stateRoot_;
  }
  std::string Machine() {
    std::lock_guard lock(mu_);
    return machine_;
  }

  // Declared first because socketPath_ and agent_ are initialized from it, in declaration order.
  TempDir dir_;
  std::string socketPath_ = dir_.Str() + "/agent.sock";
  // Each ScopedEnv sets a variable for the fixture's lifetime, or unsets it with nullptr, so the
  // host's appliance, proxy and feature-config settings stay out of these tests.
  ScopedEnv socket_{"VOSTREL_IPC_SOCKET", socketPath_.c_str()};
  ScopedEnv uuid_{"VOSTREL_AGENT_UUID", kMachine};
  ScopedEnv url_{"VOSTREL_APPLIANCE_URL", nullptr};
  ScopedEnv key_{"VOSTREL_AGENT_KEY", nullptr};
  ScopedEnv proxy_{"VOSTREL_PROXY_URL", nullptr};
  ScopedEnv document_{"VOSTREL_FEATURE_CONFIG", nullptr};
  ScopedEnv documentFile_{"VOSTREL_FEATURE_CONFIG_FILE", nullptr};
  // Debug lines are captured as well, since several tests count debug messages.
  CapturedLog log_{/*debug=*/true};
  devstack::Agent agent_{socketPath_};
  std::shared_ptr<GatedAppliance> appliance_ = std::make_shared<GatedAppliance>();
  std::shared_ptr<ActionsFeature> feature_;
  std::shared_ptr<supervisor::SubprocessRuntime> runtime_;

 private:
  void stopFeature() {
    // Stop must succeed, and any batch must finish, before the feature and runtime are released.
    if (!feature_) return;
    EXPECT_TRUE(feature_->Stop());
    EXPECT_TRUE(Eventually([&] { return !feature_->BatchRunning(); }));
    feature_.reset();
    runtime_.reset();
  }

  std::mutex mu_;
  std::string stateRoot_;
  std::string machine_;
};

// The agent going away right after the registration (a restart) is not a
// failed start: the client reconnects by itself.
TEST_F(ActionsFeatureTest, AgentRestartRightAfterRegistrationIsNotAFailedStart) {
  ActionsFeatureHooks hooks = TestHooks();
  // Short reconnect delays let the client rejoin the restarted agent well within the waits below.
  hooks.reconnectDelay = 20ms;
  hooks.maxReconnectDelay = 20ms;
  ActionsFeature& feature = Make(std::move(hooks));
  devstack::Agent restarted{socketPath_};
  // The restart happens while Start may still be running, right after the first registration
  // arrives.
  std::thread restart([&] {
    EXPECT_TRUE(agent_.WaitForRegistrations(1, 10s));
    agent_.Stop();
    EXPECT_TRUE(restarted.Start());
  });
  Status started = feature.Start(Context::Background());
  restart.join();
  EXPECT_TRUE(started) << (started ? "" : started.error().Text());
  EXPECT_TRUE(restarted.WaitForRegistrations(1, 10s));
}

TEST_F(ActionsFeatureTest, TriggersDuringABatchCollapseIntoOneFurtherPass) {
  ActionsFeature& feature = Make(TestHooks());
  ASSERT_TRUE(feature.Start(Context::Background()));
  // Holding the gate keeps the first pass inside its pending-list call while three more triggers
  // arrive.
  appliance_->Hold();
  ASSERT_TRUE(agent_.Trigger());
  ASSERT_TRUE(appliance_->WaitForCalls(1));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(agent_.Trigger());
  ASSERT_TRUE(Eventually([&] { return log_.Count("recheck queued") == 3; })) << log_.Text();

  appliance_->Open();
  ASSERT_TRUE(Quiet());
  // The first pass plus one recheck make two calls; the three queued triggers collapse into that
  // single recheck, and no late-trigger reclaim happens.
  EXPECT_EQ(appliance_->Calls(), 2);
  // Debug lines carry "[file:line] " before the message.
  EXPECT_EQ(log_.Count("] recheck requested, running another batch\n"), 1);
  EXPECT_EQ(log_.Count("late trigger detected"), 0);
}

TEST_F(ActionsFeatureTest, TriggerJustBeforeRunningIsClearedRunsOneMorePass) {
  ActionsFeature* feature = nullptr;
  std::atomic<int> passEnds{0};
  ActionsFeatureHooks hooks = TestHooks();
  // The trigger lands after the task found no recheck asked for and before
  // it gives up `running`.
  hooks.passEnded = [&] {
    // Only the first pass end triggers, since passEnds++ == 0 holds once, so the reclaimed pass
    // ends without triggering again.
    if (passEnds++ == 0) {
      EXPECT_TRUE(feature->onActionTrigger(ipc::Message{}));
    }
  };
  // The hook captures feature by reference and runs only after Start, by which time the pointer is
  // set.
  feature = &Make(std::move(hooks));
  ASSERT_TRUE(feature->Start(Context::Background()));
  ASSERT_TRUE(agent_.Trigger());
  ASSERT_TRUE(appliance_->WaitForCalls(2));
  ASSERT_TRUE(Quiet());

  // The trigger in that window is logged as queued, then found by the late-trigger check, giving
  // exactly one extra pass.
  EXPECT_EQ(appliance_->Calls(), 2);
  EXPECT_EQ(passEnds.load(), 2);
  EXPECT_EQ(log_.Count("] action_trigger received while batch running, recheck queued\n"), 1);
  EXPECT_EQ(log_.Count("] late trigger detected, reclaiming and running another batch\n"), 1);
}

// Whatever the timing of a trigger against the end of a pass (during the
// pass, in the window before `running` is cleared, while the task is ending,
// or just after), it leads to exactly one more pass, and every pass runs
// while its task owns `running`.
TEST_F(ActionsFeatureTest, TriggerAroundThePassEndIsNeverLostNorDoubled) {
  ActionsFeature& feature = Make(TestHooks());
  ASSERT_TRUE(feature.Start(Context::Background()));
  std::atomic<int> unowned{0};
  // Counts any pass that reaches the appliance while BatchRunning is false.
  appliance_->OnCall([&] {
    if (!feature.BatchRunning()) ++unowned;
  });
  // Round r busy-waits (r mod 20) times 10 microseconds before the second trigger, from 0 to 190;
  // round 25, for example, waits 50. Spinning keeps this timing finer than a sleep would.
  for (int round = 0; round < 300; ++round) {
    const int before = appliance_->Calls();
    ASSERT_TRUE(feature.onActionTrigger(ipc::Message{}));
    ASSERT_TRUE(appliance_->WaitForCalls(before + 1));
    // Spread the second trigger over the rest of the pass and past its end.
    const TimePoint at = Clock::now() + std::chrono::microseconds(round % 20 * 10);
    while (Clock::now() < at) {
    }
    ASSERT_TRUE(feature.onActionTrigger(ipc::Message{}));
    ASSERT_TRUE(Quiet());
    // Each round must yield exactly two calls: the first trigger's pass and one more for the
    // second trigger.
    ASSERT_EQ(appliance_->Calls() - before, 2) << "round " << round;
  }
  // Cleared before TearDown stops the feature, because the probe refers to this test's locals.
  appliance_->OnCall(nullptr);
  EXPECT_EQ(unowned.load(), 0);
}

TEST_F(ActionsFeatureTest, TriggerBeforeTheExecutorExistsIsIgnored) {
  ActionsFeature& feature = Make(TestHooks());
  // Before Start there is no executor, so the trigger is acknowledged but only logs a warning and
  // starts no batch.
  EXPECT_TRUE(feature.onActionTrigger(ipc::Message{}));
  EXPECT_FALSE(feature.BatchRunning());
  EXPECT_EQ(log_.Count("[WARN] Received action_trigger but executor is not initialized"), 1);
  EXPECT_EQ(appliance_->Calls(), 0);
}

TEST_F(ActionsFeatureTest, FeatureDocumentSetsOnlyTheDataPath) {
  const std::string defaultPath = DefaultActionsConfig().DataPath;
  // The expected parse warning is taken from ParseJSON itself, so it matches whatever text that
  // parser produces.
  const std::string parseError = ParseJSON("not json").error().Text();
  struct Case {
    const char* document;
    std::string dataPath;
    std::string warning;  // empty: none
  };
  // Only data_path is read: other keys are ignored, null or absence keeps the default, and a wrong
  // type or a non-object keeps the default with one warning.
  const Case cases[] = {
      {R"({"data_path":"D:\\x"})", "D:\\x", ""},
      {R"({"data_path":"D:\\x","log_level":"debug","data_dir":"E:\\y"})", "D:\\x", ""},
      {R"({"data_path":null})", defaultPath, ""},
      {"{}", defaultPath, ""},
      {"not json", defaultPath, parseError},
      {R"({"data_path":5})", defaultPath,
       "json: cannot unmarshal number 5 into field ActionsConfig.data_path of type string"},
      {"[1]", defaultPath, "json: cannot unmarshal array into value of type ActionsConfig"},
  };
  for (const Case& c : cases) {
    ScopedEnv document("VOSTREL_FEATURE_CONFIG", c.document);
    // Counted as a delta because the captured log accumulates across cases.
    const int warningsBefore = log_.Count("Failed to parse actions config");
    ActionsFeature& feature = Make(TestHooks());
    ASSERT_TRUE(feature.Start(Context::Background())) << c.document;
    EXPECT_EQ(feature.Config().DataPath, c.dataPath) << c.document;
    // The state root must follow from the chosen data path, and the machine UUID must come from
    // the environment whatever the document holds.
    EXPECT_EQ(StateRoot(), actions::actionProvisioningStateRoot(c.dataPath)) << c.document;
    EXPECT_EQ(Machine(), kMachine) << c.document;
    if (c.warning.empty()) {
      EXPECT_EQ(log_.Count("Failed to parse actions config"), warningsBefore) << c.document;
    } else {
      EXPECT_EQ(
          log_.Count("[WARN] Failed to parse actions config: " + c.warning + ", using defaults\n"),
          1)
          << log_.Text();
    }
  }
  EXPECT_EQ(actions::actionProvisioningStateRoot("D:\\x"), "D:\\x\\state");
}

TEST_F(ActionsFeatureTest, StopFromTheAgentThenStopAgain) {
  ActionsFeature& feature = Make(TestHooks());
  ASSERT_TRUE(feature.Start(Context::Background()));
  // The acknowledgement races the closing connection (the client does not
  // wait for its queue to drain), so only the stop itself is awaited.
  ASSERT_TRUE(agent_.Send("ipc_stop", {{"graceful", true}}));
  ASSERT_TRUE(Eventually([&] { return log_.Count("[INFO] IPC client closed") == 1; }))
      << log_.Text();
  EXPECT_EQ(log_.Count("[INFO] Graceful shutdown requested"), 1);
  EXPECT_EQ(log_.Count("[INFO] Closing IPC connection"), 1);

  // A second stop after the agent-driven one logs no further close.
  EXPECT_TRUE(feature.Stop());
  EXPECT_EQ(log_.Count("[INFO] Closing IPC connection"), 1);
  EXPECT_EQ(log_.Count("[INFO] IPC client closed"), 1);
  // The feature's context has ended: a batch started now fails at its first
  // request.
  ASSERT_TRUE(feature.onActionTrigger(ipc::Message{}));
  ASSERT_TRUE(Eventually([&] {
    return log_.Count(
               "[WARN] ExecuteActions batch failed: failed to get pending actions: context "
               "canceled\n") == 1;
  })) << log_.Text();
}

TEST_F(ActionsFeatureTest, ConfiguredAgentUUIDSkipsTheIdentityLookup) {
  // A configured UUID is used as is, with no GetUUID call; without one, a single lookup supplies
  // the platform's UUID.
  const std::pair<const char*, std::pair<int, const char*>> cases[] = {
      {kMachine, {0, kMachine}},
      {nullptr, {1, kResolvedMachine}},
  };
  for (const auto& [configured, expected] : cases) {
    ScopedEnv uuid("VOSTREL_AGENT_UUID", configured);
    auto platform = std::make_shared<CountingPlatform>();
    // Only the executor is replaced, so the real dependency resolution runs against the counting
    // platform.
    ActionsFeatureHooks hooks;
    hooks.executor = executorOverAppliance();
    ActionsFeature& feature = Make(std::move(hooks), platform);
    ASSERT_TRUE(feature.Start(Context::Background()));
    EXPECT_EQ(platform->uuidCalls.load(), expected.first);
    EXPECT_EQ(Machine(), expected.second);
  }
}

TEST_F(ActionsFeatureTest, WithoutApplianceKeyBatchesFailBeforeAnyRequest) {
  devstack::Appliance appliance(dir_.Str() + "/appliance");
  appliance.Start();
  ScopedEnv url("VOSTREL_APPLIANCE_URL", appliance.URL().c_str());
  // The real dependencies and executor: no key, so no appliance client.
  ActionsFeature& feature = Make(ActionsFeatureHooks{}, std::make_shared<CountingPlatform>());
  ASSERT_TRUE(feature.Start(Context::Background()));
  const std::string failure =
      "[WARN] ExecuteActions batch failed: appliance client not configured: "
      "VOSTREL_APPLIANCE_URL and VOSTREL_AGENT_KEY are required\n";
  // A second trigger shows that a failed batch leaves the feature able to run, and fail, another
  // batch in the same way.
  for (int batch = 1; batch <= 2; ++batch) {
    ASSERT_TRUE(agent_.Trigger());
    ASSERT_TRUE(Eventually([&] { return log_.Count(failure) == batch; })) << log_.Text();
    ASSERT_TRUE(Quiet());
  }
  // The appliance server must receive no request at all.
  EXPECT_TRUE(appliance.Requests().empty());
}

TEST_F(ActionsFeatureTest, HealthCheckTellsWhetherABatchRuns) {
  ActionsFeature& feature = Make(TestHooks());
  ASSERT_TRUE(feature.Start(Context::Background()));
  auto idle = agent_.Control("ipc_health_check", nullptr);
  ASSERT_TRUE(idle) << idle.error().Text();
  // The extra block carries executor_loaded and batch_running; active_tasks is 1 only while the
  // pass is held.
  EXPECT_EQ((*idle)["data"]["extra"], (Json{{"executor_loaded", true}, {"batch_running", false}}));
  EXPECT_EQ((*idle)["data"]["active_tasks"], 0);

  appliance_->Hold();
  ASSERT_TRUE(agent_.Trigger());
  ASSERT_TRUE(appliance_->WaitForCalls(1));
  auto busy = agent_.Control("ipc_health_check", nullptr);
  ASSERT_TRUE(busy) << busy.error().Text();
  EXPECT_EQ((*busy)["data"]["extra"], (Json{{"executor_loaded", true}, {"batch_running", true}}));
  EXPECT_EQ((*busy)["data"]["active_tasks"], 1);
  appliance_->Open();
  EXPECT_TRUE(Quiet());
}

}  // namespace
}  // namespace vostrel::app
