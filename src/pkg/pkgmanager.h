// The package manager: the package action's one entry into the providers.
// Targeted operations (Install, Upgrade) route each target to the provider
// its Manager names, or to the registry's default manager when it names
// none; every group runs even when another fails, outputs are concatenated
// and the groups' errors are joined one per line. Whole-system operations
// (FullUpgrade, SecurityUpgrade, RefreshCache) go to the default manager.
//
// Errors: "unknown package manager %q", "provider %q does not support
// <Operation>", "%s: %w" (manager name, the provider's error), "no package
// manager available".
//
// Thread-safety: holds no state of its own beyond the read-only registry;
// calls may run concurrently (providers serialise themselves across the
// machine through the package lock). Calls block while providers run.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pkg/providers.h"

namespace vostrel::pkg {

class PackageManager {
 public:
  explicit PackageManager(std::shared_ptr<const Registry> registry);

  PackageOutput Install(const Context& ctx, const Targets& targets, const Patterns& excludes);
  PackageOutput Upgrade(const Context& ctx, const Targets& targets, const Patterns& excludes);
  PackageOutput FullUpgrade(const Context& ctx, const Patterns& excludes);
  PackageOutput SecurityUpgrade(const Context& ctx, const Patterns& excludes);
  PackageOutput RefreshCache(const Context& ctx);

  // The targets by manager name, a target without one under the default
  // name; input order is kept within each group and targets are unchanged.
  std::map<std::string, Targets> groupByManager(const Targets& targets) const;

 private:
  std::shared_ptr<const Registry> registry;
};

}  // namespace vostrel::pkg
