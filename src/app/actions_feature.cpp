#include "app/actions_feature.h"

#include <fmt/format.h>

#include <thread>

#include "actions/state_root.h"
#include "app/build_info.h"
#include "ipc/record_reader.h"
#include "net/netproxy.h"
#include "net/rootcerts.h"
#include "platform/windows_platform.h"
#include "telemetry/sentry.h"

namespace vostrel::app {
namespace {

// The IPC client's log lines, through the runtime's log.
class actionsLogger final : public ipc::LineLogger {
 public:
  explicit actionsLogger(std::weak_ptr<supervisor::SubprocessRuntime> runtime)
      : runtime_(std::move(runtime)) {}

 private:
  void Write(std::string_view level, std::string_view text) override {
    if (auto rt = runtime_.lock()) rt->Log(level, text);
  }
  std::weak_ptr<supervisor::SubprocessRuntime> runtime_;
};

// Reads the feature document over `config`: members absent from it (or
// null) keep their defaults, members the record does not define are ignored,
// and a member of the wrong type fails the whole read, as the agent's own
// decoder does.
Status decodeActionsConfig(std::string_view document, ActionsConfig& config) {
  auto reader = ipc::RecordReader::Parse(document, "ActionsConfig");
  if (!reader) return Fail(reader.error());
  ActionsConfig next = config;
  if (auto st = reader->String("data_path", next.DataPath); !st) return st;
  config = std::move(next);
  return {};
}

const std::vector<std::string> kMessageTypes = {"welcome",       "ipc_health_check", "ipc_stop",
                                                "ipc_pause",     "ipc_resume",       "ipc_status",
                                                "action_trigger"};

}  // namespace

ActionsFeature::ActionsFeature(ActionsConfig config, std::shared_ptr<platform::Platform> platform)
    : ActionsFeature(std::move(config), std::move(platform), Hooks{}) {}

ActionsFeature::ActionsFeature(ActionsConfig config, std::shared_ptr<platform::Platform> platform,
                               Hooks hooks)
    : config(std::move(config)), platform(std::move(platform)), hooks(std::move(hooks)) {
  if (!this->hooks.dependencies) {
    this->hooks.dependencies = [](const std::shared_ptr<const supervisor::Config>& cfg,
                                  const std::shared_ptr<platform::Platform>& p) {
      return bootstrap::NewForSubprocess(cfg, p, kVersion, kBuildID, true, std::nullopt);
    };
  }
  if (!this->hooks.executor) {
    this->hooks.executor = [](const bootstrap::Dependencies& deps, const std::string& stateRoot) {
      return std::make_shared<actions::Executor>(deps.Platform, deps.Client, stateRoot,
                                                 deps.PkgManager);
    };
  }
}

std::string ActionsFeature::Name() const {
  return std::string(kFeatureName);
}

std::string ActionsFeature::Version() const {
  return std::string(kFeatureVersion);
}

void ActionsFeature::SetRuntime(const std::shared_ptr<supervisor::SubprocessRuntime>& rt) {
  runtime = rt;
}

ActionsConfig ActionsFeature::Config() const {
  std::lock_guard lock(mu);
  return config;
}

void ActionsFeature::log(std::string_view level, std::string_view message) const {
  if (auto rt = runtime.lock()) rt->Log(level, message);
}

Status ActionsFeature::Start(const Context& parent) {
  std::shared_ptr<const supervisor::Config> cfg;
  if (auto rt = runtime.lock()) cfg = rt->GetConfig();
  if (cfg) {
    net::netproxy::StoreProxySetting(cfg->ProxyURL);
    ipcSocket = cfg->IPCSocket;
    if (!cfg->FeatureConfig.empty()) {
      std::lock_guard lock(mu);
      if (auto st = decodeActionsConfig(cfg->FeatureConfig, config); !st) {
        log("warn", fmt::format("Failed to parse actions config: {}, using defaults", st.error()));
      }
    }
  }

  auto deps = hooks.dependencies(cfg, platform);
  if (!deps) return Fail(Error::Wrap("failed to initialize dependencies", deps.error()));
  vmUUID = deps->UUID;
  client = deps->Client;
  {
    std::lock_guard lock(mu);
    if (client) {
      // Loading the trust roots takes tens of milliseconds; it happens
      // beside the agent connection instead of delaying the registration or
      // the first batch's request.
      rootsWarmup = std::jthread([] { net::rootcerts::Pool()->Prepare(); });
    }
    executor = hooks.executor(*deps, actions::actionProvisioningStateRoot(config.DataPath));
    std::tie(ctx, cancel) = Context::WithCancel(parent);
  }

  if (ipcSocket.empty()) return Fail("IPC socket path not configured");
  initIPCClient();
  std::shared_ptr<ipc::Client> connected;
  {
    std::lock_guard lock(mu);
    connected = ipcClient;
  }
  // The client exists only when its first registration succeeded. The
  // connection may already have dropped again (the agent restarting right
  // after it); the client restores it by itself, so that is not a failed
  // start.
  if (connected) {
    log("info", fmt::format("Actions connected via IPC: {}", ipcSocket));
    log("info", "Actions feature started");
    return {};
  }
  return Fail("failed to connect to vostrel-agent via IPC");
}

void ActionsFeature::initIPCClient() {
  auto self = weak_from_this();
  auto newClient = ipc::NewClient(ipc::ClientConfig{
      .SocketPath = ipcSocket,
      .Name = std::string(kFeatureName),
      .Version = std::string(kFeatureVersion),
      .MessageTypes = kMessageTypes,
      .Logger = std::make_shared<actionsLogger>(runtime),
      .ReconnectDelay =
          hooks.reconnectDelay != Duration::zero() ? hooks.reconnectDelay : std::chrono::seconds(5),
      .MaxReconnectDelay = hooks.maxReconnectDelay != Duration::zero() ? hooks.maxReconnectDelay
                                                                       : std::chrono::seconds(60),
      .HeartbeatInterval = Duration::zero(),
      .CloseTimeout = Duration::zero()});

  auto handler = ipc::NewControlHandler(std::string(kFeatureName), std::string(kFeatureVersion));
  handler->SetClient(newClient);
  handler->SetFeatures({"action_execution"});
  handler->SetStopCallback([self](bool graceful, Duration) -> Status {
    auto f = self.lock();
    if (!f) return {};
    if (graceful) f->log("info", "Graceful shutdown requested");
    return f->Stop();
  });
  handler->SetPauseCallback([self]() -> Status {
    if (auto f = self.lock()) f->log("info", "Actions paused - not accepting new tasks");
    return {};
  });
  handler->SetResumeCallback([self]() -> Status {
    if (auto f = self.lock()) f->log("info", "Actions resumed");
    return {};
  });
  handler->SetHealthCheckCallback([self]() -> Json {
    auto f = self.lock();
    if (!f) return Json::object();
    std::lock_guard lock(f->mu);
    return {{"executor_loaded", f->executor != nullptr}, {"batch_running", f->running.load()}};
  });
  handler->RegisterHandlers(*newClient);
  newClient->RegisterHandler("welcome", [self](const ipc::Message& m) -> Status {
    if (auto f = self.lock()) return f->onWelcome(m);
    return {};
  });
  newClient->RegisterHandler("action_trigger", [self](const ipc::Message& m) -> Status {
    if (auto f = self.lock()) return f->onActionTrigger(m);
    return {};
  });
  {
    std::lock_guard lock(mu);
    ipcClient = newClient;
    controlHandler = handler;
  }

  if (auto st = newClient->connectWithRetry(); !st) {
    log("warn", fmt::format("Failed to connect IPC client: {}", st.error()));
    std::lock_guard lock(mu);
    if (ipcClient == newClient) ipcClient.reset();
  }
}

Status ActionsFeature::onWelcome(const ipc::Message&) {
  log("info", "Connected to vostrel-agent via IPC");
  return {};
}

Status ActionsFeature::onActionTrigger(const ipc::Message&) {
  {
    std::lock_guard lock(mu);
    if (!executor) {
      log("warn", "Received action_trigger but executor is not initialized");
      return {};
    }
  }
  // The recheck is asked for before `running` is tried, not after a failed
  // try: otherwise the batch task could end between the two steps without
  // seeing the flag, and this trigger would be lost. A task started below
  // clears the flag when its pass begins.
  recheckNeeded.store(true);
  bool expected = false;
  if (running.compare_exchange_strong(expected, true)) {
    // The batch task owns the feature while it runs, so a feature dropped
    // meanwhile stays valid under it.
    std::thread([self = shared_from_this()] { self->runActionBatch(); }).detach();
    return {};
  }
  log("debug", "action_trigger received while batch running, recheck queued");
  return {};
}

void ActionsFeature::runActionBatch() {
  std::shared_ptr<ipc::ControlHandler> handler;
  std::shared_ptr<actions::Executor> exec;
  Context batchCtx = Context::Background();
  {
    std::lock_guard lock(mu);
    handler = controlHandler;
    exec = executor;
    batchCtx = ctx;
  }
  if (handler) handler->TaskStarted();
  for (;;) {
    recheckNeeded.store(false);
    if (auto st = exec->ExecuteActions(batchCtx, vmUUID); !st) {
      log("warn", fmt::format("ExecuteActions batch failed: {}", st.error()));
      telemetry::sentry::CaptureError(st.error(),
                                      {{"component", "actions"}, {"operation", "execute_actions"}});
    }
    if (recheckNeeded.load()) {
      log("debug", "recheck requested, running another batch");
      continue;
    }
    if (hooks.passEnded) hooks.passEnded();
    running.store(false);
    if (!recheckNeeded.load()) break;
    // A trigger came between the check above and the clear of `running`.
    bool expected = false;
    if (!running.compare_exchange_strong(expected, true)) break;  // a new task took over
    log("debug", "late trigger detected, reclaiming and running another batch");
  }
  if (handler) handler->TaskCompleted();
}

Status ActionsFeature::Stop() {
  std::shared_ptr<ipc::Client> toClose;
  std::jthread warmup;
  {
    std::lock_guard lock(mu);
    if (cancel) cancel();
    toClose = std::move(ipcClient);
    ipcClient.reset();
    warmup = std::move(rootsWarmup);
  }
  if (toClose) {
    log("info", "Closing IPC connection");
    toClose->Close();
  }
  return {};
}

std::shared_ptr<ActionsFeature> NewActionsFeature(ActionsConfig config) {
  return std::make_shared<ActionsFeature>(std::move(config), platform::WindowsPlatform::New());
}

}  // namespace vostrel::app
