// Runs batches of agent actions: lists the machine's pending actions on the
// appliance, claims each in turn, runs it through the dispatch table under a
// time limit, clears the inventory caches it made stale and reports the
// outcome. Failures of single actions are reported to the appliance and
// logged; they never fail the batch.
//
// Each action runs on a task of its own. An action that outlives its time
// limit (or a cancelled batch) is reported as timed out and abandoned: its
// task keeps running detached, holding shared ownership of everything it
// touches, and its late result is dropped. A handler that throws is caught on
// its task and reported as a "panic: %v" failure.
//
// Thread-safety: ExecuteActions may be called from any thread; concurrent
// batches wait for each other on the executor's lock. ExecuteActions blocks
// until every action of the batch has been reported (or abandoned).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "actions/dispatch.h"
#include "actions/result.h"
#include "appliance/agent_actions.h"
#include "appliance/models.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/command.h"

namespace vostrel::actions {

inline constexpr Duration kDefaultActionTimeLimit = std::chrono::seconds(300);
inline constexpr Duration kMaxActionTimeLimit = std::chrono::seconds(3600);
inline constexpr Duration kReportTimeout = std::chrono::seconds(30);

// The time limit of an action whose "timeout" is `seconds`: 300 s when zero
// or negative, at most 3,600 s.
Duration actionTimeLimit(std::int64_t seconds);

class Executor {
 public:
  // `apiClient` may be absent (no appliance configured): every batch then
  // fails at once without a request. `platform` and `pkgManager` are handed
  // to the families.
  Executor(std::shared_ptr<platform::Platform> platform,
           std::shared_ptr<appliance::AgentActionsAPI> apiClient, std::string stateRoot,
           std::shared_ptr<pkg::PackageManager> pkgManager);

  // Runs one batch for the machine. Errors: "failed to get pending actions:
  // %w", the context's own error when it ended between actions, or the
  // missing-client error.
  Status ExecuteActions(const Context& ctx, const std::string& machineUUID);

  // The result of the handler for the task's type (see dispatch.h).
  ExecutionResult dispatch(const Context& ctx, const models::AgentActionTask& task) const;

  // Replaces the handler of one action type; takes effect for the next
  // action started. Waits for a running batch to end.
  void SetHandler(const std::string& actionType, TaskHandler handler);

  // A diagnostic command through this executor's platform (helpers.h).
  platform::CommandOutput diagExec(const Context& ctx, Duration limit, const std::string& name,
                                   const std::vector<std::string>& args) const;

 private:
  void executeOne(const Context& ctx, const std::string& machineUUID,
                  const models::AgentActionTask& task);
  // Runs the task on its own thread under `actionCtx`; the handler's result,
  // or the time-out result when the context ends first.
  ExecutionResult runAction(const Context& actionCtx, const models::AgentActionTask& task,
                            Duration limit) const;
  void report(const Context& ctx, const std::string& machineUUID,
              const models::AgentActionTask& task, const ExecutionResult& result);
  // Deletes the inventory caches a successful action made stale
  // (cache_invalidation.cpp).
  void invalidateCachesForAction(const models::AgentActionTask& task,
                                 const ExecutionResult& result);

  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<appliance::AgentActionsAPI> apiClient;
  std::string stateRoot;
  std::shared_ptr<pkg::PackageManager> pkgManager;
  std::mutex mu;         // held for a whole batch
  int runningCount = 0;  // actions between pickup and the end of reporting; guarded by mu
  // Replaced whole (under mu); each action's task keeps the table it started with.
  std::atomic<std::shared_ptr<const DispatchTable>> handlers;
};

}  // namespace vostrel::actions
