// The operating-system interface of the actions program. Action code holds a
// Platform and never starts processes itself; the one implementation is
// WindowsPlatform (windows_platform.h). Operations are declared in the order
// of their slots. Those the program never calls may answer with an error
// saying they are not implemented.
//
// Thread-safety: implementations allow concurrent calls. Operations taking a
// Context block until done or until the context ends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/command.h"
#include "platform/inventory_models.h"

namespace vostrel::platform {

// The Windows-operations helper's result.
struct WindowsOpsResult {
  bool Success = false;
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
  Json Data;  // an object, or null when the helper gave none
};

// A helper run: its result (absent when the helper was never reached) and
// its error; both may be set.
struct WindowsOpsOutcome {
  std::optional<WindowsOpsResult> Result;
  std::optional<Error> Err;
};

// Interfaces, addresses and gateway of the network inventory.
using NetworkInfo =
    std::tuple<std::vector<models::NetworkInterface>, std::vector<std::string>, std::string>;

class Platform : public CommandExecutor {
 public:
  ~Platform() override = default;

  virtual Status CreateDirectory(const std::string& path, std::uint32_t mode) = 0;
  virtual Status DisableService(const std::string& name) = 0;
  virtual Status EnableService(const std::string& name) = 0;
  CommandStdout ExecuteCommand(const Context& ctx, const std::string& name,
                               const std::vector<std::string>& args) override = 0;
  CommandOutput ExecuteCommandWithEnv(const Context& ctx,
                                      const std::map<std::string, std::string>& env,
                                      const std::string& name,
                                      const std::vector<std::string>& args) override = 0;
  CommandOutput ExecuteCommandWithOutput(const Context& ctx, const std::string& name,
                                         const std::vector<std::string>& args) override = 0;
  CommandOutput ExecuteCommandWithStdin(const Context& ctx, const std::string& input,
                                        const std::string& name,
                                        const std::vector<std::string>& args) override = 0;
  virtual bool FileExists(const std::string& path) = 0;
  virtual Result<std::vector<models::ArpEntry>> GetArpTable(const Context& ctx) = 0;
  virtual Result<std::string> GetBiosUUID(const Context& ctx) = 0;
  virtual Result<models::CPU> GetCPU(const Context& ctx) = 0;
  virtual Result<std::vector<models::CleanableItem>> GetCleanableItems(const Context& ctx) = 0;
  virtual std::string GetConfigPath() = 0;
  virtual Result<std::vector<models::ContainerInfo>> GetContainers(const Context& ctx) = 0;
  virtual std::string GetDataPath() = 0;
  virtual Result<std::vector<models::Disk>> GetDisks(const Context& ctx) = 0;
  virtual Result<std::vector<models::DockerImage>> GetDockerImages(const Context& ctx) = 0;
  virtual Result<std::pair<std::int64_t, std::int64_t>> GetFileInfo(const std::string& path) = 0;
  virtual Result<std::string> GetGatewayIP(const Context& ctx) = 0;
  virtual Result<std::string> GetGatewayMAC(const Context& ctx) = 0;
  virtual Result<std::string> GetHostname(const Context& ctx) = 0;
  virtual Result<models::Kernel> GetKernel(const Context& ctx) = 0;
  virtual Result<std::vector<models::License>> GetLicenses(const Context& ctx) = 0;
  virtual std::string GetLogPath() = 0;
  virtual Result<models::Memory> GetMemory(const Context& ctx) = 0;
  virtual Result<NetworkInfo> GetNetworkInfo(const Context& ctx) = 0;
  virtual Result<models::System> GetOperatingSystem(const Context& ctx) = 0;
  virtual Result<std::vector<models::Package>> GetPackages(const Context& ctx) = 0;
  virtual Result<models::SecurityPosture> GetSecurityPosture(const Context& ctx) = 0;
  // The service's state text and whether it is enabled.
  virtual Result<std::pair<std::string, bool>> GetServiceStatus(const std::string& name) = 0;
  virtual Result<std::vector<models::Service>> GetServices(const Context& ctx) = 0;
  virtual Result<std::string> GetUUID(const Context& ctx) = 0;
  virtual Result<std::vector<models::Update>> GetUpdates(const Context& ctx) = 0;
  virtual Result<std::vector<models::SystemUser>> GetUsers(const Context& ctx) = 0;
  virtual Result<std::vector<models::Volatile>> GetVolatiles(const Context& ctx) = 0;
  virtual Result<bool> IsRebootRequired(const Context& ctx) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  virtual Status Reboot() = 0;
  virtual Status RestartService(const std::string& name) = 0;
  virtual Status SetupHealthCheckTask(const std::string& text) = 0;
  virtual Status StartService(const std::string& name) = 0;
  virtual Status StopService(const std::string& name) = 0;
  virtual Status WriteFile(const std::string& path, const std::string& data,
                           std::uint32_t mode) = 0;
};

// The Platform operations plus four Windows-only ones. In the alphabetical
// slot order of all 47, ExecutePowerShell, ExecutePowerShellScript and
// ExecuteWindowsOps follow ExecuteCommandWithStdin, and GetTempDir follows
// GetServices. Action code asks at run time (dynamic_cast) whether the
// Platform it holds is one.
class WindowsPlatformExtended : public Platform {
 public:
  // Runs the script through the PowerShell runner's Run (120-second limit).
  virtual CommandStdout ExecutePowerShell(const std::string& script) = 0;
  virtual CommandStdout ExecutePowerShellScript(const std::string& text) = 0;
  virtual WindowsOpsOutcome ExecuteWindowsOps(const Context& ctx, const Json& payload) = 0;
  virtual std::string GetTempDir() = 0;
};

// The package inventory source a WindowsPlatform may be given.
class PackageManagerDelegate {
 public:
  virtual ~PackageManagerDelegate() = default;
  virtual Result<std::vector<models::Package>> ListPackages(const Context& ctx) = 0;
  virtual Result<std::vector<models::Update>> ListUpdates(const Context& ctx) = 0;
};

}  // namespace vostrel::platform
