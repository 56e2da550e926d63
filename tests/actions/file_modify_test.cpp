/*
 * Tests writing, appending, backing up and restoring files, along with mode and owner parsing and
 * the low-level copy and move. FileModifyTest sets umask 022 for each test and restores it
 * afterwards. Its clock() gives actions a WallClock that reads now_, so a test can keep several
 * actions within one second or step to the next. Backup names are the path, a fixed infix and the
 * UTC second, so two actions in the same second aim at the same backup name. CrossVolumeMoveTest
 * mounts separate file systems under drive paths so a move must copy.
 */
#include "actions/file_modify.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "actions/drives_fixture.h"

namespace vostrel::actions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-01-31T08:15:00Z
constexpr SysTime kSecond{std::chrono::seconds(1769847300)};

class FileModifyTest : public DrivesFixture {
 protected:
  // The old mask is saved at construction and put back in the destructor, so other tests keep the
  // process's original umask.
  FileModifyTest() : oldUmask_(::umask(022)) {}
  ~FileModifyTest() override { ::umask(oldUmask_); }

  // A clock that stays within one second until moved.
  WallClock clock() {
    // The lambda captures this, so a clock already handed out sees later changes to now_.
    return [this] { return now_; };
  }

  ExecutionResult write(std::string_view content, bool append = false) {
    return executeFileWrite(Json{{"path", kFile}, {"content", content}}, append, clock());
  }

  static constexpr std::string_view kFile = R"(C:\Data\app.conf)";
  // 250ms past a whole second. Actions stay in that second until a test adds a whole second.
  SysTime now_ = kSecond + 250ms;

 private:
  mode_t oldUmask_;
};

// At 999ms past the second the name still carries that second, so the time is truncated, not
// rounded.
TEST(BackupNameTest, UtcSecondAfterTheInfix) {
  EXPECT_EQ(defaultBackupPath(R"(C:\Data\app.conf)", kSecond + 999ms),
            R"(C:\Data\app.conf.vostrel-bak-20260131T081500Z)");
}

// With no earlier file there is nothing to back up, and backup_path comes back as an empty string.
TEST_F(FileModifyTest, WriteCreatesMissingFileWithoutBackup) {
  auto result = write("v1");
  ASSERT_TRUE(result.Success) << result.Error->Text();
  EXPECT_EQ(
      result.OutputData,
      (Json{{"operation", "write"}, {"path", kFile}, {"bytes_written", 2}, {"backup_path", ""}}));
  EXPECT_EQ(get(kFile), "v1");
  // 0644 is what a new file gets under the fixture's umask of 022.
  EXPECT_EQ(fs::status(native(kFile)).permissions(), fs::perms(0644));
}

// Writing v1 backs up v0 under this second's name. Writing v2 in the same second reuses that name,
// so the single backup ends up holding v1, the content before the last write.
TEST_F(FileModifyTest, WritesInOneSecondKeepOneBackupOfTheContentBeforeTheLast) {
  put(kFile, "v0");
  fs::permissions(native(kFile), fs::perms(0600));
  ASSERT_TRUE(write("v1").Success);
  auto second = write("v2");
  const std::string backup = std::string(kFile) + ".vostrel-bak-20260131T081500Z";
  EXPECT_EQ(second.OutputData["backup_path"], backup);
  EXPECT_EQ(get(backup), "v1");
  EXPECT_EQ(get(kFile), "v2");
  // A rewrite keeps the existing file's 0600 bits instead of applying the umask.
  EXPECT_EQ(fs::status(native(kFile)).permissions(), fs::perms(0600));
  int backups = 0;
  // Counting the backup-named entries shows the second write replaced the backup rather than
  // adding one.
  for (const auto& e : fs::directory_iterator(native(R"(C:\Data)"))) {
    backups += e.path().filename().string().starts_with("app.conf.vostrel-bak-") ? 1 : 0;
  }
  EXPECT_EQ(backups, 1);

  // Without content the file is emptied, after a backup.
  now_ += 1s;
  // Without a content key the file is written empty.
  auto emptied = executeFileWrite(Json{{"path", kFile}}, false, clock());
  EXPECT_EQ(get(emptied.OutputData["backup_path"].get<std::string>()), "v2");
  EXPECT_EQ(get(kFile), "");
}

