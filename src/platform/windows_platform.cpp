/*
 * Implements the Platform operations for Windows; only the command runners, the PowerShell call,
 * the file operations, the data and temp directory lookups and the two empty path lookups do real
 * work. Command runs go through os::RunProcess with a request built from the program name and
 * arguments, and the environment or standard input is added where the operation asks for it. File
 * operations first convert the path to native form and, when that fails, return its error before
 * touching the disk. Every other operation returns a "<operation>: not implemented" error and does
 * nothing else.
 */
#include "platform/windows_platform.h"

#include <cstdlib>
#include <filesystem>

#include "config/paths.h"
#include "platform/os/file.h"
#include "platform/os/fs.h"
#include "platform/os/process.h"
#include "platform/powershell.h"

namespace vostrel::platform {
namespace {

// Yields, for example, "GetCPU: not implemented".
Error NotImplemented(std::string_view operation) {
  return Errorf("{}: not implemented", operation);
}

// The base request holds only the program and its arguments; callers add the environment or
// standard input.
os::RunRequest Request(const std::string& name, const std::vector<std::string>& args) {
  os::RunRequest req;
  req.program = name;
  req.args = args;
  return req;
}

}  // namespace

// Hands out the platform in shared ownership.
std::shared_ptr<WindowsPlatform> WindowsPlatform::New() {
  return std::shared_ptr<WindowsPlatform>(new WindowsPlatform());
}

WindowsPlatform::WindowsPlatform() : uuidPattern(kUUIDPattern) {}

CommandStdout WindowsPlatform::ExecuteCommand(const Context& ctx, const std::string& name,
                                              const std::vector<std::string>& args) {
  // Only standard output and the error are kept; standard error is dropped.
  os::RunResult run = os::RunProcess(ctx, Request(name, args));
  return {std::move(run.Stdout), std::move(run.Err)};
}

CommandOutput WindowsPlatform::ExecuteCommandWithEnv(const Context& ctx,
                                                     const std::map<std::string, std::string>& env,
                                                     const std::string& name,
                                                     const std::vector<std::string>& args) {
  os::RunRequest req = Request(name, args);
  std::vector<std::string> merged;
  // Keeps each entry of the program's environment whose name, the text before the first '=', env
  // does not set; an entry with no '=' is compared by its whole text.
  for (std::string& entry : os::CurrentEnvironment()) {
    if (!env.contains(entry.substr(0, entry.find('=')))) merged.push_back(std::move(entry));
  }
  // The overrides come after, in key order, so with PATH=a inherited and env {PATH: b} the child
  // sees only PATH=b.
  for (const auto& [key, value] : env)
    merged.push_back(key + "=" + value);
  // The merged list becomes the child's environment, so unnamed variables are still inherited.
  req.env = std::move(merged);
  return os::RunProcess(ctx, req);
}

CommandOutput WindowsPlatform::ExecuteCommandWithOutput(const Context& ctx, const std::string& name,
                                                        const std::vector<std::string>& args) {
  // Returns the whole run result, standard error included, unlike ExecuteCommand.
  return os::RunProcess(ctx, Request(name, args));
}

CommandOutput WindowsPlatform::ExecuteCommandWithStdin(const Context& ctx, const std::string& input,
                                                       const std::string& name,
                                                       const std::vector<std::string>& args) {
  os::RunRequest req = Request(name, args);
  // The child receives the input text as its standard input.
  req.stdinText = input;
  return os::RunProcess(ctx, req);
}

CommandStdout WindowsPlatform::ExecutePowerShell(const std::string& script) {
  // Takes no context: the shared runner gives the run its 120-second deadline and, when one
  // exists, the kill-on-close job.
  return powershell::Run(script);
}

std::string WindowsPlatform::GetDataPath() {
  // The config and log paths below are empty, unlike this one.
  return paths::DataDir();
}

Status WindowsPlatform::CreateDirectory(const std::string& path, std::uint32_t mode) {
  auto native = os::ToNative(path);
  // A path that cannot be converted fails here, before any directory is made.
  if (!native) return Fail(native.error());
  // The mode is passed to MakeDirectories unchanged.
  return os::MakeDirectories(*native, mode);
}

Result<std::string> WindowsPlatform::ReadFile(const std::string& path) {
  auto native = os::ToNative(path);
  if (!native) return Fail(native.error());
  // Returns the whole file contents as one string.
  return os::ReadWholeFile(*native);
}

Status WindowsPlatform::WriteFile(const std::string& path, const std::string& data,
                                  std::uint32_t mode) {
  auto native = os::ToNative(path);
  if (!native) return Fail(native.error());
  // Writes the whole data with the given mode.
  return os::WriteWholeFile(*native, data, mode);
}

bool WindowsPlatform::FileExists(const std::string& path) {
  auto native = os::ToNative(path);
  std::error_code ec;
  // The error_code overload keeps exists from throwing, so any failure, a path that cannot be
  // converted included, reads as false.
  return native && std::filesystem::exists(*native, ec);
}

std::string WindowsPlatform::GetTempDir() {
  std::error_code ec;
  // On failure the error_code overload yields an empty path, so the answer is an empty string.
  return std::filesystem::temp_directory_path(ec).string();
}

std::string WindowsPlatform::GetConfigPath() {
  // No config path is given: callers get an empty string.
  return {};
}

std::string WindowsPlatform::GetLogPath() {
  // No log path is given either.
  return {};
}

// The Windows-operations helper is not built yet.
WindowsOpsOutcome WindowsPlatform::ExecuteWindowsOps(const Context&, const Json&) {
  // No result is set, so callers see the helper as never reached, with only the not-implemented
  // error.
  return {std::nullopt, NotImplemented("ExecuteWindowsOps")};
}

// Operations this program never calls.
CommandStdout WindowsPlatform::ExecutePowerShellScript(const std::string&) {
  // The output is empty and the error says the operation is not implemented.
  return {"", NotImplemented("ExecutePowerShellScript")};
}
Status WindowsPlatform::DisableService(const std::string&) {
  // The service operations below all fail in the same way and leave the service untouched.
  return Fail(NotImplemented("DisableService"));
}
Status WindowsPlatform::EnableService(const std::string&) {
  return Fail(NotImplemented("EnableService"));
}
Result<std::vector<models::ArpEntry>> WindowsPlatform::GetArpTable(const Context&) {
  return Fail(NotImplemented("GetArpTable"));
}
Result<models::CPU> WindowsPlatform::GetCPU(const Context&) {
  return Fail(NotImplemented("GetCPU"));
}
Result<std::vector<models::CleanableItem>> WindowsPlatform::GetCleanableItems(const Context&) {
  return Fail(NotImplemented("GetCleanableItems"));
}
Result<std::vector<models::ContainerInfo>> WindowsPlatform::GetContainers(const Context&) {
  return Fail(NotImplemented("GetContainers"));
}
Result<std::vector<models::Disk>> WindowsPlatform::GetDisks(const Context&) {
  return Fail(NotImplemented("GetDisks"));
}
Result<std::vector<models::DockerImage>> WindowsPlatform::GetDockerImages(const Context&) {
  return Fail(NotImplemented("GetDockerImages"));
}
Result<std::pair<std::int64_t, std::int64_t>> WindowsPlatform::GetFileInfo(const std::string&) {
  // Fails at once, without reading the file, and gives no size pair.
  return Fail(NotImplemented("GetFileInfo"));
}
Result<std::string> WindowsPlatform::GetGatewayIP(const Context&) {
  return Fail(NotImplemented("GetGatewayIP"));
}
Result<std::string> WindowsPlatform::GetGatewayMAC(const Context&) {
  return Fail(NotImplemented("GetGatewayMAC"));
}
Result<std::string> WindowsPlatform::GetHostname(const Context&) {
  return Fail(NotImplemented("GetHostname"));
}
Result<models::Kernel> WindowsPlatform::GetKernel(const Context&) {
  return Fail(NotImplemented("GetKernel"));
}
Result<std::vector<models::License>> WindowsPlatform::GetLicenses(const Context&) {
  return Fail(NotImplemented("GetLicenses"));
}
Result<models::Memory> WindowsPlatform::GetMemory(const Context&) {
  return Fail(NotImplemented("GetMemory"));
}
Result<NetworkInfo> WindowsPlatform::GetNetworkInfo(const Context&) {
  return Fail(NotImplemented("GetNetworkInfo"));
}
Result<models::System> WindowsPlatform::GetOperatingSystem(const Context&) {
  return Fail(NotImplemented("GetOperatingSystem"));
}
Result<std::vector<models::Package>> WindowsPlatform::GetPackages(const Context&) {
  return Fail(NotImplemented("GetPackages"));
}
Result<models::SecurityPosture> WindowsPlatform::GetSecurityPosture(const Context&) {
  return Fail(NotImplemented("GetSecurityPosture"));
}
Result<std::pair<std::string, bool>> WindowsPlatform::GetServiceStatus(const std::string&) {
  // Gives no state text or enabled flag, only the error.
  return Fail(NotImplemented("GetServiceStatus"));
}
Result<std::vector<models::Service>> WindowsPlatform::GetServices(const Context&) {
  return Fail(NotImplemented("GetServices"));
}
Result<std::vector<models::Update>> WindowsPlatform::GetUpdates(const Context&) {
  return Fail(NotImplemented("GetUpdates"));
}
Result<std::vector<models::SystemUser>> WindowsPlatform::GetUsers(const Context&) {
  return Fail(NotImplemented("GetUsers"));
}
Result<std::vector<models::Volatile>> WindowsPlatform::GetVolatiles(const Context&) {
  return Fail(NotImplemented("GetVolatiles"));
}
Result<bool> WindowsPlatform::IsRebootRequired(const Context&) {
  return Fail(NotImplemented("IsRebootRequired"));
}
Status WindowsPlatform::Reboot() {
  // Fails without restarting the machine.
  return Fail(NotImplemented("Reboot"));
}
Status WindowsPlatform::RestartService(const std::string&) {
  return Fail(NotImplemented("RestartService"));
}
Status WindowsPlatform::SetupHealthCheckTask(const std::string&) {
  return Fail(NotImplemented("SetupHealthCheckTask"));
}
Status WindowsPlatform::StartService(const std::string&) {
  return Fail(NotImplemented("StartService"));
}
Status WindowsPlatform::StopService(const std::string&) {
  // As with the other stubs, the error text starts with the operation's name.
  return Fail(NotImplemented("StopService"));
}

}  // namespace vostrel::platform
