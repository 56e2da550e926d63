// A machine-wide named lock, shared by every process on the machine that
// uses the same name. "Global\NAME" is a named mutex in the global namespace
// on Windows.
//
// On Linux it is an flock on NAME.lock ("Global\" dropped, every character
// outside [A-Za-z0-9._-] replaced by '_') in the lock directory:
// VOSTREL_LOCK_DIR when set and not empty; else /run/vostrel/locks for root,
// $XDG_RUNTIME_DIR/vostrel/locks (or /tmp/vostrel-<uid>/locks) for others.
// The directory is created 0700 when missing and refused when it is a link,
// is owned by neither this user nor root, or is writable by group or others.
// Every acquisition opens the file anew (O_NOFOLLOW, O_CLOEXEC), so two
// acquisitions exclude each other within one process as across processes.
// A holder that dies frees the lock at once, like an abandoned mutex.
//
// Differences from the Windows mutex that callers must not rely on either
// way: the lock is not recursive (a thread that holds it and asks again
// waits like anyone else), and the destructor frees it on Linux whatever
// thread runs it, while Windows keeps a mutex owned by its thread until that
// thread ends.
//
// Errors of Acquire:
//   "encode mutex name %q: invalid argument"  the name holds a NUL
//   "create named mutex %q: %w"               the lock cannot be opened
//   "wait mutex %q: %w"                       waiting failed, or ctx ended
//   "lock timeout on %q after %s"             not free within the time-out
//                                             (IsTimeout answers true)
//
// Thread-safety: a NamedLock belongs to the thread that acquired it; Release
// from another thread is refused ("release mutex %q: attempt to release
// mutex not owned by caller") and leaves it held. Acquire blocks for at most
// the time-out (whole milliseconds, truncated), returning early when ctx ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::os {

class NamedLock {
 public:
  static Result<NamedLock> Acquire(const Context& ctx, std::string_view name, Duration timeout);

  NamedLock(NamedLock&& other) noexcept;
  NamedLock& operator=(NamedLock&& other) noexcept;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  ~NamedLock();

  // Frees the lock. A lock already released is left alone (no error).
  Status Release();

  const std::string& Name() const { return name_; }
  bool Held() const { return handle_ != kNoHandle; }

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  NamedLock(std::string name, std::intptr_t handle);
  void Close() noexcept;

  std::string name_;
  std::intptr_t handle_ = kNoHandle;  // a descriptor on Linux, a HANDLE on Windows
  std::thread::id owner_;
};

// The directory that holds the lock files (Linux), as the environment and
// the user give it now; nothing is created.
std::string NamedLockDirectory();

}  // namespace vostrel::os
