/*
 * Tests path checking in layers: validateFilePath's shape rules on a cleaned path, the
 * protected-prefix and sensitive-read tables, and the resolving validators that follow links
 * before judging write access. PathResolutionTest adds links from C:\Data into C:\Windows and to a
 * directory outside the drives. That lets resolved paths be compared with merely cleaned ones. The
 * input readers wrap these checks with field names and message prefixes. validateCopyMovePaths
 * checks a source and destination pair in a fixed order.
 */
#include "actions/file_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "actions/drives_fixture.h"
#include "base/filepath.h"

namespace vostrel::actions {
namespace {

struct ShapeCase {
  std::string path;   // as received; validated after cleaning
  std::string error;  // empty: accepted
};

// Each path goes through WindowsClean first, so slashes become backslashes and ".." segments
// collapse, which is why the Windows case passes. A ".." inside a name is still refused. The
// newline-and-semicolon case shows control characters are reported before metacharacters.
TEST(ValidateFilePathTest, ShapeRuleInOrder) {
  // Three bytes for "C:\" plus the rest make exactly kMaxPathBytes; one byte more fails.
  const std::string longOk = "C:\\" + std::string(kMaxPathBytes - 3, 'a');
  const ShapeCase cases[] = {
      {"C:/Data/x.txt", ""},
      {R"(C:\Data\..\Windows\win.ini)", ""},
      {R"(C:\Program Files (x86)\App_1\a-b+c@d,e=f.txt)", ""},
      {R"(C:\a:b)", ""},
      {longOk, ""},
      {longOk + "b", "path too long (max 4096 characters)"},
      {std::string("C:\\a\0b", 6), "path contains null byte"},
      {"C:\\a\x01"
       "b",
       "path contains control character 0x01"},
      {"C:\\a\nb;", "path contains control character 0x0a"},
      {"C:\\a\x1f", "path contains control character 0x1f"},
      {R"(C:\PROGRA~1\x)", "path contains disallowed shell metacharacter"},
      {R"(C:\a;b)", "path contains disallowed shell metacharacter"},
      {R"(C:\a$b)", "path contains disallowed shell metacharacter"},
      {R"(C:\a'b)", "path contains disallowed shell metacharacter"},
      {R"(\\server\share\file)", "path contains disallowed characters"},
      {"C:\\caf\xc3\xa9\\x", "path contains disallowed characters"},
      {"C:\\a\x7f", "path contains disallowed characters"},
      {R"(C:\a[1])", "path contains disallowed characters"},
      {"1:\\x", "path contains disallowed characters"},
      {"C:", "path must be absolute"},
      {"C:relative.txt", "path must be absolute"},
      {R"(C:\reports\report..txt)", "path contains '..' traversal"},
  };
  for (const auto& c : cases) {
    auto status = validateFilePath(filepath::WindowsClean(c.path));
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << c.path << ": " << status.error().Text();
    } else {
      ASSERT_FALSE(status.has_value()) << c.path;
      EXPECT_EQ(status.error().Text(), c.error) << c.path;
    }
  }
  // The empty path is checked directly and gets its own message.
  EXPECT_EQ(validateFilePath("").error().Text(), "path is empty");
}

struct MatchCase {
  std::string path;
  std::optional<std::string> protectedEntry;
  std::optional<std::string> sensitiveEntry;
};

// From the cases: prefixes match whole segments regardless of case, after cleaning, so windowsold
// and configs do not match. Fragments such as "\.ssh\" match anywhere. Because "\.ssh\" needs a
// trailing separator, a user's .ssh directory alone does not match, and Administrator's needs its
// own prefix entry. One path can match both tables.
TEST(ProtectedPathsTest, PrefixesAndFragments) {
  const MatchCase cases[] = {
      {R"(C:\Windows\x)", R"(c:\windows)", std::nullopt},
      {R"(c:\WINDOWS)", R"(c:\windows)", std::nullopt},
      {R"(C:\windowsold\x)", std::nullopt, std::nullopt},
      {R"(D:\Windows\x)", std::nullopt, std::nullopt},
      {"C:/Data/../Windows/x", R"(c:\windows)", std::nullopt},
      {R"(C:\Program Files (x86)\App)", R"(c:\program files (x86))", std::nullopt},
      {R"(C:\Program Files\App)", R"(c:\program files)", std::nullopt},
      {R"(C:\ProgramData)", R"(c:\programdata)", std::nullopt},
      {R"(C:\inetpub\wwwroot)", R"(c:\inetpub)", std::nullopt},
      {R"(D:\Users\bob\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Startup\x.lnk)",
       R"(\appdata\roaming\microsoft\windows\start menu\programs\startup)", std::nullopt},
      {R"(C:\Windows\System32\config\SAM)", R"(c:\windows)", R"(c:\windows\system32\config)"},
      {R"(C:\Windows\System32\configs)", R"(c:\windows)", std::nullopt},
      {R"(C:\Windows\NTDS\ntds.dit)", R"(c:\windows)", R"(c:\windows\ntds)"},
      {R"(E:\backup\ntds.dit)", std::nullopt, R"(\ntds.dit)"},
      {R"(C:\Users\Administrator\.ssh)", std::nullopt, R"(c:\users\administrator\.ssh)"},
      {R"(C:\Users\bob\.ssh\id_rsa)", std::nullopt, R"(\.ssh\)"},
      {R"(C:\Users\bob\.ssh)", std::nullopt, std::nullopt},
      {R"(C:\Users\bob\AppData\Roaming\Microsoft\Protect\S-1\key)", std::nullopt,
       R"(\appdata\roaming\microsoft\protect\)"},
      {R"(C:\Users\bob\AppData\Local\Microsoft\Credentials\x)", std::nullopt,
       R"(\appdata\local\microsoft\credentials\)"},
      {R"(C:\Users\bob\AppData\Roaming\Microsoft\Credentials\x)", std::nullopt,
       R"(\appdata\roaming\microsoft\credentials\)"},
  };
  // Turns the optional view into an optional string so EXPECT_EQ can compare it with the case and
  // print it.
  auto text = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(isBlacklistedPath(c.path)), c.protectedEntry) << c.path;
    EXPECT_EQ(text(isSensitiveReadPath(c.path)), c.sensitiveEntry) << c.path;
  }
}

