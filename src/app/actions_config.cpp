/*
 * Default actions settings: the data path is the platform data directory.
 */
#include "app/actions_config.h"

#include "config/paths.h"

namespace vostrel::app {

ActionsConfig DefaultActionsConfig() {
  return ActionsConfig{.DataPath = paths::DataDir()};
}

}  // namespace vostrel::app
