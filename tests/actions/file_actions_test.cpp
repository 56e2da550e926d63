/*
 * Tests the file action entry point on a sandbox drives tree, with the clock fixed to kSecond. The
 * tests cover how the operation name is chosen, copy and move, and set_permissions applied through
 * chmod and an icacls script found on PATH. They also check that symlinks leading out of the
 * drives neither leak data nor allow writes outside. Each case checks the exact error text,
 * because that text reaches the action report.
 */
#include "actions/file_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "actions/drives_fixture.h"
#include "platform/windows_platform.h"

namespace vostrel::actions {
namespace {

namespace fs = std::filesystem;

// 2026-01-31T08:15:00Z
constexpr SysTime kSecond{std::chrono::seconds(1769847300)};

class FileActionsTest : public DrivesFixture {
 protected:
  // The clock is passed in as a callable that always returns kSecond, so any time-dependent output
  // stays fixed.
  ExecutionResult run(const Json& input) {
    return executeFileAction(*platform_, Context::Background(), input, [] { return kSecond; });
  }

  std::shared_ptr<platform::WindowsPlatform> platform_ = platform::WindowsPlatform::New();
};

TEST_F(FileActionsTest, OperationSelection) {
  put(R"(C:\Data\f.txt)", "x");
  // "operation" wins over "action"; an empty one falls back to "action".
  auto exists =
      run(Json{{"operation", "exists"}, {"action", "read"}, {"path", R"(C:\Data\f.txt)"}});
  // "exists" reports its answer in OutputData and leaves Stdout empty.
  EXPECT_EQ(exists.OutputData["exists"], true);
  EXPECT_EQ(exists.Stdout, "");
  auto checked =
      run(Json{{"operation", ""}, {"action", "check_exists"}, {"path", R"(C:\Data\f.txt)"}});
  EXPECT_EQ(checked.OutputData["exists"], true);

  // Everything else is the copy and move branch: paths first, then the name.
  EXPECT_EQ(run(Json{{"operation", "Read"}, {"path", R"(C:\Data\f.txt)"}}).Error->Text(),
            "source_path and destination_path are required");
  auto unsupported = run(Json{{"operation", "link"},
                              {"source_path", R"(C:\Data\f.txt)"},
                              {"destination_path", R"(C:\Data\g.txt)"}});
  EXPECT_EQ(unsupported.Error->Text(), "unsupported file operation: link");
  EXPECT_EQ(unsupported.ExitCode, 1);
  // With neither key present the operation name is empty, but the paths are checked first, so the
  // error is about the name.
  EXPECT_EQ(run(Json{{"source_path", R"(C:\Data\f.txt)"}, {"destination_path", R"(C:\Data\g.txt)"}})
                .Error->Text(),
            "unsupported file operation: ");
}

TEST_F(FileActionsTest, CopyAndMoveSucceedWithoutOutput) {
  put(R"(C:\Data\f.txt)", "content");
  // The forward-slash source "C:/Data/f.txt" is accepted alongside backslash paths.
  auto copied = run(Json{{"operation", "copy"},
                         {"source_path", "C:/Data/f.txt"},
                         {"destination_path", R"(C:\Data\g.txt)"}});
  ASSERT_TRUE(copied.Success) << copied.Error->Text();
  EXPECT_EQ(copied.ExitCode, 0);
  EXPECT_EQ(copied.Stdout, "");
  EXPECT_TRUE(copied.OutputData.is_null() || copied.OutputData.empty());
  auto moved = run(Json{{"action", "move"},
                        {"source_path", R"(C:\Data\g.txt)"},
                        {"destination_path", R"(C:\Data\h.txt)"}});
  ASSERT_TRUE(moved.Success);
  EXPECT_EQ(get(R"(C:\Data\h.txt)"), "content");
  EXPECT_FALSE(fs::exists(native(R"(C:\Data\g.txt)")));
  // The error keeps the program path given in the input rather than the host path inside the
  // sandbox.
  EXPECT_EQ(run(Json{{"operation", "copy"},
                     {"source_path", R"(C:\Data\none)"},
                     {"destination_path", R"(C:\Data\x)"}})
                .Error->Text(),
            R"(open source: open C:\Data\none: no such file or directory)");
}

// A stand-in icacls on PATH that records its arguments and answers as told.
class SetPermissionsTest : public FileActionsTest {
 protected:
  // bin_ is placed ahead of the existing PATH, so the script named icacls is found before any
  // other.
  SetPermissionsTest()
      : path_("PATH", (bin_.Str() + ":" + std::getenv("PATH")).c_str()),
        log_("ICACLS_LOG", (bin_.Path() / "args").c_str()) {
    const fs::path script = bin_.Path() / "icacls";
    // The script writes one argument per line to $ICACLS_LOG, prints one line to stdout and one to
    // stderr, and exits with ICACLS_EXIT, which defaults to 0.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ICACLS_LOG\"\n"
                             "echo processed; echo denied >&2; exit ${ICACLS_EXIT:-0}\n";
    fs::permissions(script, fs::perms(0755));
    put(kFile, "x");
  }
  std::string recordedArgs() const { return slurp(bin_.Path() / "args"); }

