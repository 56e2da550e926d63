// The file operations that change the endpoint's files: write and append,
// backup, restore, set_permissions, and the copy and move primitives. Every
// written path is write-validated and the real path is used; write, append
// and restore first keep a timestamped copy of the file they overwrite
// ("<path>.vostrel-bak-YYYYMMDDTHHMMSSZ", UTC) so that a later restore
// without arguments undoes them.
//
// Thread-safety: stateless and reentrant; two actions on the same file at the
// same time are not coordinated. Blocking: on the file system, and on icacls
// for an owner change (at most 15 seconds). Every failure is reported inside
// the result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "actions/result.h"
#include "base/context.h"
#include "base/json.h"
#include "base/text.h"

namespace vostrel::platform {
class Platform;
}

namespace vostrel::actions {

inline constexpr std::int64_t kMaxWriteBytes = 1048576;
inline constexpr std::string_view kBackupInfix = ".vostrel-bak-";

// The wall clock that names backups; tests pass their own.
using WallClock = std::function<SysTime()>;
SysTime systemNow();

// "<path>.vostrel-bak-20260131T081500Z" for `now` in UTC.
std::string defaultBackupPath(std::string_view path, SysTime now);
// The existing backup of `path` whose name sorts last, if any.
std::optional<std::string> latestBackupPath(std::string_view path);

Status nativeCopyFile(std::string_view source, std::string_view destination);
Status nativeMoveFile(std::string_view source, std::string_view destination);

// The permission bits of "0644", "644", "0o644".
Result<std::uint32_t> parseFileMode(std::string_view text);
Status validateOwner(std::string_view owner);

ExecutionResult executeFileWrite(const Json& input, bool append, const WallClock& now);
ExecutionResult executeFileBackup(const Json& input, const WallClock& now);
ExecutionResult executeFileRestore(const Json& input, const WallClock& now);
ExecutionResult executeFileSetPermissions(platform::Platform& platform, const Context& ctx,
                                          const Json& input);

}  // namespace vostrel::actions
