/*
 * Routes package operations to providers in the registry. Targeted calls group targets by manager
 * name through groupByManager. RunTargeted then looks up each group's provider, checks its
 * capability interface by dynamic cast and calls the operation through a member pointer, gathering
 * output and errors across groups. Whole-system calls use DefaultWith to pick the detected default
 * manager, and fail before any provider runs when there is none or it lacks the capability.
 */
#include "pkg/pkgmanager.h"

#include <utility>
#include <vector>

#include "base/text.h"
#include "log/logger.h"

namespace vostrel::pkg {
namespace {

Error Unsupported(const std::string& manager, std::string_view operation) {
  return Errorf("provider {} does not support {}", Quote(manager), operation);
}

// Runs one targeted operation over the groups; see the header.
template <typename Capability, auto Method>
PackageOutput RunTargeted(const Registry& registry, const std::map<std::string, Targets>& groups,
                          const Context& ctx, const Patterns& excludes, std::string_view operation,
                          std::string_view verb) {
  PackageOutput out;
  std::vector<Error> errors;
  // Groups run in the map's order of manager names, and a failing group never stops the later
  // ones.
  for (const auto& [manager, group] : groups) {
    auto provider = registry.Get(manager);
    if (!provider) {
      errors.push_back(Errorf("unknown package manager {}", Quote(manager)));
      continue;
    }
    // A registered provider that does not implement Capability is reported as unsupported and is
    // not called.
    auto capable = std::dynamic_pointer_cast<Capability>(provider);
    if (!capable) {
      errors.push_back(Unsupported(manager, operation));
      continue;
    }
    logger::LogInfof("[pkgmanager] {} {} package(s) via {}", verb, group.size(), manager);
    PackageOutput run = (capable.get()->*Method)(ctx, group, excludes);
    out.Stdout += run.Stdout;
    out.Stderr += run.Stderr;
    // The provider's error is prefixed with the manager name, and output from a failing group is
    // still appended.
    if (run.Err) errors.push_back(Wrapf(*run.Err, "{}", manager));
  }
  // When several groups fail, their errors are joined into one.
  if (!errors.empty()) out.Err = Error::Join(errors);
  return out;
}

// The default manager's name and its provider when that has `Capability`;
// otherwise the error that ends the whole-system operation.
template <typename Capability>
Result<std::pair<std::string, std::shared_ptr<Capability>>> DefaultWith(
    const Registry& registry, std::string_view operation) {
  // An empty name means DetectDefault found no registered, available candidate.
  std::string name = registry.DetectDefault();
  if (name.empty()) return Fail("no package manager available");
  auto capable = std::dynamic_pointer_cast<Capability>(registry.Get(name));
  if (!capable) return Fail(Unsupported(name, operation));
  return std::pair{std::move(name), std::move(capable)};
}

}  // namespace

PackageManager::PackageManager(std::shared_ptr<const Registry> registry)
    : registry(std::move(registry)) {}

std::map<std::string, Targets> PackageManager::groupByManager(const Targets& targets) const {
  // Detection runs once per call, even when every target names its manager. When detection finds
  // none, unnamed targets gather under the empty name and fail as an unknown manager, unless a
  // provider is registered under that name.
  const std::string defaultName = registry->DetectDefault();
  std::map<std::string, Targets> groups;
  for (const PackageTarget& target : targets)
    groups[target.Manager.empty() ? defaultName : target.Manager].push_back(target);
  return groups;
}

PackageOutput PackageManager::Install(const Context& ctx, const Targets& targets,
                                      const Patterns& excludes) {
  return RunTargeted<InstallCapable, &InstallCapable::Install>(
      *registry, groupByManager(targets), ctx, excludes, "Install", "installing");
}

PackageOutput PackageManager::Upgrade(const Context& ctx, const Targets& targets,
                                      const Patterns& excludes) {
  return RunTargeted<UpgradeCapable, &UpgradeCapable::Upgrade>(
      *registry, groupByManager(targets), ctx, excludes, "Upgrade", "upgrading");
}

PackageOutput PackageManager::FullUpgrade(const Context& ctx, const Patterns& excludes) {
  auto provider = DefaultWith<FullUpgradeCapable>(*registry, "FullUpgrade");
  // No provider ran, so both outputs are empty.
  if (!provider) return {"", "", provider.error()};
  logger::LogInfof("[pkgmanager] full upgrade via {} (excludes: {})", provider->first,
                   List(excludes));
  return provider->second->FullUpgrade(ctx, excludes);
}

PackageOutput PackageManager::SecurityUpgrade(const Context& ctx, const Patterns& excludes) {
  auto provider = DefaultWith<SecurityUpgradeCapable>(*registry, "SecurityUpgrade");
  if (!provider) return {"", "", provider.error()};
  logger::LogInfof("[pkgmanager] security upgrade via {} (excludes: {})", provider->first,
                   List(excludes));
  return provider->second->SecurityUpgrade(ctx, excludes);
}

PackageOutput PackageManager::RefreshCache(const Context& ctx) {
  auto provider = DefaultWith<CacheRefreshable>(*registry, "RefreshCache");
  if (!provider) return {"", "", provider.error()};
  logger::LogInfof("[pkgmanager] refreshing cache via {}", provider->first);
  return provider->second->RefreshCache(ctx);
}

}  // namespace vostrel::pkg
