// Records exchanged with the appliance.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace vostrel::models {

// One pending action as the appliance sends it. Missing keys leave a field
// empty or zero; unknown keys are ignored; a value of the wrong type leaves the
// field empty as well.
struct AgentActionTask {
  std::string ActionUUID;               // "action_uuid"
  std::string ActionType;               // "action_type"
  std::string ActionName;               // "action_name"
  Json Configuration = Json::object();  // "configuration": always an object
  std::int64_t Timeout = 0;             // "timeout", seconds

  static AgentActionTask FromJson(const Json& j);
};

}  // namespace vostrel::models
