// Child processes in tests are the test binary itself, relaunched in a helper
// mode: `<test binary> --vostrel-helper NAME [ARGS...]` runs the helper
// registered under NAME instead of the tests and exits with its return value.
// The same test then runs unchanged on every system the binary builds for.
//
//   VOSTREL_TEST_HELPER(sleep_forever) { for (;;) pause(); }
//   ... RunProgram(SelfPath(), {"--vostrel-helper", "sleep_forever"}) ...
//
// A stand-in is a helper that impersonates a program started by name (such
// as powershell.exe): InstallStandIn links the test binary under that name
// into a directory meant for PATH, and the binary started under that name
// runs the stand-in with its arguments.
//
//   VOSTREL_TEST_STANDIN(fake_ps, "powershell.exe") { ... args ... }
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vostrel::testing {

using HelperMain = std::function<int(const std::vector<std::string>& args)>;

// Registers a helper; used through VOSTREL_TEST_HELPER.
bool RegisterHelper(const std::string& name, HelperMain main);

// Registers a stand-in; used through VOSTREL_TEST_STANDIN.
bool RegisterStandIn(const std::string& programName, HelperMain main);

// Links the test binary as `dir`/`programName`; returns that path.
std::filesystem::path InstallStandIn(const std::filesystem::path& dir,
                                     const std::string& programName);

// Runs the helper named by argv, or the stand-in named by argv[0], when argv
// asks for one; returns false otherwise. Called by the tests' main before GoogleTest starts.
bool RunHelperIfRequested(int argc, char** argv, int& exitCode);

// Absolute path of the running test binary.
std::string SelfPath();

// The argument vector that relaunches this binary as helper NAME.
std::vector<std::string> HelperArgs(const std::string& name, std::vector<std::string> args = {});

}  // namespace vostrel::testing

#define VOSTREL_TEST_HELPER(name)                                        \
  static int VostrelHelper_##name(const std::vector<std::string>& args); \
  [[maybe_unused]] static const bool kVostrelHelperRegistered_##name =   \
      ::vostrel::testing::RegisterHelper(#name, VostrelHelper_##name);   \
  static int VostrelHelper_##name([[maybe_unused]] const std::vector<std::string>& args)

#define VOSTREL_TEST_STANDIN(ident, programName)                                \
  static int VostrelStandIn_##ident(const std::vector<std::string>& args);      \
  [[maybe_unused]] static const bool kVostrelStandInRegistered_##ident =        \
      ::vostrel::testing::RegisterStandIn(programName, VostrelStandIn_##ident); \
  static int VostrelStandIn_##ident([[maybe_unused]] const std::vector<std::string>& args)
