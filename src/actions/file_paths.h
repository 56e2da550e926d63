// Validation of the Windows paths that file actions receive from the
// appliance. Every path is cleaned (filepath::WindowsClean), checked against the accepted shape,
// turned into its real location by following links, and refused when it lies in a protected system
// directory (no write, copy or move) or a sensitive location (no read). The file actions use only
// the paths returned here.
//
// Thread-safety: stateless and reentrant. The resolving validators touch the
// file system (through the drive mapping of the OS layer) only to follow
// links; the pure ones never do. Errors are returned, never thrown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vostrel::actions {

inline constexpr std::size_t kMaxPathBytes = 4096;

// The accepted shape of an (already cleaned) absolute path; the first failing
// test decides the error.
Status validateFilePath(std::string_view path);

// The protected system directory the path lies in, if any.
std::optional<std::string_view> isBlacklistedPath(std::string_view path);
// The sensitive read location the path lies in, if any.
std::optional<std::string_view> isSensitiveReadPath(std::string_view path);

// The real location of a path to be written: links followed, or, when the
// path does not exist yet, its parent's real location plus the last element.
// Fails when that lies in a protected system directory.
Result<std::string> resolveAndCheckBlacklist(std::string_view path);
// The real location of a path to be read, or the cleaned path when it cannot
// be resolved. Always cleaned.
std::string resolveReadablePath(std::string_view path);

Result<std::string> validateExplicitReadPath(std::string_view path);
Result<std::string> validateExplicitWritePath(std::string_view path);
// The text under "path" of the action input, read-validated.
Result<std::string> validatedReadPath(const Json& input);
// The text under `key` of the action input, write-validated.
Result<std::string> validatedWritePath(const Json& input, std::string_view key);

struct PathPair {
  std::string source;
  std::string destination;
};
// The real source_path and destination_path of a copy or move.
Result<PathPair> validateCopyMovePaths(const Json& input);

}  // namespace vostrel::actions
