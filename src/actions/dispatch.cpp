#include "actions/dispatch.h"

#include <utility>

namespace vostrel::actions {

DispatchTable DefaultDispatchTable([[maybe_unused]] const FamilyDeps& deps) {
  // One line per family. A family whose handler is not wired in yet keeps an
  // empty entry and answers like an unknown type until it is.
  return {
      {"log", {}},       {"file", {}},        {"user", {}},  // takes task.ActionUUID besides the
                                                             // configuration
      {"cron", {}},      {"disk", {}},        {"docker", {}},        {"search", {}},
      {"system", {}},    {"network", {}},     {"service", {}},       {"package", {}},
      {"process", {}},   {"firewall", {}},    {"settings", {}},      {"component", {}},
      {"installer", {}}, {"certificate", {}}, {"service_check", {}},
  };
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
