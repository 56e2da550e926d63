/*
 * Assembles the feature's dependencies in a fixed order: the platform (a Windows one when none is
 * given), the machine identity (looked up only when none is passed in), crash-report tags, then
 * the optional appliance client and package manager. NewForSubprocess only unpacks the runtime's
 * configuration into New, so both paths share these steps.
 */
#include "app/bootstrap.h"

#include "pkg/pkgmanager.h"
#include "pkg/providers.h"
#include "platform/windows_platform.h"
#include "telemetry/sentry.h"

namespace vostrel::bootstrap {

Result<Dependencies> New(std::shared_ptr<platform::Platform> platform, const std::string& agentUUID,
                         std::string_view version, std::string_view build,
                         const std::string& applianceURL, const std::string& agentKey,
                         const std::string& proxyURL, bool debug, Duration timeout,
                         bool withPackageManager, std::optional<appliance::RetryConfig> retryPolicy,
                         std::shared_ptr<const net::rootcerts::RootPool> roots) {
  if (!platform) platform = platform::WindowsPlatform::New();

  std::string uuid = agentUUID;
  // An empty identity is resolved from the platform, and a failed lookup fails the whole build.
  if (uuid.empty()) {
    auto resolved = platform->GetUUID(Context::Background());
    if (!resolved) return Fail(Error::Wrap("resolve system uuid", resolved.error()));
    uuid = *resolved;
  }
  // The BIOS identity only decorates the user agent: a machine without one
  // still runs.
  std::string biosUUID = platform->GetBiosUUID(Context::Background()).value_or("");

  namespace sentry = telemetry::sentry;
  sentry::SetSystemContext("windows", "amd64", uuid);
  sentry::SetTag("os", "windows");
  sentry::SetTag("arch", "amd64");
  // The identity tag is added only when the identity is non-empty.
  if (!uuid.empty()) sentry::SetTag("vostrel_uuid", uuid);

  Dependencies deps;
  if (!applianceURL.empty() && !agentKey.empty()) {
    // Built only when both URL and key are set, otherwise Client stays null; a zero timeout
    // becomes 60 seconds.
    deps.Client = appliance::Client::New(
        applianceURL, agentKey, proxyURL,
        timeout == Duration::zero() ? std::chrono::seconds(60) : timeout, "", uuid, biosUUID,
        version, build, debug, retryPolicy, std::move(roots));
  }
  deps.Platform = platform;
  deps.UUID = uuid;
  deps.BiosUUID = biosUUID;
  if (withPackageManager) {
    // Each call builds its own provider registry over the same platform.
    auto registry = std::make_shared<pkg::Registry>();
    pkg::RegisterProviders(*registry, platform);
    deps.PkgManager = std::make_shared<pkg::PackageManager>(registry);
  }
  return deps;
}

Result<Dependencies> NewForSubprocess(const std::shared_ptr<const supervisor::Config>& config,
                                      std::shared_ptr<platform::Platform> platform,
                                      std::string_view version, std::string_view build,
                                      bool withPackageManager,
                                      std::optional<appliance::RetryConfig> retryPolicy) {
  // A null configuration is replaced by an empty one, so every value passed on is empty or false
  // and the timeout is zero, which New turns into 60 seconds.
  supervisor::Config c = config ? *config : supervisor::Config{};
  return New(std::move(platform), c.AgentUUID, version, build, c.ApplianceURL, c.AgentKey,
             c.ProxyURL, c.DebugMode, Duration::zero(), withPackageManager, retryPolicy);
}

}  // namespace vostrel::bootstrap
