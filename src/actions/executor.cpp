/*
 * Runs each claimed action on a detached thread and waits on a shared Outcome for either its
 * result or the end of its time-limited context, whichever comes first. ExecuteActions holds the
 * executor lock for the whole batch and fetches the pending list. For each task it calls
 * executeOne, which claims the task, runs it through runAction, invalidates caches and reports
 * through report under a separate 30 s context. Handlers come from an immutable table snapshot
 * that is swapped atomically: SetHandler copies and replaces it, and each action thread keeps the
 * snapshot it loaded. runGuarded, on the action thread, turns thrown exceptions into failures.
 */
#include "actions/executor.h"

#include <condition_variable>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "actions/helpers.h"
#include "base/text.h"
#include "log/logger.h"
#include "telemetry/sentry.h"

namespace vostrel::actions {
namespace {

namespace sentry = telemetry::sentry;
using models::AgentActionTask;

constexpr int kTimedOutExitCode = 124;

// Where the batch thread and an action's task meet. Whichever of the result
// and the end of the action's context arrives first decides the outcome; the
// other is ignored, so an abandoned task's late result never blocks it.
struct Outcome {
  enum class First { kNone, kResult, kEnded };

  std::mutex mu;
  std::condition_variable cv;
  First first = First::kNone;
  std::optional<ExecutionResult> result;

