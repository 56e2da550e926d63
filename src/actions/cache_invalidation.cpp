#include "actions/executor.h"

namespace vostrel::actions {

// The action-to-caches table and its clearing belong to the inventory cache owners.
void Executor::invalidateCachesForAction(const models::AgentActionTask&, const ExecutionResult&) {}

}  // namespace vostrel::actions
