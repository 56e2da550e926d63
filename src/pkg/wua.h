// The Windows Update provider, registered as "wua": the default manager on
// Windows, so every package target without a manager ends here. It offers
// Install, Upgrade, FullUpgrade and SecurityUpgrade.
//
// Not built yet: each of the four operations fails at once with
// "wua provider: <Operation> not implemented yet" and runs nothing.
//
// Thread-safety: holds no state between calls; operations may run
// concurrently.
#pragma once

#include <memory>

#include "pkg/providers.h"

namespace vostrel::pkg::wua {

class Provider : public PackageProvider,
                 public InstallCapable,
                 public UpgradeCapable,
                 public FullUpgradeCapable,
                 public SecurityUpgradeCapable {
 public:
  explicit Provider(std::shared_ptr<platform::CommandExecutor> exec) : exec(std::move(exec)) {}

  bool IsAvailable() override { return true; }
  std::string Name() const override { return "wua"; }

  PackageOutput Install(const Context& ctx, const Targets& targets,
                        const Patterns& excludes) override;
  PackageOutput Upgrade(const Context& ctx, const Targets& targets,
                        const Patterns& excludes) override;
  PackageOutput FullUpgrade(const Context& ctx, const Patterns& excludes) override;
  PackageOutput SecurityUpgrade(const Context& ctx, const Patterns& excludes) override;

 private:
  // Runs the provider's scripts once the operations are built.
  [[maybe_unused]] std::shared_ptr<platform::CommandExecutor> exec;
};

}  // namespace vostrel::pkg::wua
