// The program's one Platform: command and PowerShell execution on the OS
// layer, the data path, whole-file operations on native paths, and machine
// identity and the Windows-operations helper (their own files). Operations
// the program never calls answer "NAME: not implemented"; FileExists and
// GetTempDir answer for real, GetConfigPath and GetLogPath with an empty
// text (the program keeps no such paths of the platform's own).
//
// Thread-safety: every operation may be called concurrently, except that the
// identity caches are written without a lock while start-up fills them,
// before any action runs. Created once, shared for the program's life.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>

#include "platform/platform.h"

namespace vostrel::platform {

inline constexpr const char* kUUIDPattern =
    "^([a-fA-F0-9]{8})-([a-fA-F0-9]{4})-([a-fA-F0-9]{4})-([a-fA-F0-9]{4})-([a-fA-F0-9]{12})$";

class WindowsPlatform : public WindowsPlatformExtended {
 public:
  static std::shared_ptr<WindowsPlatform> New();
  WindowsPlatform(const WindowsPlatform&) = delete;
  WindowsPlatform& operator=(const WindowsPlatform&) = delete;

  Status CreateDirectory(const std::string& path, std::uint32_t mode) override;
  Status DisableService(const std::string& name) override;
  Status EnableService(const std::string& name) override;
  CommandStdout ExecuteCommand(const Context& ctx, const std::string& name,
                               const std::vector<std::string>& args) override;
  CommandOutput ExecuteCommandWithEnv(const Context& ctx,
                                      const std::map<std::string, std::string>& env,
                                      const std::string& name,
                                      const std::vector<std::string>& args) override;
  CommandOutput ExecuteCommandWithOutput(const Context& ctx, const std::string& name,
                                         const std::vector<std::string>& args) override;
  CommandOutput ExecuteCommandWithStdin(const Context& ctx, const std::string& input,
                                        const std::string& name,
                                        const std::vector<std::string>& args) override;
  CommandStdout ExecutePowerShell(const std::string& script) override;
  CommandStdout ExecutePowerShellScript(const std::string& text) override;
  WindowsOpsOutcome ExecuteWindowsOps(const Context& ctx, const Json& payload) override;
  bool FileExists(const std::string& path) override;
  Result<std::vector<models::ArpEntry>> GetArpTable(const Context& ctx) override;
  // The firmware UUID, from the first source that yields a valid one: the
  // raw SMBIOS table (os::ReadRawSMBIOS), WMI, a PowerShell CIM query (the
  // runner's own 120-second limit), then `wmic csproduct get uuid` under
  // `ctx`. Cached once found; "unable to determine BIOS UUID: %w" wraps the
  // last source's error.
  Result<std::string> GetBiosUUID(const Context& ctx) override;
  Result<models::CPU> GetCPU(const Context& ctx) override;
  Result<std::vector<models::CleanableItem>> GetCleanableItems(const Context& ctx) override;
  std::string GetConfigPath() override;
  Result<std::vector<models::ContainerInfo>> GetContainers(const Context& ctx) override;
  std::string GetDataPath() override;
  Result<std::vector<models::Disk>> GetDisks(const Context& ctx) override;
  Result<std::vector<models::DockerImage>> GetDockerImages(const Context& ctx) override;
  Result<std::pair<std::int64_t, std::int64_t>> GetFileInfo(const std::string& path) override;
  Result<std::string> GetGatewayIP(const Context& ctx) override;
  Result<std::string> GetGatewayMAC(const Context& ctx) override;
  Result<std::string> GetHostname(const Context& ctx) override;
  Result<models::Kernel> GetKernel(const Context& ctx) override;
  Result<std::vector<models::License>> GetLicenses(const Context& ctx) override;
  std::string GetLogPath() override;
  Result<models::Memory> GetMemory(const Context& ctx) override;
  Result<NetworkInfo> GetNetworkInfo(const Context& ctx) override;
  Result<models::System> GetOperatingSystem(const Context& ctx) override;
  Result<std::vector<models::Package>> GetPackages(const Context& ctx) override;
  Result<models::SecurityPosture> GetSecurityPosture(const Context& ctx) override;
  Result<std::pair<std::string, bool>> GetServiceStatus(const std::string& name) override;
  Result<std::vector<models::Service>> GetServices(const Context& ctx) override;
  std::string GetTempDir() override;
  // The machine UUID: a name-based UUID of the BIOS UUID and the MAC of the
  // default-route adapter, or the BIOS UUID itself (with a warning) when no
  // MAC is found. Fails only when GetBiosUUID does, with its error. Cached.
  Result<std::string> GetUUID(const Context& ctx) override;
  Result<std::vector<models::Update>> GetUpdates(const Context& ctx) override;
  Result<std::vector<models::SystemUser>> GetUsers(const Context& ctx) override;
  Result<std::vector<models::Volatile>> GetVolatiles(const Context& ctx) override;
  Result<bool> IsRebootRequired(const Context& ctx) override;
  Result<std::string> ReadFile(const std::string& path) override;
  Status Reboot() override;
  Status RestartService(const std::string& name) override;
  Status SetupHealthCheckTask(const std::string& text) override;
  Status StartService(const std::string& name) override;
  Status StopService(const std::string& name) override;
  Status WriteFile(const std::string& path, const std::string& data, std::uint32_t mode) override;

 protected:
  // Test fakes derive from the platform to replace single operations.
  WindowsPlatform();

 private:
  RE2 uuidPattern;
  std::string biosUUID;
  std::string vmUUID;
  std::shared_ptr<PackageManagerDelegate> pkgManager;
};

}  // namespace vostrel::platform
