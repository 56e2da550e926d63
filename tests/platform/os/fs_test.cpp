/*
 * Tests the mapping between Windows drive paths and native paths under a drives root taken from
 * VOSTREL_DRIVES_ROOT, where drive letter X is the directory root/X. ToNative and FromNative
 * convert lexically. RealPath and ResolveNative follow symbolic links but treat real locations
 * outside the drives as missing, and ReadFileBounded reads only regular files up to a byte limit.
 * DrivesTest builds drives C and D plus an outside directory next to the root, so the tests can
 * check that links do not lead out.
 */
#include "platform/os/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"

namespace vostrel::os {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Creates the parent directories first, so callers can write deep paths in one call.
void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A drives root in a temp directory, with a place outside it.
class DrivesTest : public ::testing::Test {
 protected:
  // root_ is built from dir_ and env_ from root_, which relies on the declaration order dir_,
  // root_, env_.
  DrivesTest() : root_(dir_.Path() / "drives"), env_("VOSTREL_DRIVES_ROOT", root_.c_str()) {
    fs::create_directories(root_ / "C" / "data");
    fs::create_directories(root_ / "D" / "x");
    fs::create_directories(dir_.Path() / "outside");
    WriteFile(root_ / "C" / "data" / "file", "inside");
    WriteFile(dir_.Path() / "outside" / "secret", "outside");
  }

  // Native path of a location under the root; R("") is the root itself.
  std::string R(const std::string& rel) const { return (root_ / rel).string(); }

  TempDir dir_;
  fs::path root_;
  ScopedEnv env_;
};

TEST_F(DrivesTest, MapsDrivePathsBothWays) {
  struct Case {
    std::string windows, native, back;
  };
  // Either slash works, repeated or trailing separators are dropped, the letter comes back
  // upper-cased, and "." and ".." are resolved lexically. For example "c:/a//b/" maps to
  // root/C/a/b and back to "C:\a\b", while an absolute native path passes through both ways
  // unchanged.
  const Case cases[] = {
      {"C:\\a\\b", R("C/a/b"), "C:\\a\\b"},
      {"c:/a//b/", R("C/a/b"), "C:\\a\\b"},
      {"D:\\", R("D"), "D:\\"},
      {"C:\\a\\.\\b\\..\\c", R("C/a/c"), "C:\\a\\c"},
      // ".." stops at the drive's root.
      {"C:\\..\\..\\etc\\passwd", R("C/etc/passwd"), "C:\\etc\\passwd"},
      {"/usr/bin/../lib", "/usr/bin/../lib", "/usr/bin/../lib"},
  };
  for (const auto& c : cases) {
    auto native = ToNative(c.windows);
    ASSERT_TRUE(native.has_value()) << c.windows << ": " << native.error().Text();
    EXPECT_EQ(*native, c.native) << c.windows;
    EXPECT_EQ(FromNative(*native), c.back) << c.windows;
  }
}

TEST_F(DrivesTest, NativePathsOutsideEveryDriveStayNative) {
  for (const std::string& p :
       {R(""), R("c/x"), R("CD/x"), dir_.Str() + "/outside", std::string("relative")}) {
    EXPECT_EQ(FromNative(p), p);
  }
  // FromNative normalises first, so root/C/../D/x lands on drive D.
  EXPECT_EQ(FromNative(R("C/../D/x")), "D:\\x");
}

TEST_F(DrivesTest, RefusesPathsWithoutAPlaceOnTheHost) {
  // A bare letter, a drive-relative path, a UNC path, a relative path and an empty path have no
  // place under the root. The error quotes the path with backslashes doubled and a NUL shown as
  // \x00.
  const std::pair<std::string, std::string> cases[] = {
      {"C:", "path \"C:\" is neither a drive path nor a native path"},
      {"C:x", "path \"C:x\" is neither a drive path nor a native path"},
      {"\\\\host\\share\\x",
       "path \"\\\\\\\\host\\\\share\\\\x\" is neither a drive path nor a "
       "native path"},
      {"relative\\x", "path \"relative\\\\x\" is neither a drive path nor a native path"},
      {"", "path \"\" is neither a drive path nor a native path"},
      {std::string("C:\\a\0b", 6), "invalid path \"C:\\\\a\\x00b\": contains a NUL byte"},
  };
  for (const auto& [path, text] : cases) {
    auto native = ToNative(path);
    ASSERT_FALSE(native.has_value()) << path;
    EXPECT_EQ(native.error().Text(), text);
  }
}

// Unset and empty both fall back to the default root. A relative value is joined to the current
// directory and normalised, which drops "." and the trailing slash.
TEST(DrivesRootTest, DefaultsAndMakesRelativeRootsAbsolute) {
  {
    ScopedEnv env("VOSTREL_DRIVES_ROOT", nullptr);
    EXPECT_EQ(DrivesRoot(), "/var/lib/vostrel/drives");
    EXPECT_EQ(*ToNative("C:\\x"), "/var/lib/vostrel/drives/C/x");
  }
  {
    ScopedEnv env("VOSTREL_DRIVES_ROOT", "");
    EXPECT_EQ(DrivesRoot(), "/var/lib/vostrel/drives");
  }
  {
    ScopedEnv env("VOSTREL_DRIVES_ROOT", "sandbox/./drives/");
    EXPECT_EQ(DrivesRoot(), (fs::current_path() / "sandbox/drives").string());
  }
}

TEST_F(DrivesTest, LinksInsideTheRootResolve) {
  fs::create_directory_symlink(root_ / "C" / "data", root_ / "C" / "abs");
  fs::create_directory_symlink("../D/x", root_ / "C" / "rel");
  // abs is an absolute link within C and rel is a relative link across to D. Results come back in
  // drive form, including for a native input.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\data\\file", "C:\\data\\file"},
      {"C:\\abs\\file", "C:\\data\\file"},
      {"C:\\rel", "D:\\x"},
      {"C:\\rel\\..\\data", "C:\\data"},  // ".." is lexical, before the links
      {R("C/abs/file"), "C:\\data\\file"},
  };
  for (const auto& [path, real] : cases) {
    auto got = RealPath(path);
    ASSERT_TRUE(got.has_value()) << path << ": " << got.error().Text();
    EXPECT_EQ(*got, real) << path;
  }
  // ResolveNative gives the native location with links followed, the same as canonical.
  EXPECT_EQ(*ResolveNative("C:\\abs\\file"), fs::canonical(R("C/data/file")).string());
}

