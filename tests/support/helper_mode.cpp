#include "support/helper_mode.h"

#include <unistd.h>

#include <climits>
#include <map>

namespace vostrel::testing {
namespace {

// A function-local static, so registrations made from other files' static initializers find the
// map built, whatever order those files initialize in.
std::map<std::string, HelperMain>& Registry() {
  static std::map<std::string, HelperMain> registry;
  return registry;
}

std::map<std::string, HelperMain>& StandIns() {
  static std::map<std::string, HelperMain> standIns;
  return standIns;
}

constexpr const char* kFlag = "--vostrel-helper";

}  // namespace

// Returns a bool only so the macro can keep the call in a static constant; emplace keeps the first
// helper under a name and ignores later ones.
bool RegisterHelper(const std::string& name, HelperMain main) {
  Registry().emplace(name, std::move(main));
  return true;
}

bool RegisterStandIn(const std::string& programName, HelperMain main) {
  StandIns().emplace(programName, std::move(main));
  return true;
}

std::filesystem::path InstallStandIn(const std::filesystem::path& dir,
                                     const std::string& programName) {
  std::filesystem::path link = dir / programName;
  std::filesystem::create_symlink(SelfPath(), link);
  return link;
}

bool RunHelperIfRequested(int argc, char** argv, int& exitCode) {
  if (argc >= 1) {
    auto standIn = StandIns().find(std::filesystem::path(argv[0]).filename().string());
    if (standIn != StandIns().end()) {
      exitCode = standIn->second(std::vector<std::string>(argv + 1, argv + argc));
      return true;
    }
  }
  if (argc < 3 || std::string(argv[1]) != kFlag) return false;
  auto it = Registry().find(argv[2]);
  if (it == Registry().end()) {
    // An unknown helper name still counts as handled, so the tests do not run; 127 is the shell's
    // code for a command not found.
    exitCode = 127;
    return true;
  }
  exitCode = it->second(std::vector<std::string>(argv + 3, argv + argc));
  return true;
}

std::string SelfPath() {
  char buf[PATH_MAX];
  // One byte is kept spare and the string is built from the returned length, because readlink
  // writes no terminator; a failure yields an empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> HelperArgs(const std::string& name, std::vector<std::string> args) {
  std::vector<std::string> out = {kFlag, name};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace vostrel::testing
