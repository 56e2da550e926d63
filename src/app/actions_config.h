// The actions feature's own settings, read from the feature-configuration
// document over these defaults.
#pragma once

#include <string>

namespace vostrel::app {

struct ActionsConfig {
  std::string DataPath;  // JSON key "data_path"
};

// DataPath = the platform data directory (paths::DataDir()).
ActionsConfig DefaultActionsConfig();

}  // namespace vostrel::app