class PathResolutionTest : public DrivesFixture {
 protected:
  PathResolutionTest() {
    // C:\Windows is created so the win link has a target that resolves.
    std::filesystem::create_directories(native(R"(C:\Windows)"));
    std::filesystem::create_symlink(native(R"(C:\Windows)"), native(R"(C:\Data\win)"));
    std::filesystem::create_symlink(outside(), native(R"(C:\Data\out)"));
  }
};

// Write validation resolves links and ".." and then checks protection on the real path. Quoted
// paths in the message show escaped backslashes.
TEST_F(PathResolutionTest, WriteValidationFollowsLinksIntoProtectedDirectories) {
  EXPECT_EQ(validateExplicitWritePath(R"(C:\Data\win\x.txt)").error().Text(),
            R"(real path "C:\\Windows\\x.txt" is inside protected system directory "c:\\windows")");
  EXPECT_EQ(
      validateExplicitWritePath(R"(C:\Data\..\Windows\win.ini)").error().Text(),
      R"(real path "C:\\Windows\\win.ini" is inside protected system directory "c:\\windows")");
  // Reading there is allowed, through the link as well.
  EXPECT_EQ(validateExplicitReadPath(R"(C:\Data\..\Windows\win.ini)").value(),
            R"(C:\Windows\win.ini)");
  put(R"(C:\Windows\win.ini)", "x");
  EXPECT_EQ(validateExplicitReadPath(R"(C:\Data\win\win.ini)").value(), R"(C:\Windows\win.ini)");
}

