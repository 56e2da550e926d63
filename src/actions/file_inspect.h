// The read-only file operations: existence test, bounded text read, metadata,
// directory listing and disk usage of a tree. Each one read-validates its
// path first and works on the real path that validation returns.
//
// Thread-safety: stateless and reentrant. Blocking: on the file system only.
// Every failure is reported inside the result (exit code 1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "actions/result.h"
#include "base/json.h"
#include "platform/os/file_access.h"

namespace vostrel::actions {

inline constexpr std::int64_t kMaxReadBytes = 10485760;
inline constexpr int kDefaultReadLines = 200;
inline constexpr int kMaxReadLines = 5000;
inline constexpr int kMaxListEntries = 500;
inline constexpr std::int64_t kMaxDiskUsageEntries = 100000;

// "drwxr-xr-x", "-rw-r--r--", "Lrwxrwxrwx": the type letters in the order
// "dalTLDpSugct?" (or "-"), then the nine permission characters.
std::string fileModeText(std::uint32_t mode);

// The metadata record of `path`.
Json fileStatData(std::string_view path, const os::FileInfo& info);

// The line or entry limit of an input: `max_lines`, else `limit`, when a
// number above 0, truncated and capped at `maximum`; else `fallback`.
int inputLimit(const Json& input, int fallback, int maximum);

ExecutionResult executeFileExists(const Json& input);
ExecutionResult executeFileRead(const Json& input);
ExecutionResult executeFileStat(const Json& input);
ExecutionResult executeFileListDir(const Json& input);
ExecutionResult executeFileDiskUsage(const Json& input);

}  // namespace vostrel::actions