TEST_F(DrivesTest, RealLocationsOutsideTheDrivesDoNotExist) {
  fs::create_directory_symlink(dir_.Path() / "outside", root_ / "C" / "out");
  fs::create_directory_symlink("../..", root_ / "C" / "up");    // the root's parent
  fs::create_directory_symlink("..", root_ / "C" / "rootdir");  // the root itself
  // Links to the outside, to the root's parent or to the root itself, a missing file, and ".."
  // that stops at the drive are all reported as not existing. RealPath and ReadFileBounded give
  // the same text.
  const std::string cases[] = {
      "C:\\out",     "C:\\out\\secret", "C:\\up\\outside\\secret",
      "C:\\rootdir", "C:\\missing",     "C:\\..\\..\\outside\\secret"};  // ".." stops at the drive
  for (const auto& path : cases) {
    auto got = RealPath(path);
    ASSERT_FALSE(got.has_value()) << path << " -> " << *got;
    EXPECT_EQ(got.error().Text(), "lstat " + path + ": no such file or directory");
    auto read = ReadFileBounded(path, 100);
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().Text(), "lstat " + path + ": no such file or directory");
  }
  // A native path is used as it is, wherever it leads.
  EXPECT_EQ(*ReadFileBounded((root_ / "C" / "out" / "secret").string(), 100), "outside");
}

// Resolved locations still map back to drive paths when VOSTREL_DRIVES_ROOT names a link to the
// root.
TEST_F(DrivesTest, RootReachedThroughALinkStillMapsBack) {
  fs::create_directory_symlink(root_, dir_.Path() / "rootlink");
  ScopedEnv env("VOSTREL_DRIVES_ROOT", (dir_.Path() / "rootlink").c_str());
  EXPECT_EQ(*RealPath("C:\\data\\file"), "C:\\data\\file");
  EXPECT_EQ(*ReadFileBounded("C:\\data\\file", 100), "inside");
}

// The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9, and an empty file
// reads as empty.
TEST_F(DrivesTest, ReadFileBoundedReadsAtMostTheLimit) {
  WriteFile(root_ / "C" / "ten", "0123456789");
  EXPECT_EQ(*ReadFileBounded("C:\\ten", 10), "0123456789");
  auto over = ReadFileBounded("C:\\ten", 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "read C:\\ten: file larger than 9 bytes");
  WriteFile(root_ / "C" / "empty", "");
  EXPECT_EQ(*ReadFileBounded("C:\\empty", 9), "");
}

TEST_F(DrivesTest, ReadFileBoundedRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(mkfifo(R("C/fifo").c_str(), 0600), 0);
  auto fifo = ReadFileBounded("C:\\fifo", 100);  // must not wait for a writer
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().Text(), "read C:\\fifo: not a regular file");
  auto dir = ReadFileBounded("C:\\data", 100);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Text(), "read C:\\data: not a regular file");
  // Native device paths are checked too, so /dev/zero is refused instead of being read up to the
  // limit.
  auto dev = ReadFileBounded("/dev/zero", 100);
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().Text(), "read /dev/zero: not a regular file");
}

}  // namespace
}  // namespace vostrel::os
