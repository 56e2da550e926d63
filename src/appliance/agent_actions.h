// The four calls through which the worker reads this machine's action queue
// on the appliance and reports on each action: list the pending actions,
// claim one, report its success, report its failure. Client (client.h) is the
// HTTPS implementation; the executor depends only on this interface.
//
// Errors are returned as values. Implementations are safe for concurrent use
// and block their caller until the call ends or `ctx` ends.
#pragma once

#include <string>
#include <vector>

#include "appliance/models.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vostrel::appliance {

class AgentActionsAPI {
 public:
  virtual ~AgentActionsAPI() = default;

  // The machine's pending actions in the order to run them; empty is normal.
  virtual Result<std::vector<models::AgentActionTask>> GetPendingAgentActions(
      const Context& ctx, const std::string& machineUUID) = 0;
  // Claims the action; an error means it must not run.
  virtual Status PickupAgentAction(const Context& ctx, const std::string& machineUUID,
                                   const std::string& actionUUID) = 0;
  // `outputData` is sent only when it is an object with at least one member.
  virtual Status CompleteAgentAction(const Context& ctx, const std::string& machineUUID,
                                     const std::string& actionUUID, const std::string& stdoutText,
                                     const std::string& stderrText, int exitCode,
                                     const Json& outputData) = 0;
  virtual Status FailAgentAction(const Context& ctx, const std::string& machineUUID,
                                 const std::string& actionUUID, const std::string& errorMessage,
                                 const std::string& stdoutText, const std::string& stderrText,
                                 int exitCode, const Json& outputData) = 0;
};

}  // namespace vostrel::appliance