  // The first call wins. Later calls return without touching `result`, so a result arriving after
  // kEnded is dropped and a second kEnded does nothing; `r` is only set for kResult.
  void Arrive(First what, std::optional<ExecutionResult> r = std::nullopt) {
    {
      std::lock_guard lock(mu);
      if (first != First::kNone) return;
      first = what;
      result = std::move(r);
    }
    // After unlocking, so that the woken batch thread does not wait for the
    // lock again; every caller holds a reference that keeps `cv` alive.
    cv.notify_all();
  }
};

// Turns a captured exception into text: the what() of a std::exception, otherwise a fixed
// placeholder, because a thrown value of another type has no message.
std::string faultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Handlers report failures in their result; anything thrown is a fault,
// caught here so that it becomes the action's failure instead of the end of
// the process.
ExecutionResult runGuarded(const DispatchTable& table, const Context& ctx,
                           const AgentActionTask& task) {
  try {
    return actions::dispatch(table, ctx, task);
  } catch (...) {
    std::exception_ptr fault = std::current_exception();
    std::string text = faultText(fault);
    sentry::CaptureRecover(fault);
    logger::LogErrorf("[actions] Panic executing action {}: {}", task.ActionUUID, text);
    // The "panic:" prefix marks a caught throw in the reported error, apart from failures a
    // handler returns itself.
    return ExecutionResult::Failure(Errorf("panic: {}", text));
  }
}

// The error message and Stderr carry the same text, built from FormatDuration of the limit, with
// exit code 124.
ExecutionResult timedOut(Duration limit) {
  std::string text = fmt::format("action timed out after {}", FormatDuration(limit));
  ExecutionResult r = ExecutionResult::Failure(Error(text), kTimedOutExitCode);
  r.Stderr = std::move(text);
  return r;
}

}  // namespace

Duration actionTimeLimit(std::int64_t seconds) {
  // Examples: 0 or -5 give the 300 s default, 90 gives 90 s, and 7200 is capped to 3600 s. The cap
  // is checked in whole seconds before converting, so a huge input never reaches the conversion to
  // Duration.
  if (seconds <= 0) return kDefaultActionTimeLimit;
  if (seconds > std::chrono::duration_cast<std::chrono::seconds>(kMaxActionTimeLimit).count()) {
    return kMaxActionTimeLimit;
  }
  return std::chrono::seconds(seconds);
}

// The table is built from the members, not the parameters, because the parameters have already
// been moved from. This relies on handlers being declared after platform, stateRoot and
// pkgManager.
Executor::Executor(std::shared_ptr<platform::Platform> platform,
                   std::shared_ptr<appliance::AgentActionsAPI> apiClient, std::string stateRoot,
                   std::shared_ptr<pkg::PackageManager> pkgManager)
    : platform(std::move(platform)),
      apiClient(std::move(apiClient)),
      stateRoot(std::move(stateRoot)),
      pkgManager(std::move(pkgManager)),
      handlers(std::make_shared<const DispatchTable>(
          DefaultDispatchTable({.platform = this->platform,
                                .pkgManager = this->pkgManager,
                                .stateRoot = this->stateRoot}))) {}

Status Executor::ExecuteActions(const Context& ctx, const std::string& machineUUID) {
  // Held until the batch ends, which serializes concurrent batches and makes SetHandler wait for a
  // running one.
  std::lock_guard lock(mu);
  if (!apiClient) {
    return Fail(
        Error("appliance client not configured: VOSTREL_APPLIANCE_URL and VOSTREL_AGENT_KEY are "
              "required"));
  }
  auto pending = apiClient->GetPendingAgentActions(ctx, machineUUID);
  if (!pending) return Fail(Error::Wrap("failed to get pending actions", pending.error()));
  if (pending->empty()) return {};

  logger::LogInfof("[actions] {} pending action(s) to execute", pending->size());
  for (const AgentActionTask& task : *pending) {
    // Cancellation is only checked between actions; an action already running is ended through its
    // own derived context instead.
    if (std::optional<Error> err = ctx.Err()) {
      logger::LogWarnf("[actions] Context cancelled, stopping action execution");
      return Fail(std::move(*err));
    }
    executeOne(ctx, machineUUID, task);
  }
  return {};
}

void Executor::executeOne(const Context& ctx, const std::string& machineUUID,
                          const AgentActionTask& task) {
  logger::LogInfof("[actions] Picking up action {} (type={}, name={})", task.ActionUUID,
                   task.ActionType, task.ActionName);
  // A task that cannot be claimed is logged and skipped: it is neither run nor reported, and the
  // batch goes on with the next task.
  if (Status picked = apiClient->PickupAgentAction(ctx, machineUUID, task.ActionUUID); !picked) {
    logger::LogWarnf("[actions] Failed to pickup action {}: {}", task.ActionUUID, picked.error());
    return;
  }
  ++runningCount;

  Duration limit = actionTimeLimit(task.Timeout);
  // actionCtx derives from the batch context, so cancelling the batch also ends the running
  // action, which is then reported as timed out.
  auto [actionCtx, cancelAction] = Context::WithTimeout(ctx, limit);
  ExecutionResult result = runAction(actionCtx, task, limit);

  invalidateCachesForAction(task, result);

  // The report gets a fresh 30 s budget from the batch context rather than from actionCtx, so an
  // action that used up its time limit can still be reported.
  auto [reportCtx, cancelReport] = Context::WithTimeout(ctx, kReportTimeout);
  report(reportCtx, machineUUID, task, result);
  cancelReport();
  cancelAction();
  --runningCount;
}

ExecutionResult Executor::runAction(const Context& actionCtx, const AgentActionTask& task,
                                    Duration limit) const {
  // Shared by this call, the OnDone callback and the detached thread, so whichever of them
  // outlives runAction still finds it alive.
  auto outcome = std::make_shared<Outcome>();
  CallbackRegistration onEnd =
      actionCtx.OnDone([outcome] { outcome->Arrive(Outcome::First::kEnded); });
  try {
    // The thread copies the table snapshot, the context and the task, so it needs nothing from
    // this frame or from the executor after runAction returns.
    std::thread([table = handlers.load(), actionCtx, task, outcome] {
      outcome->Arrive(Outcome::First::kResult, runGuarded(*table, actionCtx, task));
    }).detach();
  } catch (const std::system_error& e) {
    return ExecutionResult::Failure(Errorf("failed to start action: {}", e.what()));
  }

  std::unique_lock lock(outcome->mu);
  // The predicate covers spurious wake-ups and an outcome that was decided before the wait began.
  outcome->cv.wait(lock, [&] { return outcome->first != Outcome::First::kNone; });
  // Once `first` is set, Arrive no longer writes `result`, so it can be moved out even while an
  // abandoned thread is still running.
  if (outcome->first == Outcome::First::kResult) return std::move(*outcome->result);
  return timedOut(limit);
}

void Executor::report(const Context& ctx, const std::string& machineUUID,
                      const AgentActionTask& task, const ExecutionResult& result) {
  const std::string& id = task.ActionUUID;
  if (result.Success) {
    logger::LogInfof("[actions] Action {} completed successfully", id);
    Status sent = apiClient->CompleteAgentAction(ctx, machineUUID, id, result.Stdout, result.Stderr,
                                                 result.ExitCode, result.OutputData);
    // Reporting errors are only logged; the action is not reported again.
    if (!sent) {
      logger::LogWarnf("[actions] Failed to report completion for action {}: {}", id, sent.error());
    }
    return;
  }
  // A failed result that carries no Error is reported with an empty message.
  std::string message = result.Error ? result.Error->Text() : std::string();
  logger::LogWarnf("[actions] Action {} failed: {}", id, message);
  Status sent = apiClient->FailAgentAction(ctx, machineUUID, id, message, result.Stdout,
                                           result.Stderr, result.ExitCode, result.OutputData);
  if (!sent) {
    logger::LogWarnf("[actions] Failed to report failure for action {}: {}", id, sent.error());
  }
}

ExecutionResult Executor::dispatch(const Context& ctx, const AgentActionTask& task) const {
  return actions::dispatch(*handlers.load(), ctx, task);
}

void Executor::SetHandler(const std::string& actionType, TaskHandler handler) {
  std::lock_guard lock(mu);
  // Copy-on-write: the current table is copied, changed and stored whole, so action threads
  // holding the old snapshot never see it change.
  auto table = std::make_shared<DispatchTable>(*handlers.load());
  (*table)[actionType] = std::move(handler);
  handlers.store(std::move(table));
}

platform::CommandOutput Executor::diagExec(const Context& ctx, Duration limit,
                                           const std::string& name,
                                           const std::vector<std::string>& args) const {
  return actions::diagExec(*platform, ctx, limit, name, args);
}

}  // namespace vostrel::actions
