// Builds what the actions feature stands on: the platform, the machine
// identity, the crash-report identity, the appliance client (only when both
// the appliance URL and the agent key are set) and the package manager.
//
// Blocking: resolving the machine identity may run firmware, PowerShell and
// wmic queries. Errors: "resolve system uuid: %w" when no machine identity
// can be found.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "appliance/client.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/platform.h"
#include "runtime/supervisor.h"

namespace vostrel::pkg {
class PackageManager;
}

namespace vostrel::bootstrap {

struct Dependencies {
  std::shared_ptr<platform::Platform> Platform;
  std::string UUID;
  std::string BiosUUID;
  std::shared_ptr<appliance::Client> Client;        // absent without URL and key
  std::shared_ptr<pkg::PackageManager> PkgManager;  // absent unless asked for
};

// `platform` may be null (a Windows platform is made); `timeout` zero means
// 60 s per request; `roots` replaces the process-wide trusted roots (tests).
Result<Dependencies> New(std::shared_ptr<platform::Platform> platform, const std::string& agentUUID,
                         std::string_view version, std::string_view build,
                         const std::string& applianceURL, const std::string& agentKey,
                         const std::string& proxyURL, bool debug, Duration timeout,
                         bool withPackageManager,
                         std::optional<appliance::RetryConfig> retryPolicy = std::nullopt,
                         std::shared_ptr<const net::rootcerts::RootPool> roots = nullptr);

// New over the runtime's configuration (all empty when `config` is null),
// with a zero time-out.
Result<Dependencies> NewForSubprocess(const std::shared_ptr<const supervisor::Config>& config,
                                      std::shared_ptr<platform::Platform> platform,
                                      std::string_view version, std::string_view build,
                                      bool withPackageManager,
                                      std::optional<appliance::RetryConfig> retryPolicy);

}  // namespace vostrel::bootstrap
