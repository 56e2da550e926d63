/*
 * Builds the provider registry. RegisterProviders adds the wua provider, a winget provider checked
 * through `where winget`, and name-only providers that are always available but offer no
 * operation. Registry keys providers by Name() in an ordered map, and DetectDefault walks a fixed
 * candidate list, asking each registered candidate whether it is available.
 */
#include "pkg/providers.h"

#include <array>
#include <string_view>

#include "pkg/wua.h"

namespace vostrel::pkg {
namespace {

// The package sources this program knows by name only: always available,
// without capabilities, so that a target routed to one fails as unsupported.
class NamedProvider : public PackageProvider {
 public:
  explicit NamedProvider(std::string name) : name_(std::move(name)) {}
  bool IsAvailable() override { return true; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// Available when winget can be found on the search path.
class WingetProvider : public PackageProvider {
 public:
  explicit WingetProvider(std::shared_ptr<platform::CommandExecutor> exec)
      : exec_(std::move(exec)) {}
  bool IsAvailable() override {
    // Runs `where winget` on every call with a background context, so the caller's context cannot
    // cut it short.
    return !exec_->ExecuteCommand(Context::Background(), "where", {"winget"}).Err.has_value();
  }
  std::string Name() const override { return "winget"; }

 private:
  std::shared_ptr<platform::CommandExecutor> exec_;
};

}  // namespace

void Registry::Register(std::shared_ptr<PackageProvider> provider) {
  // The name is read first, because the pointer is moved into the map in the same call.
  std::string name = provider->Name();
  providers_.insert_or_assign(std::move(name), std::move(provider));
}

std::shared_ptr<PackageProvider> Registry::Get(const std::string& name) const {
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : it->second;
}

std::string Registry::DetectDefault() const {
  constexpr std::array<std::string_view, 6> kCandidates = {"apt",    "dnf", "zypper",
                                                           "pacman", "apk", "wua"};
  for (std::string_view candidate : kCandidates) {
    auto provider = Get(std::string(candidate));
    // Earlier candidates win, and unregistered ones are skipped without error.
    if (provider && provider->IsAvailable()) return std::string(candidate);
  }
  return {};
}

void RegisterProviders(Registry& registry, std::shared_ptr<platform::CommandExecutor> exec) {
  registry.Register(std::make_shared<wua::Provider>(exec));
  registry.Register(std::make_shared<WingetProvider>(exec));
  for (const char* name : {"msiexec", "exe", "programs", "patches", "psgallery"})
    registry.Register(std::make_shared<NamedProvider>(name));
}

}  // namespace vostrel::pkg
