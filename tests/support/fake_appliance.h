// An in-process appliance for executor tests and benchmarks: serves a fixed
// list of pending actions and records every pickup and report.
//
//   auto fake = std::make_shared<FakeAppliance>();
//   fake->SetPending({task});
//   actions::Executor executor(nullptr, fake, "", nullptr);
//   executor.ExecuteActions(ctx, "machine-1");
//   fake->Reports();
//
// Like the real client, a call made under a context that has ended fails
// with the context's error. Thread-safety: every operation may be called from
// any thread.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "appliance/agent_actions.h"

namespace vostrel::testing {

class FakeAppliance : public appliance::AgentActionsAPI {
 public:
  struct Report {
    bool completed = false;  // CompleteAgentAction, else FailAgentAction
    std::string machineUUID;
    std::string actionUUID;
    std::string errorMessage;
    std::string stdoutText;
    std::string stderrText;
    int exitCode = 0;
    Json outputData;
  };

  void SetPending(std::vector<models::AgentActionTask> pending);
  void FailPending(Error err);
  // Pickups of this action fail with `err`.
  void RefusePickup(const std::string& actionUUID, Error err);
  // Stop recording (benchmarks): calls are still answered.
  void SetRecording(bool on);

  std::vector<std::string> Pickups() const;
  std::vector<Report> Reports() const;

  Result<std::vector<models::AgentActionTask>> GetPendingAgentActions(
      const Context& ctx, const std::string& machineUUID) override;
  Status PickupAgentAction(const Context& ctx, const std::string& machineUUID,
                           const std::string& actionUUID) override;
  Status CompleteAgentAction(const Context& ctx, const std::string& machineUUID,
                             const std::string& actionUUID, const std::string& stdoutText,
                             const std::string& stderrText, int exitCode,
                             const Json& outputData) override;
  Status FailAgentAction(const Context& ctx, const std::string& machineUUID,
                         const std::string& actionUUID, const std::string& errorMessage,
                         const std::string& stdoutText, const std::string& stderrText, int exitCode,
                         const Json& outputData) override;

 private:
  Status record(const Context& ctx, Report report);

  mutable std::mutex mu_;
  std::vector<models::AgentActionTask> pending_;
  std::optional<Error> pendingError_;
  std::vector<std::pair<std::string, Error>> refused_;
  bool recording_ = true;
  std::vector<std::string> pickups_;
  std::vector<Report> reports_;
};

}  // namespace vostrel::testing
