// The feature this program hosts: runs the actions queued for this machine.
//
// Not built yet: Start fails with "actions feature not built yet", so the
// program reports the error and exits with code 1 instead of pretending to
// serve.
#pragma once

#include <memory>
#include <string>

#include "app/actions_config.h"
#include "runtime/supervisor.h"

namespace vostrel::app {

class ActionsFeature : public supervisor::Feature {
 public:
  explicit ActionsFeature(ActionsConfig config) : config_(std::move(config)) {}

  std::string Name() const override;
  Status Start(const Context& ctx) override;
  Status Stop() override;
  std::string Version() const override;

 private:
  ActionsConfig config_;
};

std::shared_ptr<ActionsFeature> NewActionsFeature(ActionsConfig config);

}  // namespace vostrel::app
