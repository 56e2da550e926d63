/*
 * Derives the provisioning state directory by joining the trimmed data path with "state"; a blank
 * data path gives an empty result, not a relative "state".
 */
#include "actions/state_root.h"

#include "base/filepath.h"
#include "base/strings.h"

namespace vostrel::actions {

std::string actionProvisioningStateRoot(std::string_view dataPath) {
  const std::string_view trimmed = TrimSpace(dataPath);
  if (trimmed.empty()) return {};
  return filepath::Join({trimmed, "state"});
}

}  // namespace vostrel::actions
