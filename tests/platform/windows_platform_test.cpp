/*
 * Tests WindowsPlatform's command, environment, data-path and file operations against this binary
 * acting as the child through the platform_echo helper. The helper reports its stdin, one named
 * variable and whether PATH is set. It also writes "diag" to stderr and exits with the requested
 * code, so each field of CommandStdout and CommandOutput can be checked.
 */
#include "platform/windows_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/helper_mode.h"
#include "support/temp_dir.h"

namespace vostrel::platform {
namespace {

using testing::HelperArgs;
using testing::SelfPath;

// The first argument is the variable to report and the second is the exit status.
VOSTREL_TEST_HELPER(platform_echo) {
  std::string in;
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0)
    in.append(buf, static_cast<std::size_t>(n));
  const char* var = std::getenv(args.at(0).c_str());
  std::string out = "in=" + in + " env=" + (var != nullptr ? var : "<unset>") +
                    " path=" + (std::getenv("PATH") != nullptr ? "set" : "unset");
  // The write results are kept only to satisfy unused-result warnings.
  [[maybe_unused]] ssize_t w = write(1, out.data(), out.size());
  w = write(2, "diag", 4);
  return std::stoi(args.at(1));
}

TEST(WindowsPlatformTest, CommandOperationsReturnOutputTogetherWithTheError) {
  auto p = WindowsPlatform::New();
  Context bg = Context::Background();

  // A non-zero exit still returns the captured stdout together with the error carrying code 4.
  CommandStdout plain = p->ExecuteCommand(bg, SelfPath(), HelperArgs("platform_echo", {"X", "4"}));
  EXPECT_EQ(plain.Stdout, "in= env=<unset> path=set");
  ASSERT_TRUE(plain.Err.has_value());
  EXPECT_EQ(ExitCodeOf(*plain.Err), 4);

  CommandOutput both =
      p->ExecuteCommandWithOutput(bg, SelfPath(), HelperArgs("platform_echo", {"X", "0"}));
  EXPECT_FALSE(both.Err.has_value());
  EXPECT_EQ(both.Stderr, "diag");

  CommandOutput fed = p->ExecuteCommandWithStdin(bg, "payload", SelfPath(),
                                                 HelperArgs("platform_echo", {"X", "0"}));
  EXPECT_EQ(fed.Stdout, "in=payload env=<unset> path=set");
}

// The map entry overrides the inherited value while PATH stays inherited.
TEST(WindowsPlatformTest, EnvironmentMapIsAddedOverTheInheritedOne) {
  testing::ScopedEnv existing("VOSTREL_PLATFORM_VAR", "old");
  auto p = WindowsPlatform::New();
  CommandOutput r = p->ExecuteCommandWithEnv(
      Context::Background(), {{"VOSTREL_PLATFORM_VAR", "new value"}}, SelfPath(),
      HelperArgs("platform_echo", {"VOSTREL_PLATFORM_VAR", "0"}));
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Stdout, "in= env=new value path=set");
}

// An unset or empty ProgramFiles falls back to the default root. A trailing backslash does not
// produce a doubled separator.
TEST(WindowsPlatformTest, DataPathFollowsProgramFiles) {
  struct Case {
    const char* programFiles;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, R"(C:\Program Files\Vostrel\data)"},
      {"", R"(C:\Program Files\Vostrel\data)"},
      {R"(D:\Apps)", R"(D:\Apps\Vostrel\data)"},
      {R"(D:\Apps\)", R"(D:\Apps\Vostrel\data)"},
      {R"(E:\)", R"(E:\Vostrel\data)"},
  };
  auto p = WindowsPlatform::New();
  for (const auto& c : cases) {
    // A null value unsets the variable for this scope.
    testing::ScopedEnv env("ProgramFiles", c.programFiles);
    EXPECT_EQ(p->GetDataPath(), c.want) << (c.programFiles ? c.programFiles : "<unset>");
  }
}

// Checks that nested creation succeeds twice, that a rewrite truncates, and the error text for a
// missing read. It also checks that creating below a regular file names that file in the error.
TEST(WindowsPlatformTest, FilesAreCreatedReadAndReplaced) {
  testing::TempDir dir;
  auto p = WindowsPlatform::New();
  std::string nested = dir.Str() + "/a/b/c";
  ASSERT_TRUE(p->CreateDirectory(nested, 0755));
  ASSERT_TRUE(p->CreateDirectory(nested, 0755));  // already there
  std::string file = nested + "/f.ps1";
  ASSERT_TRUE(p->WriteFile(file, "first version", 0755));
  ASSERT_TRUE(p->WriteFile(file, "second", 0755));  // truncates
  auto content = p->ReadFile(file);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "second");
  EXPECT_TRUE(p->FileExists(file));

  auto missing = p->ReadFile(dir.Str() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir.Str() + "/none: no such file or directory");
  auto overFile = p->CreateDirectory(file + "/sub", 0755);
  ASSERT_FALSE(overFile);
  // The component that is a file is the one named.
  EXPECT_EQ(overFile.error().Text(), "mkdir " + file + ": not a directory");
}

TEST(WindowsPlatformTest, UnbuiltOperationsSayTheyAreNotImplemented) {
  std::shared_ptr<Platform> p = WindowsPlatform::New();
  // New returns the extended type behind a Platform pointer, and Reboot fails with a fixed text.
  EXPECT_NE(dynamic_cast<WindowsPlatformExtended*>(p.get()), nullptr);
  auto reboot = p->Reboot();
  ASSERT_FALSE(reboot);
  EXPECT_EQ(reboot.error().Text(), "Reboot: not implemented");
}

}  // namespace
}  // namespace vostrel::platform