// Append backs up the original first and adds the content as given, with no separator.
TEST_F(FileModifyTest, AppendBacksUpFirst) {
  put(kFile, "a\n");
  auto result = write("b", true);
  ASSERT_TRUE(result.Success);
  EXPECT_EQ(result.OutputData["operation"], "append");
  EXPECT_EQ(get(kFile), "a\nb");
  EXPECT_EQ(get(result.OutputData["backup_path"].get<std::string>()), "a\n");
}

// Exactly kMaxWriteBytes is accepted. One byte more is refused, and the file keeps the previous
// content.
TEST_F(FileModifyTest, ContentLimitIsInclusive) {
  EXPECT_TRUE(write(std::string(kMaxWriteBytes, 'x')).Success);
  auto refused = write(std::string(kMaxWriteBytes + 1, 'y'));
  EXPECT_EQ(refused.Error->Text(), "content too large (max 1048576 bytes)");
  EXPECT_EQ(get(kFile), std::string(kMaxWriteBytes, 'x'));
}

TEST_F(FileModifyTest, BackupDestinationsAndErrors) {
  put(kFile, "v1");
  auto byDefault = executeFileBackup(Json{{"path", kFile}}, clock());
  ASSERT_TRUE(byDefault.Success);
  EXPECT_EQ(byDefault.OutputData["backup_path"],
            std::string(kFile) + ".vostrel-bak-20260131T081500Z");

  // An empty backup_path counts as absent, so restore_path names the destination, cleaned to
  // backslashes.
  auto named = executeFileBackup(
      Json{{"path", kFile}, {"backup_path", ""}, {"restore_path", "C:/Data/saved.conf"}}, clock());
  EXPECT_EQ(named.OutputData["backup_path"], R"(C:\Data\saved.conf)");
  EXPECT_EQ(get(R"(C:\Data\saved.conf)"), "v1");

  EXPECT_EQ(executeFileBackup(Json{{"path", R"(C:\Data)"}}, clock()).Error->Text(),
            "backup file: source is not a regular file");
  // C:\Windows must exist so the destination resolves through its parent. The error then comes
  // from the protected-directory rule, not from resolution.
  fs::create_directories(native(R"(C:\Windows)"));
  EXPECT_EQ(
      executeFileBackup(Json{{"path", kFile}, {"backup_path", R"(C:\Windows\x)"}}, clock())
          .Error->Text(),
      R"(invalid backup_path: real path "C:\\Windows\\x" is inside protected system directory "c:\\windows")");
}

TEST_F(FileModifyTest, RestorePicksTheLatestBackupAndKeepsTheCurrentFile) {
  put(kFile, "current");
  put(std::string(kFile) + ".vostrel-bak-20260101T000000Z", "old");
  put(std::string(kFile) + ".vostrel-bak-20260102T000000Z", "newer");
  put(R"(C:\Data\app.conf2.vostrel-bak-20270101T000000Z)", "other file");
  auto result = executeFileRestore(Json{{"path", kFile}}, clock());
  ASSERT_TRUE(result.Success) << result.Error->Text();
  const std::string pre = std::string(kFile) + ".vostrel-bak-20260131T081500Z";
  EXPECT_EQ(result.OutputData,
            (Json{{"operation", "restore"},
                  {"path", kFile},
                  {"backup_path", std::string(kFile) + ".vostrel-bak-20260102T000000Z"},
                  {"pre_restore_backup", pre}}));
  EXPECT_EQ(get(kFile), "newer");
  EXPECT_EQ(get(pre), "current");
}

