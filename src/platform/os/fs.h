// Windows paths on the host file system.
//
// On Windows every path is native. Elsewhere the program keeps its Windows
// paths in a sandbox, the drives root (VOSTREL_DRIVES_ROOT, default
// /var/lib/vostrel/drives): the drive path X:\a\b lives at <root>/X/a/b, with
// the drive letter always upper case. A path that starts with '/' is already
// native and is used as it is. Every other form (drive-relative "C:x", UNC
// shares, device paths, relative paths) has no place on the host and is
// refused with an error.
//
// A drive path never leaves the drives root: ".." stops at the drive's root,
// and a path whose real location (after every link) lies outside the drives
// root, or inside it but outside every drive, is reported as not existing.
//
// The drives root is read from the environment on every call.
// Thread-safety: every function is reentrant. Nothing here blocks except on
// the file system itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::os {

inline constexpr std::string_view kDefaultDrivesRoot = "/var/lib/vostrel/drives";

// The drives root: absolute and lexically clean.
std::string DrivesRoot();

// The native path of `path`. Errors: a path that is neither a drive path
// ("X:\..." or "X:/...") nor native, and a path holding a NUL byte.
Result<std::string> ToNative(std::string_view path);

// The drive path of a native path inside a drive of the drives root; any
// other path unchanged.
std::string FromNative(std::string_view native);

// The native real location of `path`, every link resolved. A drive path
// whose real location is not inside a drive of the drives root fails as
// "lstat <path>: no such file or directory".
Result<std::string> ResolveNative(std::string_view path);

// ResolveNative mapped back: the real path in the form FromNative gives.
Result<std::string> RealPath(std::string_view path);

// The content of the regular file `path` (resolved as ResolveNative does).
// Reads at most `limit` + 1 bytes: a larger file fails with
// "read <path>: file larger than <limit> bytes"; anything that is not a
// regular file fails without being read.
Result<std::string> ReadFileBounded(std::string_view path, std::size_t limit);

}  // namespace vostrel::os
