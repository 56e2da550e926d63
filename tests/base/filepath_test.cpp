#include "base/filepath.h"

#include <gtest/gtest.h>

#include <vector>

namespace vostrel::filepath {
namespace {

TEST(FilepathTest, WindowsClean) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"a//b/./c/", "a\\b\\c"},
      {"abc/./../def", "def"},
      {"../../abc", "..\\..\\abc"},
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"c:..\\abc", "c:..\\abc"},
      {"/", "\\"},
      {"\\\\host\\share\\foo\\..\\bar", "\\\\host\\share\\bar"},
      {"//host/share/foo/../../../../baz", "\\\\host\\share\\baz"},
      {"\\\\a\\b", "\\\\a\\b"},
      {"///abc", "\\\\\\abc"},
      {"//abc//", "\\\\abc\\\\"},
      {"\\\\.\\C:\\a\\..\\..\\..\\bar", "\\\\.\\C:\\bar"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"},
      {"\\\\.\\pipe\\vostrel-agent", "\\\\.\\pipe\\vostrel-agent"},
      {"\\\\.\\UNC\\host\\share\\a\\..", "\\\\.\\UNC\\host\\share\\"},
      // Cleaning never turns a relative path into a drive or device path.
      {"a/../c:", ".\\c:"},
      {"a/../c:/a", ".\\c:\\a"},
      {"a/../../c:", "..\\c:"},
      {".\\c:", ".\\c:"},
      {"foo:bar", "foo:bar"},
      {"/a/../?"
       "?/a",
       "\\.\\??\\a"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(WindowsClean(in), want) << in;
}

TEST(FilepathTest, WindowsJoin) {
  const std::pair<std::vector<std::string_view>, std::string_view> cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"directory", "file"}, "directory\\file"},
      {{"C:\\Program Files", "Vostrel", "data"}, "C:\\Program Files\\Vostrel\\data"},
      {{"C:\\Windows\\", "System32"}, "C:\\Windows\\System32"},
      {{"C:\\Windows\\", ""}, "C:\\Windows"},
      {{"C:", "a"}, "C:a"},
      {{"C:", "", "b"}, "C:b"},
      {{"C:", ""}, "C:."},
      {{"C:", "\\a"}, "C:\\a"},
      {{"a:\\b\\c", "x\\..\\y:\\..\\..\\z"}, "a:\\b\\z"},
      {{"\\\\host\\share", "foo"}, "\\\\host\\share\\foo"},
      {{"//host/share", "foo/bar"}, "\\\\host\\share\\foo\\bar"},
      {{"\\", "a", "b"}, "\\a\\b"},
      {{"\\", "\\\\a\\b", "c"}, "\\a\\b\\c"},
      {{"\\\\", "a", "b"}, "\\\\a\\b"},
      {{"\\", "??\\a"}, "\\.\\??\\a"},
  };
  for (const auto& [elems, want] : cases) {
    EXPECT_EQ(WindowsJoin(elems), want) << (elems.empty() ? "" : elems.front());
  }
}

// POSIX cleaning treats a backslash as an ordinary character and drops a .. that would climb above
// "/". Joining only empty elements gives an empty string.
TEST(FilepathTest, PosixCleanAndJoin) {
  const std::pair<std::string_view, std::string_view> cleans[] = {
      {"", "."},       {"/", "/"},        {"//a//b/", "/a/b"},
      {"/../a", "/a"}, {"a/../..", ".."}, {"a\\b", "a\\b"},
  };
  for (const auto& [in, want] : cleans)
    EXPECT_EQ(PosixClean(in), want) << in;
  EXPECT_EQ(PosixJoin({"/var/x/", "", "logs"}), "/var/x/logs");
  EXPECT_EQ(PosixJoin({"", ""}), "");
}

// A first element starting with "/" keeps the POSIX form, while a drive or even a plain relative
// name gives the Windows form.
TEST(FilepathTest, JoinKeepsTheFormOfTheFirstElement) {
  EXPECT_EQ(Join({"/var/lib/vostrel", "logs"}), "/var/lib/vostrel/logs");
  EXPECT_EQ(Join({"C:\\ProgramData/Vostrel", "logs"}), "C:\\ProgramData\\Vostrel\\logs");
  EXPECT_EQ(Join({"data", "logs"}), "data\\logs");
}

}  // namespace
}  // namespace vostrel::filepath
