// The dispatch table: one entry per action type, exact (case-sensitive)
// names. A handler gets the action's context, whose deadline is the action's
// time limit, and the whole task, so that a family that needs more than the
// configuration (the user family also takes the action UUID) can have it.
//
// Handlers and what they capture must stay valid on their own: the executor
// may abandon a handler at its time limit while it still runs, so a handler
// holds its dependencies by shared ownership, never by reference.
//
// Thread-safety: a table is not modified while handlers from it run; the
// executor replaces its table whole (executor.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "actions/result.h"
#include "appliance/models.h"
#include "base/context.h"

namespace vostrel::platform {
class Platform;
}
namespace vostrel::pkg {
class PackageManager;
}

namespace vostrel::actions {

using TaskHandler =
    std::function<ExecutionResult(const Context& ctx, const models::AgentActionTask& task)>;

// Action type -> handler. An entry without a handler answers as an unknown
// type does.
using DispatchTable = std::map<std::string, TaskHandler, std::less<>>;

// What the families are built over.
struct FamilyDeps {
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<pkg::PackageManager> pkgManager;
  std::string stateRoot;  // provisioning state; empty when there is no data path
};

// The eighteen action types and their families.
DispatchTable DefaultDispatchTable(const FamilyDeps& deps);

// A family handler of the common form (context, configuration) as a table
// entry.
TaskHandler ByConfig(ActionHandler handler);

// The result of the handler for task.ActionType, or {Success false,
// ExitCode 1, Error "unknown action type: %s"} when the table has none.
ExecutionResult dispatch(const DispatchTable& table, const Context& ctx,
                         const models::AgentActionTask& task);

}  // namespace vostrel::actions
