#include "app/actions_feature.h"

#include "app/build_info.h"

namespace vostrel::app {

std::string ActionsFeature::Name() const {
  return std::string(kFeatureName);
}

std::string ActionsFeature::Version() const {
  return std::string(kFeatureVersion);
}

Status ActionsFeature::Start(const Context&) {
  return Fail("actions feature not built yet");
}

Status ActionsFeature::Stop() {
  return {};
}

std::shared_ptr<ActionsFeature> NewActionsFeature(ActionsConfig config) {
  return std::make_shared<ActionsFeature>(std::move(config));
}

}  // namespace vostrel::app
