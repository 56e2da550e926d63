// The machine-wide package lock: one named lock per lock family,
// "Global\vostrel-pkg-" followed by the family name, shared with the agent's
// other components. It keeps two package operations (or a package operation
// and a cache rewrite) from running at once.
//
// acquireLock waits at most `timeout`, or until ctx ends; its errors are
// those of os::NamedLock::Acquire ("lock timeout on %q after %s" among
// them). A FileLock must be released by the thread that took it, on every
// exit path of the guarded operation; releasing twice is harmless, and one
// that goes away unreleased frees the lock (see os/named_lock.h).
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/os/named_lock.h"

namespace vostrel::pkg {

inline constexpr std::string_view kLockPrefix = "Global\\vostrel-pkg-";

using FileLock = os::NamedLock;

Result<FileLock> acquireLock(const Context& ctx, std::string_view family, Duration timeout);

}  // namespace vostrel::pkg