// The two writes leave v1 in this second's backup. Restoring from it cannot store the pre-restore
// copy under the same name without losing the source, so that copy gets a name that sorts after
// it.
TEST_F(FileModifyTest, RestoreInTheSecondOfItsBackupKeepsTheBackup) {
  ASSERT_TRUE(write("v1").Success);
  ASSERT_TRUE(write("v2").Success);
  auto restored = executeFileRestore(Json{{"path", kFile}}, clock());
  ASSERT_TRUE(restored.Success) << restored.Error->Text();
  const std::string source = std::string(kFile) + ".vostrel-bak-20260131T081500Z";
  EXPECT_EQ(restored.OutputData["backup_path"], source);
  EXPECT_EQ(get(kFile), "v1");
  EXPECT_EQ(get(source), "v1");
  const std::string pre = restored.OutputData["pre_restore_backup"].get<std::string>();
  EXPECT_GT(pre, source);
  EXPECT_EQ(get(pre), "v2");

  // A second restore without arguments undoes the first.
  ASSERT_TRUE(executeFileRestore(Json{{"path", kFile}}, clock()).Success);
  // The later-sorting pre-restore backup is now the newest, so a plain restore brings back v2.
  EXPECT_EQ(get(kFile), "v2");
}

TEST_F(FileModifyTest, RestoreSources) {
  put(kFile, "current");
  EXPECT_EQ(executeFileRestore(Json{{"path", kFile}}, clock()).Error->Text(),
            "backup_path is required when no Vostrel backup exists for path");
  // A backup source under C:\Windows is allowed, because only the read rules apply to it.
  put(R"(C:\Windows\app.conf)", "from windows");
  auto fromWindows =
      executeFileRestore(Json{{"path", kFile}, {"backup_path", R"(C:\Windows\app.conf)"}}, clock());
  ASSERT_TRUE(fromWindows.Success);
  EXPECT_EQ(get(kFile), "from windows");
  // restore_path is taken as the backup source here and checked under the name backup_path, so the
  // sensitive-read rules refuse it.
  EXPECT_EQ(executeFileRestore(
                Json{{"path", kFile}, {"restore_path", R"(C:\Users\bob\.ssh\id_rsa)"}}, clock())
                .Error->Text(),
            R"(invalid backup_path: path is protected from remote read access: \.ssh\)");
}

// Accepted: an optional "0o" prefix, leading zeros and surrounding whitespace. A value of zero, or
// nothing at all, reads as missing. The digits 8 and 9, a sign, symbolic text, bits above 0777
// such as 1777, and overflow get the format error.
TEST(ParseFileModeTest, OctalTexts) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> mode;
    std::string error;
  };
  const Case cases[] = {
      {"0o644", 0644, ""},
      {"644", 0644, ""},
      {"0644", 0644, ""},
      {" 0755\t", 0755, ""},
      {"00644", 0644, ""},
      {"0777", 0777, ""},
      {"0", std::nullopt, "mode is required"},
      {"0o", std::nullopt, "mode is required"},
      {"  ", std::nullopt, "mode is required"},
      {"0800", std::nullopt, "mode must be an octal permission like 0644"},
      {"1777", std::nullopt, "mode must be an octal permission like 0644"},
      {"+644", std::nullopt, "mode must be an octal permission like 0644"},
      {"rw-r--r--", std::nullopt, "mode must be an octal permission like 0644"},
      {"99999999999999999999", std::nullopt, "mode must be an octal permission like 0644"},
  };
  for (const auto& c : cases) {
    auto mode = parseFileMode(c.text);
    if (c.mode) {
      ASSERT_TRUE(mode.has_value()) << c.text;
      EXPECT_EQ(*mode, *c.mode) << c.text;
    } else {
      ASSERT_FALSE(mode.has_value()) << c.text;
      EXPECT_EQ(mode.error().Text(), c.error) << c.text;
    }
  }
}

