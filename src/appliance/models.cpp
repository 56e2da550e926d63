/*
 * Builds an AgentActionTask from one listing element, taking each field only when its JSON type
 * fits and leaving the default otherwise.
 */
#include "appliance/models.h"

#include <cmath>
#include <limits>

namespace vostrel::models {

AgentActionTask AgentActionTask::FromJson(const Json& j) {
  AgentActionTask t;
  // A non-object, including null, yields an all-default task.
  if (!j.is_object()) return t;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  t.ActionUUID = text("action_uuid");
  t.ActionType = text("action_type");
  t.ActionName = text("action_name");
  // A configuration that is not an object keeps the default empty object.
  if (auto it = j.find("configuration"); it != j.end() && it->is_object()) t.Configuration = *it;
  if (auto it = j.find("timeout"); it != j.end() && it->is_number()) {
    if (it->is_number_float()) {
      double v = it->get<double>();
      constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
      // Fractions truncate toward zero, so 2.9 gives 2. NaN, infinities and magnitudes of 2^63 or
      // more give 0.
      t.Timeout = std::isfinite(v) && std::fabs(v) < kMax ? static_cast<std::int64_t>(v) : 0;
    } else if (it->is_number_unsigned() &&
               it->get<std::uint64_t>() >
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      // An unsigned value above the int64 maximum clamps to that maximum, whereas a float out of
      // range becomes 0.
      t.Timeout = std::numeric_limits<std::int64_t>::max();
    } else {
      t.Timeout = it->get<std::int64_t>();
    }
  }
  return t;
}

}  // namespace vostrel::models
