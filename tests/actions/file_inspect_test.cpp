/*
 * Tests the read-only file actions (reading text, checking existence, stat, listing a directory
 * and summing disk usage) and two helpers: one formats mode bits, the other picks a line limit
 * from the input. FileInspectTest builds on DrivesFixture. Its put and native helpers create files
 * under drive-style paths and give their local location, so each action runs against real files
 * made in the test body. Results are checked through ExecutionResult's Success, Error, OutputData
 * and Stdout. setFixedTime pins a file's modification time so modified_at can be compared as exact
 * text.
 */
#include "actions/file_inspect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "actions/drives_fixture.h"

namespace vostrel::actions {
namespace {

namespace fs = std::filesystem;

class FileInspectTest : public DrivesFixture {
 protected:
  // Sets a file's modification time to 2026-01-31T08:15:00Z.
  void setFixedTime(std::string_view path) const {
    // utimensat takes the access time first and the modification time second; both get the same
    // value here.
    const timespec times[2] = {{1769847300, 0}, {1769847300, 0}};
    // AT_SYMLINK_NOFOLLOW sets the time on a link itself rather than on its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, native(path).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

// Type and special bits come out as letters ahead of the nine permission letters, for example "Dc"
// for a character device and "ug" for setuid plus setgid. A lone '-' stands in front only when no
// such bit is set.
TEST(FileModeTextTest, TypeLettersThenPermissions) {
  EXPECT_EQ(fileModeText(0644), "-rw-r--r--");
  EXPECT_EQ(fileModeText(os::kModeDir | 0777), "drwxrwxrwx");
  EXPECT_EQ(fileModeText(os::kModeSymlink | 0777), "Lrwxrwxrwx");
  EXPECT_EQ(fileModeText(os::kModeDevice | os::kModeCharDevice | 0620), "Dcrw--w----");
  EXPECT_EQ(fileModeText(os::kModeDir | os::kModeSticky | 0777), "dtrwxrwxrwx");
  EXPECT_EQ(fileModeText(os::kModeSetuid | os::kModeSetgid | 0755), "ugrwxr-xr-x");
  EXPECT_EQ(fileModeText(os::kModeNamedPipe | os::kModeIrregular | 0), "p?---------");
}

// From the cases: a key counts only when it holds a number above zero. That number is cut toward
// zero and capped at 5000, so 0.5 passes and yields 0, while 0 or -3 fall through to limit or the
// default of 200. Text and booleans are ignored, so "10" gives way to limit 7.
TEST(InputLimitTest, MaxLinesThenLimitThenDefault) {
  struct Case {
    Json input;
    int expected;
  };
  const Case cases[] = {
      {Json::object(), 200},
      {Json{{"max_lines", 10}}, 10},
      {Json{{"max_lines", 12.9}}, 12},
      {Json{{"max_lines", 0.5}}, 0},
      {Json{{"max_lines", 5001}}, 5000},
      {Json{{"max_lines", 1e300}}, 5000},
      {Json{{"max_lines", "10"}, {"limit", 7}}, 7},
      {Json{{"max_lines", 0}, {"limit", 7}}, 7},
      {Json{{"max_lines", -3}}, 200},
      {Json{{"max_lines", 3}, {"limit", 7}}, 3},
      {Json{{"limit", true}}, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inputLimit(c.input, kDefaultReadLines, kMaxReadLines), c.expected) << c.input.dump();
  }
}

// The error text shows the cap as 10485760 bytes, reported as 10 in read_limit_mb. A file of
// exactly that size is read, and one byte more is refused with exit code 1.
TEST_F(FileInspectTest, ReadSizeLimitIsInclusive) {
  put(R"(C:\Data\big.bin)", std::string(kMaxReadBytes, 'a'));
  auto ok = executeFileRead(Json{{"path", R"(C:\Data\big.bin)"}});
  ASSERT_TRUE(ok.Success) << ok.Error->Text();
  EXPECT_EQ(ok.OutputData["bytes"], kMaxReadBytes);
  EXPECT_EQ(ok.OutputData["read_limit_mb"], 10);

  put(R"(C:\Data\big.bin)", std::string(kMaxReadBytes + 1, 'a'));
  auto refused = executeFileRead(Json{{"path", R"(C:\Data\big.bin)"}});
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_EQ(refused.Error->Text(), "file too large to read (max 10485760 bytes)");
}

// 200 lines ending in "\r\n" split on '\n' into 201 pieces, the last one empty. The default limit
// of 200 therefore cuts only the final '\n'.
TEST_F(FileInspectTest, ReadCutsLinesAtTheLimit) {
  std::string content;
  for (int i = 1; i <= 200; ++i)
    content += "line " + std::to_string(i) + "\r\n";
  put(R"(C:\Data\lines.txt)", content);
  setFixedTime(R"(C:\Data\lines.txt)");
  auto result = executeFileRead(Json{{"path", "C:/Data/lines.txt"}});
  ASSERT_TRUE(result.Success);
  const Json& data = result.OutputData;
  EXPECT_EQ(data["lines"], 200);
  EXPECT_EQ(data["truncated"], true);
  EXPECT_EQ(data["content"], content.substr(0, content.size() - 1));  // the \r stays
  // bytes and size describe the whole file even when content is cut.
  EXPECT_EQ(data["bytes"], content.size());
  EXPECT_EQ(data["size"], content.size());
  EXPECT_EQ(data["max_lines"], 200);
  EXPECT_EQ(data["path"], R"(C:\Data\lines.txt)");
  EXPECT_EQ(data["modified_at"], "2026-01-31T08:15:00Z");
  // Stdout is the indented JSON of the same OutputData.
  EXPECT_EQ(result.Stdout, EncodeJSON(data, JsonOptions::Indented()));

  // Below one line no limit applies, and the empty last line counts.
  auto all = executeFileRead(Json{{"path", "C:/Data/lines.txt"}, {"max_lines", 0.5}});
  EXPECT_EQ(all.OutputData["lines"], 201);
  EXPECT_EQ(all.OutputData["truncated"], false);
  EXPECT_EQ(all.OutputData["max_lines"], 0);
  EXPECT_EQ(all.OutputData["content"], content);

  // max_lines given as text is ignored, so limit 2 applies. Lines are cut at '\n', so the second
  // line keeps its '\r'.
  auto few = executeFileRead(Json{{"path", "C:/Data/lines.txt"}, {"max_lines", "3"}, {"limit", 2}});
  EXPECT_EQ(few.OutputData["content"], "line 1\r\nline 2\r");
  EXPECT_EQ(few.OutputData["lines"], 2);
}

// The lone byte between 'a' and 'b' is not valid UTF-8. It comes out as U+FFFD in the JSON text
// rather than failing the read.
TEST_F(FileInspectTest, ReadReplacesInvalidUtf8InTheOutput) {
  put(R"(C:\Data\bin.txt)",
      "a\xff"
      "b");
  auto result = executeFileRead(Json{{"path", R"(C:\Data\bin.txt)"}});
  ASSERT_TRUE(result.Success);
  EXPECT_NE(result.Stdout.find(R"("content": "a\ufffdb")"), std::string::npos) << result.Stdout;
}

// The protected path does not exist, yet the error names the matched fragment, so the
// read-protection check runs before any stat.
TEST_F(FileInspectTest, ReadFailures) {
  EXPECT_EQ(executeFileRead(Json{{"path", R"(C:\Data)"}}).Error->Text(), "path is a directory");
  EXPECT_EQ(executeFileRead(Json{{"path", R"(C:\Data\none)"}}).Error->Text(),
            R"(stat file: stat C:\Data\none: no such file or directory)");
  EXPECT_EQ(executeFileRead(Json{{"path", R"(C:\Users\bob\.ssh\id_rsa)"}}).Error->Text(),
            R"(path is protected from remote read access: \.ssh\)");
}

TEST_F(FileInspectTest, ExistsAndStat) {
  put(R"(C:\Data\f.txt)", "hello");
  fs::permissions(native(R"(C:\Data\f.txt)"), fs::perms(0640));
  setFixedTime(R"(C:\Data\f.txt)");

  // A missing path is not a failure: exists is false, and Stdout stays empty.
  auto missing = executeFileExists(Json{{"path", R"(C:\Data\none)"}});
  ASSERT_TRUE(missing.Success);
  EXPECT_EQ(missing.Stdout, "");
  EXPECT_EQ(missing.OutputData, (Json{{"exists", false}, {"path", R"(C:\Data\none)"}}));

  auto present = executeFileExists(Json{{"path", R"(C:\Data\f.txt)"}});
  EXPECT_EQ(present.OutputData, (Json{{"exists", true},
                                      {"path", R"(C:\Data\f.txt)"},
                                      {"size", 5},
                                      {"is_dir", false},
                                      {"modified_at", "2026-01-31T08:15:00Z"}}));
  // The path under the NTDS directory is refused even though it does not exist. The error names
  // the lowercased prefix entry that matched.
  EXPECT_EQ(executeFileExists(Json{{"path", R"(C:\Windows\NTDS\x)"}}).Error->Text(),
            R"(path is protected from remote read access: c:\windows\ntds)");

  // mode is the letter form and permissions the four-digit octal form of the same bits.
  auto stat = executeFileStat(Json{{"path", R"(C:\Data\f.txt)"}});
  ASSERT_TRUE(stat.Success);
  EXPECT_EQ(stat.OutputData, (Json{{"name", "f.txt"},
                                   {"path", R"(C:\Data\f.txt)"},
                                   {"size", 5},
                                   {"is_dir", false},
                                   {"mode", "-rw-r-----"},
                                   {"permissions", "0640"},
                                   {"modified_at", "2026-01-31T08:15:00Z"}}));
  // The directory's bits are set explicitly so the expected mode text does not depend on the
  // umask.
  fs::permissions(native(R"(C:\Data)"), fs::perms(0755));
  auto dir = executeFileStat(Json{{"path", R"(C:\Data)"}});
  EXPECT_EQ(dir.OutputData["mode"], "drwxr-xr-x");
  EXPECT_EQ(dir.OutputData["is_dir"], true);
}

// 501 files f000 to f500 go past the default limit of 500. count is what was returned, and total
// is everything found.
TEST_F(FileInspectTest, ListDirIsSortedLimitedAndDescribesLinks) {
  for (int i = 0; i < 501; ++i)
    put(fmt::format(R"(C:\Data\many\f{:03})", i), "");
  auto result = executeFileListDir(Json{{"path", R"(C:\Data\many)"}});
  ASSERT_TRUE(result.Success);
  EXPECT_EQ(result.OutputData["count"], 500);
  EXPECT_EQ(result.OutputData["total"], 501);
  EXPECT_EQ(result.OutputData["truncated"], true);
  EXPECT_EQ(result.OutputData["limit"], 500);
  EXPECT_EQ(result.OutputData["entry_type"], "directory");
  // Entries come sorted by name and carry the full drive-style path.
  EXPECT_EQ(result.OutputData["entries"][0]["path"], R"(C:\Data\many\f000)");
  EXPECT_EQ(result.OutputData["entries"][499]["name"], "f499");

  put(R"(C:\Data\small\b.txt)", "12");
  // The link's target is the relative text "b.txt". "a-link" sorts before "b.txt", so it is entry
  // 0.
  fs::create_symlink("b.txt", native(R"(C:\Data\small\a-link)"));
  auto small = executeFileListDir(Json{{"path", R"(C:\Data\small)"}, {"limit", 10}});
  const Json& entries = small.OutputData["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["name"], "a-link");
  // The link is described by lstat, so its mode starts with 'L' and is not the target's.
  EXPECT_EQ(entries[0]["mode"], "Lrwxrwxrwx");
  EXPECT_EQ(entries[0]["size"], 5);  // the link's own size: the length of "b.txt"
  EXPECT_EQ(entries[1]["size"], 2);
  EXPECT_EQ(small.OutputData["truncated"], false);

  // Listing a regular file fails at the open step with "not a directory".
  EXPECT_EQ(executeFileListDir(Json{{"path", R"(C:\Data\small\b.txt)"}}).Error->Text(),
            R"(list directory: open C:\Data\small\b.txt: not a directory)");
}

// The link points at a directory holding 1000 bytes. Those bytes must not appear, because the walk
// counts the link as one file of its own size.
TEST_F(FileInspectTest, DiskUsageCountsFilesAndDirectoriesWithoutFollowingLinks) {
  put(R"(C:\Data\tree\a.txt)", "12345");
  put(R"(C:\Data\tree\sub\b.txt)", "123");
  put(R"(C:\Data\elsewhere\big.txt)", std::string(1000, 'x'));
  fs::create_symlink(native(R"(C:\Data\elsewhere)"), native(R"(C:\Data\tree\link)"));
  // The link was made with an absolute local target, so its own size is the length of that path
  // text.
  const auto linkSize = static_cast<std::int64_t>(native(R"(C:\Data\elsewhere)").string().size());

  auto tree = executeFileDiskUsage(Json{{"path", R"(C:\Data\tree)"}});
  ASSERT_TRUE(tree.Success);
  EXPECT_EQ(tree.OutputData["files"], 3);  // a.txt, b.txt and the link itself
  EXPECT_EQ(tree.OutputData["directories"], 2);
  // 5 bytes from a.txt plus 3 from b.txt make 8, plus the link's size. The two directories are
  // tree and sub.
  EXPECT_EQ(tree.OutputData["bytes_used"], 8 + linkSize);
  EXPECT_EQ(tree.OutputData["errors"], 0);
  EXPECT_EQ(tree.OutputData["first_error"], "");
  EXPECT_EQ(tree.OutputData["truncated"], false);
  EXPECT_EQ(tree.OutputData["max_entries"], 100000);
  EXPECT_TRUE(tree.OutputData["calculated_at"].get<std::string>().ends_with("Z"));

  // A file given as the root counts as one file with no directories.
  auto single = executeFileDiskUsage(Json{{"path", R"(C:\Data\tree\a.txt)"}});
  EXPECT_EQ(single.OutputData["files"], 1);
  EXPECT_EQ(single.OutputData["directories"], 0);
  EXPECT_EQ(single.OutputData["bytes_used"], 5);

  // A missing root still succeeds. The lstat failure is counted in errors and kept as first_error.
  auto missing = executeFileDiskUsage(Json{{"path", R"(C:\Data\none)"}});
  ASSERT_TRUE(missing.Success);
  EXPECT_EQ(missing.OutputData["errors"], 1);
  EXPECT_EQ(missing.OutputData["first_error"], R"(lstat C:\Data\none: no such file or directory)");
}

// Creates `count` empty files named 000000.. in `dir`.
void makeEmptyFiles(const fs::path& dir, int count) {
  fs::create_directories(dir);
  // The name is built once with six placeholder zeros, and digits is the offset where they start.
  std::string name = (dir / "000000").string();
  const std::size_t digits = name.size() - 6;
  for (int i = 0; i < count; ++i) {
    // Writes i's decimal digits from the last position backwards, so i = 42 gives 000042.
    for (int n = i, d = 5; d >= 0; --d, n /= 10)
      name[digits + d] = static_cast<char>('0' + n % 10);
    // Opening with O_CREAT and closing at once leaves each file empty.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

TEST_F(FileInspectTest, DiskUsageStopsCountingAtTheBudget) {
  // A file system of its own where the host allows it: it is made and thrown
  // away at once.
  const fs::path huge = native(R"(C:\Data\huge)");
  fs::create_directories(huge);
  // The result is kept so the unmount below runs only when this mount succeeded. Otherwise the
  // files are made on the existing file system.
  const bool mounted = ::mount("tmpfs", huge.c_str(), "tmpfs", 0, "size=64m") == 0;
  // root + a + 99,998 files in a = 100,000 items; b is not entered, c.txt is
  // passed over uncounted.
  makeEmptyFiles(huge / "a", static_cast<int>(kMaxDiskUsageEntries) - 2);
  put(R"(C:\Data\huge\b\x.txt)", "123");
  put(R"(C:\Data\huge\c.txt)", "1234");
  auto result = executeFileDiskUsage(Json{{"path", R"(C:\Data\huge)"}});
  // The unmount runs before the assertions, so a failed ASSERT cannot leave the mount behind.
  // MNT_DETACH lets it detach even while in use.
  if (mounted) ::umount2(huge.c_str(), MNT_DETACH);
  ASSERT_TRUE(result.Success);
  // The count stops at the budget, so x.txt and c.txt are left out. Every counted file is empty,
  // which makes bytes_used 0. The two directories are the root and a.
  EXPECT_EQ(result.OutputData["files"], kMaxDiskUsageEntries - 2);
  EXPECT_EQ(result.OutputData["directories"], 2);
  EXPECT_EQ(result.OutputData["bytes_used"], 0);
  EXPECT_EQ(result.OutputData["truncated"], true);
}

}  // namespace
}  // namespace vostrel::actions
