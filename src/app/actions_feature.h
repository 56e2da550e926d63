// The feature this program hosts. On Start it builds its dependencies (machine
// identity, appliance client, package manager), creates the executor,
// connects to the agent over its pipe and blocks until the first
// registration. Each "action_trigger" then runs a batch of the actions
// pending on the appliance, with at most one batch task at a time: triggers
// that arrive during a batch collapse into one further pass. Stop cancels the
// running batch and closes the pipe connection; it may be called twice.
//
// Thread-safety: Start runs on the main thread; the message handlers run on
// the IPC client's receiver thread; each batch on a thread of its own, which
// holds the feature by shared ownership. Stop may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "actions/executor.h"
#include "app/actions_config.h"
#include "app/bootstrap.h"
#include "ipc/client.h"
#include "ipc/control_handler.h"
#include "runtime/supervisor.h"

namespace vostrel::app {

// What Start builds, replaceable by tests: the dependencies from the
// runtime's configuration, and the executor over them.
struct ActionsFeatureHooks {
  std::function<Result<bootstrap::Dependencies>(
      const std::shared_ptr<const supervisor::Config>& config,
      const std::shared_ptr<platform::Platform>& platform)>
      dependencies;
  std::function<std::shared_ptr<actions::Executor>(const bootstrap::Dependencies& deps,
                                                   const std::string& stateRoot)>
      executor;
  // The IPC client's reconnect delays (5 s and 60 s when zero).
  Duration reconnectDelay{0};
  Duration maxReconnectDelay{0};
  // Called on the batch task after a pass that found no recheck asked for,
  // just before the task gives up `running`: a trigger that arrives here
  // must still lead to exactly one more pass. Lets tests land a trigger in
  // that window.
  std::function<void()> passEnded;
};

class ActionsFeature : public supervisor::Feature,
                       public std::enable_shared_from_this<ActionsFeature> {
 public:
  using Hooks = ActionsFeatureHooks;
  ActionsFeature(ActionsConfig config, std::shared_ptr<platform::Platform> platform);
  ActionsFeature(ActionsConfig config, std::shared_ptr<platform::Platform> platform, Hooks hooks);

  std::string Name() const override;
  Status Start(const Context& ctx) override;
  Status Stop() override;
  std::string Version() const override;

  // Set by the process entry before Run; every log line goes through it.
  void SetRuntime(const std::shared_ptr<supervisor::SubprocessRuntime>& runtime);

  // The handlers of "welcome" and "action_trigger" (the content of either
  // message is not read).
  Status onWelcome(const ipc::Message& message);
  Status onActionTrigger(const ipc::Message& message);

  // The configuration in force (after Start has read the feature document).
  ActionsConfig Config() const;
  bool BatchRunning() const { return running.load(); }

 private:
  void initIPCClient();
  void runActionBatch();
  void log(std::string_view level, std::string_view message) const;

  ActionsConfig config;
  std::weak_ptr<supervisor::SubprocessRuntime> runtime;
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<appliance::Client> client;
  std::string vmUUID;
  std::shared_ptr<actions::Executor> executor;
  std::atomic<bool> running{false};
  std::atomic<bool> recheckNeeded{false};
  std::shared_ptr<ipc::Client> ipcClient;
  std::string ipcSocket;
  std::shared_ptr<ipc::ControlHandler> controlHandler;
  Context ctx = Context::Background();
  CancelFunc cancel;
  Hooks hooks;
  // Loads the trust roots beside the first agent connection.
  std::jthread rootsWarmup;
  // Guards the fields Start sets and Stop clears (ipcClient, cancel, ctx,
  // executor, controlHandler, config) against the other threads.
  mutable std::mutex mu;
};

// The feature over a new Windows platform.
std::shared_ptr<ActionsFeature> NewActionsFeature(ActionsConfig config);

}  // namespace vostrel::app
