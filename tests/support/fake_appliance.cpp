/*
 * Implements the agent-actions API in memory. Setters choose what GetPendingAgentActions returns
 * and which pickups fail, while pickups and completion or failure reports are appended to lists
 * the test reads back. Every API call first fails with its context's error if the context has
 * ended, before any state is touched. One mutex guards all state.
 */
#include "support/fake_appliance.h"

#include <utility>

namespace vostrel::testing {

void FakeAppliance::SetPending(std::vector<models::AgentActionTask> pending) {
  std::lock_guard lock(mu_);
  pending_ = std::move(pending);
}

void FakeAppliance::FailPending(Error err) {
  std::lock_guard lock(mu_);
  pendingError_ = std::move(err);
}

void FakeAppliance::RefusePickup(const std::string& actionUUID, Error err) {
  std::lock_guard lock(mu_);
  refused_.emplace_back(actionUUID, std::move(err));
}

void FakeAppliance::SetRecording(bool on) {
  std::lock_guard lock(mu_);
  recording_ = on;
}

std::vector<std::string> FakeAppliance::Pickups() const {
  std::lock_guard lock(mu_);
  return pickups_;
}

std::vector<FakeAppliance::Report> FakeAppliance::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

Result<std::vector<models::AgentActionTask>> FakeAppliance::GetPendingAgentActions(
    const Context& ctx, const std::string&) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::lock_guard lock(mu_);
  // A set error takes precedence over the pending list, and nothing here clears it; the machine
  // UUID is ignored.
  if (pendingError_) return Fail(*pendingError_);
  return pending_;
}

Status FakeAppliance::PickupAgentAction(const Context& ctx, const std::string&,
                                        const std::string& actionUUID) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::lock_guard lock(mu_);
  // Refusals are checked in the order they were added, so the first entry for an id decides the
  // error, and a refused pickup is never recorded.
  for (const auto& [id, err] : refused_) {
    if (id == actionUUID) return Fail(err);
  }
  // With recording off the call still succeeds but leaves no trace, and the same holds for reports
  // in record.
  if (recording_) pickups_.push_back(actionUUID);
  return {};
}

Status FakeAppliance::CompleteAgentAction(const Context& ctx, const std::string& machineUUID,
                                          const std::string& actionUUID,
                                          const std::string& stdoutText,
                                          const std::string& stderrText, int exitCode,
                                          const Json& outputData) {
  // Both report kinds go through record and differ only in completed and the error message, which
  // is empty for completions.
  return record(ctx, {.completed = true,
                      .machineUUID = machineUUID,
                      .actionUUID = actionUUID,
                      .errorMessage = "",
                      .stdoutText = stdoutText,
                      .stderrText = stderrText,
                      .exitCode = exitCode,
                      .outputData = outputData});
}

Status FakeAppliance::FailAgentAction(const Context& ctx, const std::string& machineUUID,
                                      const std::string& actionUUID,
                                      const std::string& errorMessage,
                                      const std::string& stdoutText, const std::string& stderrText,
                                      int exitCode, const Json& outputData) {
  return record(ctx, {.completed = false,
                      .machineUUID = machineUUID,
                      .actionUUID = actionUUID,
                      .errorMessage = errorMessage,
                      .stdoutText = stdoutText,
                      .stderrText = stderrText,
                      .exitCode = exitCode,
                      .outputData = outputData});
}

Status FakeAppliance::record(const Context& ctx, Report report) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::lock_guard lock(mu_);
  // Reports are kept in call order, whichever action they concern.
  if (recording_) reports_.push_back(std::move(report));
  return {};
}

}  // namespace vostrel::testing