  static constexpr std::string_view kFile = R"(C:\Data\f.txt)";
  vostrel::testing::TempDir bin_;
  vostrel::testing::ScopedEnv path_;
  vostrel::testing::ScopedEnv log_;
};

TEST_F(SetPermissionsTest, ModeAndOwner) {
  // The "0o" prefix on the mode is accepted and read as octal 600.
  auto result = run(Json{{"operation", "set_permissions"},
                         {"path", kFile},
                         {"mode", "0o600"},
                         {"owner", R"(BUILTIN\Administrators)"}});
  ASSERT_TRUE(result.Success) << result.Error->Text();
  EXPECT_EQ(result.OutputData,
            (Json{{"path", kFile}, {"mode", "0o600"}, {"owner", R"(BUILTIN\Administrators)"}}));
  EXPECT_EQ(fs::status(native(kFile)).permissions(), fs::perms(0600));
  // The owner is changed by a single call of the form: path, /setowner, owner.
  EXPECT_EQ(recordedArgs(), "C:\\Data\\f.txt\n/setowner\nBUILTIN\\Administrators\n");
}

TEST_F(SetPermissionsTest, FailuresKeepWhatWasDone) {
  EXPECT_EQ(run(Json{{"operation", "set_permissions"}, {"path", kFile}}).Error->Text(),
            "mode or owner is required");
  EXPECT_EQ(
      run(Json{{"operation", "set_permissions"}, {"path", kFile}, {"mode", "0"}}).Error->Text(),
      "mode is required");
  auto badOwner = run(Json{
      {"operation", "set_permissions"}, {"path", kFile}, {"mode", "640"}, {"owner", "bob;calc"}});
  EXPECT_EQ(badOwner.Error->Text(), "owner contains disallowed characters");
  EXPECT_EQ(fs::status(native(kFile)).permissions(), fs::perms(0640));
  EXPECT_TRUE(recordedArgs().empty());

  // With exit status 5 the captured stdout and stderr are still returned, and ExitCode copies the
  // status.
  vostrel::testing::ScopedEnv exitCode("ICACLS_EXIT", "5");
  auto failed = run(
      Json{{"operation", "set_permissions"}, {"path", kFile}, {"owner", "NT AUTHORITY\\SYSTEM"}});
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.ExitCode, 5);
  EXPECT_EQ(failed.Stdout, "processed\n");
  EXPECT_EQ(failed.Stderr, "denied\n");
  EXPECT_EQ(failed.Error->Text(), "exit status 5");
}

// Links that leave the drives: nothing is read through them, nothing outside
// is written, every operation fails.
class EscapingLinkTest : public FileActionsTest {
 protected:
  // sec points at a file outside the drives and out at a directory outside, while plain.txt is an
  // ordinary file inside them.
  EscapingLinkTest() {
    std::ofstream(outside() / "secret") << "outside";
    fs::create_directories(outside() / "dir");
    std::ofstream(outside() / "dir" / "inner") << "inner";
    fs::create_symlink(outside() / "secret", native(R"(C:\Data\sec)"));
    fs::create_symlink(outside() / "dir", native(R"(C:\Data\out)"));
    put(R"(C:\Data\plain.txt)", "plain");
  }
  // outside holds exactly three entries (secret, dir and dir/inner), so any file created through a
  // link would raise the count.
  void expectOutsideUntouched() const {
    EXPECT_EQ(slurp(outside() / "secret"), "outside");
    EXPECT_EQ(slurp(outside() / "dir" / "inner"), "inner");
    int entries = 0;
    for (auto it = fs::recursive_directory_iterator(outside());
         it != fs::recursive_directory_iterator(); ++it) {
      ++entries;
    }
    EXPECT_EQ(entries, 3);
  }
};

TEST_F(EscapingLinkTest, EveryOperationFails) {
  struct Case {
    Json input;
    std::string error;
  };
  const std::string sec = R"(C:\Data\sec)";
  // Reads and stats through a link report "no such file or directory", and writes onto a link fail
  // with "too many levels of symbolic links". Paths that pass through the out directory fail when
  // resolving it with lstat.
  const Case cases[] = {
      {Json{{"operation", "read"}, {"path", sec}},
       R"(stat file: stat C:\Data\sec: no such file or directory)"},
      {Json{{"operation", "read"}, {"path", R"(C:\Data\out\inner)"}},
       R"(stat file: stat C:\Data\out\inner: no such file or directory)"},
      {Json{{"operation", "stat"}, {"path", sec}},
       R"(stat file: stat C:\Data\sec: no such file or directory)"},
      {Json{{"operation", "list_dir"}, {"path", R"(C:\Data\out)"}},
       R"(list directory: open C:\Data\out: no such file or directory)"},
      {Json{{"operation", "write"}, {"path", sec}, {"content", "x"}},
       R"(open file: open C:\Data\sec: too many levels of symbolic links)"},
      {Json{{"operation", "append"}, {"path", sec}, {"content", "x"}},
       R"(open file: open C:\Data\sec: too many levels of symbolic links)"},
      {Json{{"operation", "write"}, {"path", R"(C:\Data\out\new)"}, {"content", "x"}},
       R"(cannot resolve path "C:\\Data\\out\\new": lstat C:\Data\out: no such file or directory)"},
      {Json{{"operation", "backup"}, {"path", sec}},
       R"(backup file: open source: open C:\Data\sec: no such file or directory)"},
      {Json{{"operation", "restore"}, {"path", sec}, {"backup_path", R"(C:\Data\plain.txt)"}},
       R"(restore file: create destination: open C:\Data\sec: too many levels of symbolic links)"},
      {Json{{"operation", "restore"}, {"path", R"(C:\Data\plain.txt)"}, {"backup_path", sec}},
       R"(restore file: open source: open C:\Data\sec: no such file or directory)"},
      {Json{{"operation", "set_permissions"}, {"path", sec}, {"mode", "0777"}},
       R"(chmod: chmod C:\Data\sec: no such file or directory)"},
      {Json{{"operation", "copy"}, {"source_path", sec}, {"destination_path", R"(C:\Data\c)"}},
       R"(open source: open C:\Data\sec: no such file or directory)"},
      {Json{{"operation", "copy"},
            {"source_path", R"(C:\Data\plain.txt)"},
            {"destination_path", sec}},
       R"(create destination: open C:\Data\sec: too many levels of symbolic links)"},
      {Json{{"operation", "move"}, {"source_path", sec}, {"destination_path", R"(C:\Data\m)"}},
       R"(open source: open C:\Data\sec: no such file or directory)"},
      {Json{{"operation", "copy"},
            {"source_path", R"(C:\Data\plain.txt)"},
            {"destination_path", R"(C:\Data\out\copied)"}},
       R"(destination_path: cannot resolve path "C:\\Data\\out\\copied": lstat C:\Data\out: no such file or directory)"},
  };
  for (const auto& c : cases) {
    auto result = run(c.input);
    EXPECT_FALSE(result.Success) << c.input.dump();
    ASSERT_TRUE(result.Error.has_value()) << c.input.dump();
    EXPECT_EQ(result.Error->Text(), c.error) << c.input.dump();
  }
  // exists does not follow the link, so it reports false instead of an error.
  EXPECT_EQ(run(Json{{"operation", "exists"}, {"path", sec}}).OutputData["exists"], false);
  auto usage = run(Json{{"operation", "disk_usage_path"}, {"path", R"(C:\Data\out\inner)"}});
  // disk_usage_path does not fail; it reports zero files and records the first lstat error in its
  // output.
  EXPECT_EQ(usage.OutputData["files"], 0);
  EXPECT_EQ(usage.OutputData["first_error"],
            R"(lstat C:\Data\out\inner: no such file or directory)");
  // The links stayed where they were, and the plain file was not replaced.
  EXPECT_TRUE(fs::is_symlink(native(sec)));
  EXPECT_EQ(get(R"(C:\Data\plain.txt)"), "plain");
  expectOutsideUntouched();
}

}  // namespace
}  // namespace vostrel::actions
