/*
 * Checks the Windows paths that file actions receive before anything is read, written, copied or
 * moved. validateFilePath applies purely textual tests in a fixed order. matchList lower-cases a
 * cleaned path and compares it against prefix and fragment tables, which gives the protected list
 * (used for write, copy and move) and the sensitive list (used for read). The resolving functions
 * follow links through os::RealPath, so the tables see the real location. The public validators
 * chain cleaning, the shape test and resolution in that order, and keep no state between calls.
 */
#include "actions/file_paths.h"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string_view>

#include "actions/input.h"
#include "base/filepath.h"
#include "base/text.h"
#include "platform/os/fs.h"

namespace vostrel::actions {
namespace {

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// Searched for anywhere in the path before the shape test. None of these characters is a shape
// character, so this check only changes which error a path gets: "shell metacharacter" instead of
// the generic "disallowed characters".
constexpr std::string_view kShellMetacharacters = ";|&$`!<>\"'*?~#\n\r";

// The characters allowed after the "X:" drive prefix, including a further colon.
bool isShapeCharacter(char c) {
  static constexpr std::string_view kOthers = "\\-_.+:@, =()";
  return isAsciiLetter(c) || isAsciiDigit(c) || kOthers.find(c) != std::string_view::npos;
}

// ^[a-zA-Z]:[\\a-zA-Z0-9\-_.+:@, =()]+$
bool matchesAcceptedShape(std::string_view path) {
  // At least one character must follow "X:", so "C:" alone fails. The third character is not
  // required to be a backslash here; validateFilePath reports "C:foo" as not absolute.
  if (path.size() < 3 || !isAsciiLetter(path[0]) || path[1] != ':') return false;
  for (char c : path.substr(2)) {
    if (!isShapeCharacter(c)) return false;
  }
  return true;
}

// Views into the static tables below, so the string_views returned by matchList outlive the call.
struct PathList {
  std::span<const std::string_view> prefixes;
  std::span<const std::string_view> fragments;
};

// Entries are lower-case with backslashes because matchList compares a cleaned, lower-cased path.
// "c:\program files (x86)" needs its own entry: after the "c:\program files" prefix comes a space,
// not a backslash, so that prefix does not match it.
constexpr std::array<std::string_view, 5> kProtectedPrefixes = {
    R"(c:\windows)", R"(c:\program files)", R"(c:\program files (x86))", R"(c:\programdata)",
    R"(c:\inetpub)"};
// Fragments match anywhere in the path, so this one covers every profile directory on any drive.
constexpr std::array<std::string_view, 1> kProtectedFragments = {
    R"(\appdata\roaming\microsoft\windows\start menu\programs\startup)"};

constexpr std::array<std::string_view, 4> kSensitivePrefixes = {
    R"(c:\windows\system32\config)", R"(c:\windows\system32\microsoft\protect)",
    R"(c:\windows\ntds)", R"(c:\users\administrator\.ssh)"};
constexpr std::array<std::string_view, 5> kSensitiveFragments = {
    R"(\appdata\roaming\microsoft\protect\)", R"(\appdata\roaming\microsoft\credentials\)",
    R"(\appdata\local\microsoft\credentials\)", R"(\.ssh\)", R"(\ntds.dit)"};

// The entries are ASCII without any letter that another script lower-cases
// into ASCII, so ASCII case folding matches them exactly as a full Unicode
// folding would.
std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The path is cleaned again here, so callers may pass it uncleaned. Prefixes are tried before
// fragments. A prefix matches only on equality or when a backslash follows it: "c:\windows"
// matches "C:\Windows" and "C:\Windows\x" but not "C:\WindowsOld".
std::optional<std::string_view> matchList(std::string_view path, const PathList& list) {
  const std::string lower = asciiLower(filepath::WindowsClean(path));
  const std::string_view p = lower;
  for (std::string_view prefix : list.prefixes) {
    if (p == prefix ||
        (p.starts_with(prefix) && p.size() > prefix.size() && p[prefix.size()] == '\\')) {
      return prefix;
    }
  }
  for (std::string_view fragment : list.fragments) {
    if (p.find(fragment) != std::string_view::npos) return fragment;
  }
  return std::nullopt;
}

}  // namespace

// Each test assumes the ones before it passed, and the first failure decides the message. The null
// byte is checked before the 1–31 range so it gets its own text. The ".." test rejects any name
// holding two dots in a row, for example "C:\a..b", not only a ".." element.
Status validateFilePath(std::string_view path) {
  if (path.empty()) return Fail("path is empty");
  if (path.size() > kMaxPathBytes) {
    return Fail(fmt::format("path too long (max {} characters)", kMaxPathBytes));
  }
  if (path.find('\0') != std::string_view::npos) return Fail("path contains null byte");
  for (char c : path) {
    const auto code = static_cast<unsigned char>(c);
    if (code >= 1 && code <= 31) {
      return Fail(fmt::format("path contains control character 0x{:02x}", code));
    }
  }
  if (path.find_first_of(kShellMetacharacters) != std::string_view::npos) {
    return Fail("path contains disallowed shell metacharacter");
  }
  if (!matchesAcceptedShape(path)) return Fail("path contains disallowed characters");
  // Index 2 exists because the shape test needs at least three characters.
  if (path[2] != '\\') return Fail("path must be absolute");
  if (path.find("..") != std::string_view::npos) return Fail("path contains '..' traversal");
  return {};
}

std::optional<std::string_view> isBlacklistedPath(std::string_view path) {
  return matchList(path, {kProtectedPrefixes, kProtectedFragments});
}

std::optional<std::string_view> isSensitiveReadPath(std::string_view path) {
  return matchList(path, {kSensitivePrefixes, kSensitiveFragments});
}

// Only the last element may be missing. If the parent does not resolve either, the result is a
// "cannot resolve path" error wrapping the OS error.
Result<std::string> resolveAndCheckBlacklist(std::string_view path) {
  auto real = os::RealPath(path);
  if (!real) {
    // A path that does not exist yet is as real as its parent directory.
    const std::string cleaned = filepath::WindowsClean(path);
    // For "C:\dir\new.txt" the separator is at 6, giving parent "C:\dir" and last "new.txt". For
    // "C:\new.txt" it is at 2, and the parent keeps the root backslash ("C:\") because "C:" alone
    // names the drive's current directory. With no backslash at all, the parent is ".".
    const std::size_t sep = cleaned.find_last_of('\\');
    const std::string parent =
        sep == std::string::npos ? "." : cleaned.substr(0, sep == 2 ? 3 : sep);
    const std::string_view last =
        std::string_view(cleaned).substr(sep == std::string::npos ? 0 : sep + 1);
    auto realParent = os::RealPath(parent);
    if (!realParent) {
      return Fail(
          Error::Wrap(fmt::format("cannot resolve path {}", Quote(path)), realParent.error()));
    }
    real = filepath::Join({*realParent, last});
  }
  // The blacklist is checked on the resolved location, so a link from an allowed directory into a
  // protected one is refused.
  std::string cleaned = filepath::WindowsClean(*real);
  if (auto entry = isBlacklistedPath(cleaned)) {
    return Fail(Errorf("real path {} is inside protected system directory {}", Quote(cleaned),
                       Quote(*entry)));
  }
  return cleaned;
}

// Never fails: an unresolvable path is cleaned and returned as given.
std::string resolveReadablePath(std::string_view path) {
  auto real = os::RealPath(path);
  return filepath::WindowsClean(real ? *real : path);
}

// The sensitive check uses the resolved path, so a link pointing into a sensitive location is
// refused too.
Result<std::string> validateExplicitReadPath(std::string_view path) {
  const std::string cleaned = filepath::WindowsClean(path);
  if (auto valid = validateFilePath(cleaned); !valid) {
    return Fail(Error::Wrap("invalid path", valid.error()));
  }
  std::string resolved = resolveReadablePath(cleaned);
  if (auto entry = isSensitiveReadPath(resolved)) {
    return Fail(Errorf("path is protected from remote read access: {}", *entry));
  }
  return resolved;
}

Result<std::string> validateExplicitWritePath(std::string_view path) {
  const std::string cleaned = filepath::WindowsClean(path);
  // Unlike the read variant, the shape error is returned without the "invalid path" wrapper.
  if (auto valid = validateFilePath(cleaned); !valid) return Fail(valid.error());
  return resolveAndCheckBlacklist(cleaned);
}

Result<std::string> validatedReadPath(const Json& input) {
  const std::string path = GetString(input, "path");
  if (path.empty()) return Fail("path is required");
  return validateExplicitReadPath(path);
}

Result<std::string> validatedWritePath(const Json& input, std::string_view key) {
  const std::string path = GetString(input, key);
  if (path.empty()) return Fail(Errorf("{} is required", key));
  return validateExplicitWritePath(path);
}

// Both shapes are validated before any blacklist test, so a shape error on either path wins. The
// cleaned paths are blacklist-checked before resolving, which refuses them without touching the
// file system, and checked again after resolving. The source uses the write resolver, so a missing
// source whose parent exists still passes here.
Result<PathPair> validateCopyMovePaths(const Json& input) {
  const std::string rawSource = GetString(input, "source_path");
  const std::string rawDestination = GetString(input, "destination_path");
  if (rawSource.empty() || rawDestination.empty()) {
    return Fail("source_path and destination_path are required");
  }
  const std::string source = filepath::WindowsClean(rawSource);
  const std::string destination = filepath::WindowsClean(rawDestination);
  if (auto valid = validateFilePath(source); !valid) {
    return Fail(Error::Wrap("invalid source_path", valid.error()));
  }
  if (auto valid = validateFilePath(destination); !valid) {
    return Fail(Error::Wrap("invalid destination_path", valid.error()));
  }
  if (auto entry = isBlacklistedPath(source)) {
    return Fail(Errorf("source_path is inside protected system directory {}", Quote(*entry)));
  }
  if (auto entry = isBlacklistedPath(destination)) {
    return Fail(Errorf("destination_path is inside protected system directory {}", Quote(*entry)));
  }
  auto realSource = resolveAndCheckBlacklist(source);
  if (!realSource) return Fail(Error::Wrap("source_path", realSource.error()));
  auto realDestination = resolveAndCheckBlacklist(destination);
  if (!realDestination) return Fail(Error::Wrap("destination_path", realDestination.error()));
  return PathPair{std::move(*realSource), std::move(*realDestination)};
}

}  // namespace vostrel::actions
