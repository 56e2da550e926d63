/*
 * Runs one hosted Feature as a process. Run sets up logging, then the signal subscription, then
 * the configuration, starts the feature and blocks until a signal arrives. It then cancels the
 * feature's context and hands Stop to awaitStop, which gives it at most stopTimeout_. The
 * configuration lives behind a shared pointer guarded by mu_, so GetConfig callers keep a
 * consistent snapshot while loadConfig replaces it. Each of Run's three exits closes the
 * process-wide logger that initLogger installed.
 */
#include "runtime/supervisor.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "base/filepath.h"
#include "base/text.h"
#include "config/env.h"
#include "log/logger.h"
#include "platform/os/fs.h"
#include "platform/os/signals.h"

namespace vostrel::supervisor {

SubprocessRuntime::SubprocessRuntime(std::shared_ptr<Feature> feature, Duration stopTimeout)
    : feature_(std::move(feature)), startTime_(Clock::now()), stopTimeout_(stopTimeout) {}

// Builds the new Config outside the lock and only swaps the pointer under the exclusive lock;
// callers still holding the previous snapshot keep it alive through their own pointer.
void SubprocessRuntime::loadConfig() {
  env::Config e = env::GetConfig();
  auto c = std::make_shared<Config>(Config{
      .AgentUUID = std::move(e.AgentUUID),
      .ApplianceURL = std::move(e.ApplianceURL),
      .AgentKey = std::move(e.AgentKey),
      .ProxyURL = std::move(e.ProxyURL),
      .UpdatesBase = std::move(e.UpdatesBase),
      .DataDir = std::move(e.DataDir),
      .ComponentsDir = std::move(e.ComponentsDir),
      .EtcDir = std::move(e.EtcDir),
      .IPCSocket = std::move(e.IPCSocket),
      .DebugMode = e.DebugMode,
      .FeatureConfig = std::move(e.Config),
  });
  std::unique_lock lock(mu_);
  config_ = std::move(c);
}

// A shared lock, so concurrent readers do not block each other; the returned pointer stays one
// unchanging Config even if loadConfig runs again later.
std::shared_ptr<const Config> SubprocessRuntime::GetConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

Status SubprocessRuntime::initLogger() {
  std::string logDir;
  // An unset or empty VOSTREL_DATA_DIR leaves logDir empty, and Logger::New receives it as is.
  if (const std::string dataDir = env::Get("VOSTREL_DATA_DIR"); !dataDir.empty()) {
    auto native = os::ToNative(filepath::Join({dataDir, "logs"}));
    if (!native) {
      logger::SetDefault(nullptr);
      return Fail(Error::Wrap("failed to initialize file logging", native.error()));
    }
    logDir = std::move(*native);
  }
  const std::string name = feature_->Name();
  auto created = logger::Logger::New(name, logDir, env::Get("VOSTREL_DEBUG") == "true", name,
                                     kLogMaxFileSize, kLogRetentionDays);
  // The default is set before the result is checked, so a failed creation installs null instead of
  // leaving an earlier logger in place.
  logger::SetDefault(created ? *created : nullptr);
  if (!created) return Fail(created.error());
  return {};
}

void SubprocessRuntime::Log(std::string_view level, std::string_view message,
                            std::source_location loc) {
  auto l = logger::Default();
  if (!l) return;
  // Debug lines are dropped here unless the logger is in debug mode, so callers need not check; a
  // missing logger makes every call a no-op.
  if (level == "debug") {
    if (l->DebugMode()) l->Write(logger::Level::kDebug, message, loc);
  } else if (level == "warn") {
    l->Write(logger::Level::kWarn, message, loc);
  } else if (level == "error") {
    l->Write(logger::Level::kError, message, loc);
  } else {
    l->Write(logger::Level::kInfo, message, loc);
  }
}

Status SubprocessRuntime::Run() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // A logger failure is not fatal: it goes to standard error with the feature's name, and Run
  // carries on while Log calls do nothing.
  if (auto st = initLogger(); !st) {
    std::fputs(
        fmt::format("[{}] Failed to initialize logger: {}\n", feature_->Name(), st.error()).c_str(),
        stderr);
  }
  auto signals = os::SignalSubscription::Subscribe();
  if (!signals) {
    // Without the signals nothing could ever stop the feature: do not start it.
    logger::LogErrorf("Failed to subscribe to signals: {}", signals.error());
    logger::Close();
    cancel();
    return Fail(signals.error());
  }
  // Loaded after the signal subscription and before Start, so the feature can already read
  // GetConfig while it starts.
  loadConfig();

  logger::LogInfof("Starting {} {}", feature_->Name(), feature_->Version());
  if (auto st = feature_->Start(ctx); !st) {
    logger::LogErrorf("Failed to start feature: {}", st.error());
    signals->Unsubscribe();
    logger::Close();
    cancel();
    return st;
  }
  logger::LogInfof("Feature started successfully");

  // Waits under Background rather than ctx, so only a signal or a failure of the wait itself ends
  // serving; both lead to the same shutdown.
  if (auto sig = signals->Wait(Context::Background())) {
    logger::LogInfof("Received signal {}, shutting down", SignalName(*sig));
  } else {
    logger::LogErrorf("Failed to wait for signals: {}, shutting down", sig.error());
  }
  // Cancelling first ends the context given to Start before Stop is asked to run.
  cancel();
  awaitStop();

  logger::LogInfof("Shutdown complete");
  signals->Unsubscribe();
  logger::Close();
  cancel();
  return {};
}

// Example: with a 30-second timeout and a Stop that takes 45 seconds, waitCtx ends at 30 s, result
// is still empty and the timeout warning is logged; the task's later write lands in Outcome, which
// its own shared pointer keeps alive.
void SubprocessRuntime::awaitStop() {
  struct Outcome {
    std::mutex mu;
    std::optional<Status> result;
  };
  auto outcome = std::make_shared<Outcome>();
  auto [waitCtx, finished] = Context::WithTimeout(Context::Background(), stopTimeout_);
  // The task owns what it touches: it may outlive this call when abandoned.
  std::thread([feature = feature_, outcome, finished] {
    Status st = feature->Stop();
    {
      std::lock_guard lock(outcome->mu);
      outcome->result = std::move(st);
    }
    finished();
  }).detach();
  // Returns when the task calls finished or when stopTimeout_ passes, whichever comes first.
  waitCtx.Wait();

  std::optional<Status> result;
  {
    std::lock_guard lock(outcome->mu);
    result = outcome->result;
  }
  // An empty result means Stop had not returned in time. A stored failure is logged as an error,
  // and success logs nothing here.
  if (!result) {
    logger::LogWarnf("Shutdown timeout exceeded, forcing exit");
  } else if (!*result) {
    logger::LogErrorf("Error during shutdown: {}", result->error());
  }
}

}  // namespace vostrel::supervisor
