// The process frame: a SubprocessRuntime hosts one Feature. Run opens the
// log, subscribes to the interrupt and termination signals, loads the
// configuration, starts the feature and serves until a signal arrives; then
// it cancels the feature's context and gives Stop a bounded time (30 s by
// default) before abandoning it.
//
// Thread-safety: Run is called once, from the main thread. GetConfig and Log
// may be called from any thread at any time. The runtime shares ownership of
// the feature with a stop task it may abandon.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::supervisor {

// The hosted feature.
class Feature {
 public:
  virtual ~Feature() = default;
  virtual std::string Name() const = 0;
  // May block (until the feature is ready to serve); `ctx` ends at shutdown.
  virtual Status Start(const Context& ctx) = 0;
  // Runs on a task of its own; may be abandoned when it takes too long.
  virtual Status Stop() = 0;
  virtual std::string Version() const = 0;
};

// A field-by-field copy of env::Config.
struct Config {
  std::string AgentUUID;
  std::string ApplianceURL;
  std::string AgentKey;  // secret: never logged
  std::string ProxyURL;
  std::string UpdatesBase;
  std::string DataDir;
  std::string ComponentsDir;
  std::string EtcDir;
  std::string IPCSocket;
  bool DebugMode = false;
  std::string FeatureConfig;  // raw JSON; empty when absent
};

inline constexpr Duration kDefaultStopTimeout = std::chrono::seconds(30);
inline constexpr std::int64_t kLogMaxFileSize = 52428800;
inline constexpr int kLogRetentionDays = 7;

class SubprocessRuntime {
 public:
  // `stopTimeout`: how long Stop may run after a signal before it is
  // abandoned.
  explicit SubprocessRuntime(std::shared_ptr<Feature> feature,
                             Duration stopTimeout = kDefaultStopTimeout);
  SubprocessRuntime(const SubprocessRuntime&) = delete;
  SubprocessRuntime& operator=(const SubprocessRuntime&) = delete;

  // Serves until a signal and returns none, or returns the error of a
  // feature that failed to start.
  Status Run();

  // Logs through the process-wide logger: "info", "warn", "error" at their
  // levels, "debug" only in debug mode, any other text at INFO.
  void Log(std::string_view level, std::string_view message,
           std::source_location loc = std::source_location::current());

  // The stored configuration; null before loadConfig.
  std::shared_ptr<const Config> GetConfig() const;

  TimePoint StartTime() const { return startTime_; }

  // Steps of Run, callable on their own.
  // Reads the environment into a new stored Config.
  void loadConfig();
  // Creates the process-wide logger: logs under VOSTREL_DATA_DIR\logs (none
  // when unset), debug mode when VOSTREL_DEBUG is exactly "true". On failure
  // the process-wide logger is absent and the error is returned.
  Status initLogger();

 private:
  // Runs Stop on a task of its own and waits for it at most stopTimeout_.
  void awaitStop();

  const std::shared_ptr<Feature> feature_;
  const TimePoint startTime_;
  const Duration stopTimeout_;
  std::shared_ptr<const Config> config_;
  mutable std::shared_mutex mu_;  // guards config_
};

}  // namespace vostrel::supervisor