// A new file resolves through its existing parent. A missing parent fails with the lstat error on
// that parent.
TEST_F(PathResolutionTest, NewFilesResolveThroughTheirParent) {
  EXPECT_EQ(validateExplicitWritePath("C:/Data/new.txt").value(), R"(C:\Data\new.txt)");
  EXPECT_EQ(
      validateExplicitWritePath(R"(C:\Missing\x.txt)").error().Text(),
      R"(cannot resolve path "C:\\Missing\\x.txt": lstat C:\Missing: no such file or directory)");
  // A link that leaves the drives does not resolve: nothing to write into.
  EXPECT_EQ(
      validateExplicitWritePath(R"(C:\Data\out\x.txt)").error().Text(),
      R"(cannot resolve path "C:\\Data\\out\\x.txt": lstat C:\Data\out: no such file or directory)");
  // For reading it stays the cleaned path, which the file layer then refuses
  // to follow.
  EXPECT_EQ(validateExplicitReadPath(R"(C:\Data\out\x.txt)").value(), R"(C:\Data\out\x.txt)");
}

// A non-string or empty path reads as absent. validatedReadPath prefixes shape errors with
// "invalid path:", and validatedWritePath names whichever field it was asked for.
TEST_F(PathResolutionTest, InputReadersAndReadRules) {
  EXPECT_EQ(validatedReadPath(Json{{"path", R"(C:\Users\bob\.ssh\id_rsa)"}}).error().Text(),
            R"(path is protected from remote read access: \.ssh\)");
  EXPECT_EQ(validatedReadPath(Json{{"path", 5}}).error().Text(), "path is required");
  EXPECT_EQ(validatedReadPath(Json{{"path", ""}}).error().Text(), "path is required");
  EXPECT_EQ(validatedReadPath(Json{{"path", "C:rel"}}).error().Text(),
            "invalid path: path must be absolute");
  EXPECT_EQ(validatedWritePath(Json::object(), "backup_path").error().Text(),
            "backup_path is required");
  // Write validation returns the shape error without a prefix.
  EXPECT_EQ(validatedWritePath(Json{{"path", "C:rel"}}, "path").error().Text(),
            "path must be absolute");
}

// The cases show the order: both fields present, then source shape, destination shape, source
// prefix and destination prefix, all on cleaned paths. Resolution comes next, source first and
// then destination. The Program Files case shows the destination's prefix check beating the
// source's resolution failure.
TEST_F(PathResolutionTest, CopyMovePairCheckOrder) {
  struct Case {
    Json input;
    std::string error;
  };
  const Case cases[] = {
      {Json{{"source_path", R"(C:\Data\a)"}}, "source_path and destination_path are required"},
      {Json{{"source_path", "C:a"}, {"destination_path", "x;"}},
       "invalid source_path: path must be absolute"},
      {Json{{"source_path", R"(C:\Data\a)"}, {"destination_path", "x;"}},
       "invalid destination_path: path contains disallowed shell metacharacter"},
      {Json{{"source_path", R"(C:\Windows\a)"}, {"destination_path", R"(C:\Program Files\b)"}},
       R"(source_path is inside protected system directory "c:\\windows")"},
      {Json{{"source_path", R"(C:\Missing\a)"}, {"destination_path", R"(C:\Program Files\b)"}},
       R"(destination_path is inside protected system directory "c:\\program files")"},
      {Json{{"source_path", R"(C:\Missing\a)"}, {"destination_path", R"(C:\Data\win\b)"}},
       R"(source_path: cannot resolve path "C:\\Missing\\a": lstat C:\Missing: no such file or directory)"},
      {Json{{"source_path", R"(C:\Data\a)"}, {"destination_path", R"(C:\Data\win\b)"}},
       R"(destination_path: real path "C:\\Windows\\b" is inside protected system directory "c:\\windows")"},
  };
  for (const auto& c : cases) {
    auto pair = validateCopyMovePaths(c.input);
    ASSERT_FALSE(pair.has_value()) << c.input.dump();
    EXPECT_EQ(pair.error().Text(), c.error) << c.input.dump();
  }
  // sub\..\b collapses during cleaning, so sub never has to exist.
  auto pair = validateCopyMovePaths(
      Json{{"source_path", "C:/Data/a"}, {"destination_path", R"(C:\Data\sub\..\b)"}});
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  EXPECT_EQ(pair->source, R"(C:\Data\a)");
  EXPECT_EQ(pair->destination, R"(C:\Data\b)");
}

}  // namespace
}  // namespace vostrel::actions
