#include "actions/dispatch.h"

#include <utility>

#include "actions/file_actions.h"

namespace vostrel::actions {

DispatchTable DefaultDispatchTable(const FamilyDeps& deps) {
  // One line per family. A family whose handler is not wired in yet keeps an
  // empty entry and answers like an unknown type until it is. The user family
  // takes task.ActionUUID besides the configuration.
  DispatchTable table;
  table["log"] = nullptr;
  table["file"] = [platform = deps.platform](const Context& ctx,
                                             const models::AgentActionTask& task) {
    return executeFileAction(*platform, ctx, task.Configuration);
  };
  table["user"] = nullptr;
  table["cron"] = nullptr;
  table["disk"] = nullptr;
  table["docker"] = nullptr;
  table["search"] = nullptr;
  table["system"] = nullptr;
  table["network"] = nullptr;
  table["service"] = nullptr;
  table["package"] = nullptr;
  table["process"] = nullptr;
  table["firewall"] = nullptr;
  table["settings"] = nullptr;
  table["component"] = nullptr;
  table["installer"] = nullptr;
  table["certificate"] = nullptr;
  table["service_check"] = nullptr;
  return table;
}

TaskHandler ByConfig(ActionHandler handler) {
  return [handler = std::move(handler)](const Context& ctx, const models::AgentActionTask& task) {
    return handler(ctx, task.Configuration);
  };
}

ExecutionResult dispatch(const DispatchTable& table, const Context& ctx,
                         const models::AgentActionTask& task) {
  auto it = table.find(task.ActionType);
  if (it == table.end() || !it->second) {
    return ExecutionResult::Failure(Errorf("unknown action type: {}", task.ActionType));
  }
  return it->second(ctx, task);
}

}  // namespace vostrel::actions