// From the cases: letters, digits, backslash, dot, underscore, colon, hyphen and inner spaces are
// allowed, up to 256 characters. Semicolons, a leading hyphen or space, empty text, 257
// characters, non-ASCII letters and newlines are refused with one message.
TEST(ValidateOwnerTest, AccountNames) {
  for (const std::string& ok :
       std::vector<std::string>{R"(BUILTIN\Administrators)", "NT AUTHORITY\\SYSTEM", "bob",
                                "user.name_1:x-y", "a" + std::string(255, 'b')}) {
    EXPECT_TRUE(validateOwner(ok).has_value()) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{
           "bob;calc", "-bob", " bob", "", "a" + std::string(256, 'b'), "b\u00f6b", "bob\n"}) {
    auto status = validateOwner(bad);
    ASSERT_FALSE(status.has_value()) << bad;
    EXPECT_EQ(status.error().Text(), "owner contains disallowed characters");
  }
}

// A 600 KiB file is copied with its content and its 0640 bits. Failures are prefixed by the step,
// "open source" or "create destination".
TEST_F(FileModifyTest, CopyPrimitive) {
  put(R"(C:\Data\src.bin)", std::string(600 * 1024, 'z'));
  fs::permissions(native(R"(C:\Data\src.bin)"), fs::perms(0640));
  ASSERT_TRUE(nativeCopyFile(R"(C:\Data\src.bin)", R"(C:\Data\dst.bin)").has_value());
  EXPECT_EQ(get(R"(C:\Data\dst.bin)"), std::string(600 * 1024, 'z'));
  EXPECT_EQ(fs::status(native(R"(C:\Data\dst.bin)")).permissions(), fs::perms(0640));
  EXPECT_EQ(nativeCopyFile(R"(C:\Data\none)", R"(C:\Data\x)").error().Text(),
            R"(open source: open C:\Data\none: no such file or directory)");
  EXPECT_EQ(nativeCopyFile(R"(C:\Data\src.bin)", R"(C:\Data\no\x)").error().Text(),
            R"(create destination: open C:\Data\no\x: no such file or directory)");
}

// Drive D on a file system of its own, and drive E a read-only view of a
// directory, so that a move between drives must copy and a source on E
// cannot be removed.
class CrossVolumeMoveTest : public FileModifyTest {
 protected:
  // Needs permission to mount. Without it the test is skipped, not failed.
  void SetUp() override {
    fs::create_directories(native(R"(D:\)"));
    if (::mount("tmpfs", native(R"(D:\)").c_str(), "tmpfs", 0, "size=8m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                   << "); the cross-volume move needs root and CAP_SYS_ADMIN";
    }
    // Each mount is recorded so TearDown can undo it.
    mounts_.push_back(native(R"(D:\)"));
  }
  // Mounts are undone newest first and detached lazily.
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
      ::umount2(it->c_str(), MNT_DETACH);
  }
  // A bind mount becomes read-only only through a second remount. The bind is recorded before the
  // remount so TearDown removes it even if the remount fails.
  bool mountReadOnly(const fs::path& dir) {
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    mounts_.push_back(dir);
    return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  std::vector<fs::path> mounts_;
};

// C and D are on different file systems, so a plain rename cannot move the file. The move copies
// it and then removes the source.
TEST_F(CrossVolumeMoveTest, CopiesThenRemovesTheSource) {
  put(R"(C:\Data\m.txt)", "moving");
  ASSERT_TRUE(nativeMoveFile(R"(C:\Data\m.txt)", R"(D:\m.txt)").has_value());
  EXPECT_EQ(get(R"(D:\m.txt)"), "moving");
  EXPECT_FALSE(fs::exists(native(R"(C:\Data\m.txt)")));
}

// The copy to D succeeds but removing the source on the read-only view fails. The move then leaves
// no copy at the destination and reports the removal step.
TEST_F(CrossVolumeMoveTest, FailedSourceRemovalLeavesNoDestination) {
  put(R"(E:\ro\m.txt)", "stays");
  ASSERT_TRUE(mountReadOnly(native(R"(E:\ro)")));
  auto moved = nativeMoveFile(R"(E:\ro\m.txt)", R"(D:\m.txt)");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Text(),
            R"(remove source after copy: remove E:\ro\m.txt: read-only file system)");
  EXPECT_EQ(get(R"(E:\ro\m.txt)"), "stays");
  EXPECT_FALSE(fs::exists(native(R"(D:\m.txt)")));
}

}  // namespace
}  // namespace vostrel::actions
