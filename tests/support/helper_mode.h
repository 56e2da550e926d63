// Child processes in tests are the test binary itself, relaunched in a helper
// mode: `<test binary> --vostrel-helper NAME [ARGS...]` runs the helper
// registered under NAME instead of the tests and exits with its return value.
// The same test then runs unchanged on every system the binary builds for.
//
//   VOSTREL_TEST_HELPER(sleep_forever) { for (;;) pause(); }
//   ... RunProgram(SelfPath(), {"--vostrel-helper", "sleep_forever"}) ...
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vostrel::testing {

using HelperMain = std::function<int(const std::vector<std::string>& args)>;

// Registers a helper; used through VOSTREL_TEST_HELPER.
bool RegisterHelper(const std::string& name, HelperMain main);

// Runs the helper named by argv when argv asks for one; returns false
// otherwise. Called by the tests' main before GoogleTest starts.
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
