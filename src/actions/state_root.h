// Where the provisioning state lives under the actions' data path.
#pragma once

#include <string>
#include <string_view>

namespace vostrel::actions {

// `dataPath` without surrounding white space, joined with "state" in the
// path's own form; empty when the trimmed data path is empty.
std::string actionProvisioningStateRoot(std::string_view dataPath);

}  // namespace vostrel::actions
