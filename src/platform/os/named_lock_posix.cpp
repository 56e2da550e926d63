/*
 * Implements the named lock with flock on a per-name file inside a checked lock directory. Acquire
 * opens the directory and checks its owner and mode, then opens the lock file. It polls a
 * non-blocking flock with growing pauses until the flock succeeds, the time-out passes or ctx
 * ends. The winning descriptor moves into a NamedLock, which frees it by closing it, or through
 * Release on its owner thread.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/syserr.h"
#include "base/text.h"
#include "platform/os/file.h"
#include "platform/os/named_lock.h"
#include "platform/os/unique_fd.h"

namespace vostrel::os {
namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";
// The longest pause between two attempts: a lock freed by its holder (or by
// the holder's death) is taken within this time.
constexpr Duration kMaxPoll = std::chrono::milliseconds(20);

bool IsSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Example: Global\my app:1 becomes my_app_1.lock. Names that differ only in replaced characters,
// such as a b and a_b, share one lock.
std::string LockFileName(std::string_view name) {
  if (name.starts_with(kGlobalPrefix)) name.remove_prefix(kGlobalPrefix.size());
  std::string file;
  for (char c : name)
    file += IsSafe(c) ? c : '_';
  return file + ".lock";
}

// Opens the lock directory, creating it when missing, and checks the
// directory actually opened, so that it cannot be swapped after the check.
Result<UniqueFd> OpenLockDirectory() {
  const std::string dir = NamedLockDirectory();
  auto isLink = [&dir] {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  auto linkError = [&dir] { return Fail(Errorf("lock directory {} is a symbolic link", dir)); };
  // Checked before MakeDirectories, whose stat would accept a link to a directory.
  if (isLink()) return linkError();
  if (auto made = MakeDirectories(dir, 0700); !made) return Fail(made.error());
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    const int err = errno;
    // O_NOFOLLOW fails on a link, so the check is repeated to give the link message.
    if (isLink()) return linkError();
    return Fail(PathError("open", dir, err));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", dir, errno));
  // Ownership and mode are read from the opened descriptor, not looked up again by name.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Fail(Errorf("lock directory {} is not owned by this user or root", dir));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Errorf("lock directory {} is writable by others", dir));
  }
  return fd;
}

Result<UniqueFd> OpenLockFile(std::string_view name) {
  auto dir = OpenLockDirectory();
  if (!dir) return Fail(dir.error());
  const std::string file = LockFileName(name);
  // Each call opens the file anew; mode 0600 applies only when the file is created.
  UniqueFd fd(::openat(dir->Get(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(PathError("open", NamedLockDirectory() + "/" + file, errno));
  return fd;
}

}  // namespace

std::string NamedLockDirectory() {
  if (const char* dir = std::getenv("VOSTREL_LOCK_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  const uid_t uid = ::geteuid();
  // The effective uid decides, and root gets a fixed system directory.
  if (uid == 0) return "/run/vostrel/locks";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
    return std::string(runtime) + "/vostrel/locks";
  return fmt::format("/tmp/vostrel-{}/locks", uid);
}

Result<NamedLock> NamedLock::Acquire(const Context& ctx, std::string_view name, Duration timeout) {
  if (name.find('\0') != std::string_view::npos) {
    return Fail(Errorf("encode mutex name {}: invalid argument", Quote(name)));
  }
  auto fd = OpenLockFile(name);
  if (!fd) return Fail(Wrapf(fd.error(), "create named mutex {}", Quote(name)));

  // The time-out is truncated to whole milliseconds and a negative one counts as zero; zero still
  // makes one attempt.
  const auto wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
                             std::chrono::milliseconds(0));
  auto [waitCtx, cancel] = Context::WithTimeout(ctx, wait);
  // Pauses double from 1 ms and stop at kMaxPoll: 1, 2, 4, 8, 16, 20, 20 ms.
  Duration pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd->Get(), LOCK_EX | LOCK_NB) == 0) {
      cancel();
      // The descriptor moves into the lock, which records this thread as owner.
      return NamedLock(std::string(name), fd->Release());
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      cancel();
      return Fail(Errorf("wait mutex {}: {}", Quote(name), ErrnoText(errno)));
    }
    // One more attempt follows the end of the wait, as a wait that ends
    // when the lock comes free still gets it.
    if (waitCtx.Done()) break;
    waitCtx.WaitFor(pause);
    pause = std::min(pause * 2, kMaxPoll);
  }
  cancel();
  // A parent ctx that has ended is reported instead of a time-out.
  if (auto err = ctx.Err()) return Fail(Wrapf(*err, "wait mutex {}", Quote(name)));
  return Fail(Error::Timeout(
      fmt::format("lock timeout on {} after {}", Quote(name), FormatDuration(timeout))));
}

NamedLock::NamedLock(std::string name, std::intptr_t handle)
    : name_(std::move(name)), handle_(handle), owner_(std::this_thread::get_id()) {}

NamedLock::NamedLock(NamedLock&& other) noexcept
    : name_(std::move(other.name_)),
      handle_(std::exchange(other.handle_, kNoHandle)),
      owner_(other.owner_) {}

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    // The lock held here is freed before the other's is taken over.
    Close();
    name_ = std::move(other.name_);
    handle_ = std::exchange(other.handle_, kNoHandle);
    owner_ = other.owner_;
  }
  return *this;
}

NamedLock::~NamedLock() {
  Close();
}

void NamedLock::Close() noexcept {
  // Closing the last descriptor of the open file frees the lock.
  if (handle_ != kNoHandle) ::close(static_cast<int>(std::exchange(handle_, kNoHandle)));
}

Status NamedLock::Release() {
  if (handle_ == kNoHandle) return {};
  if (std::this_thread::get_id() != owner_) {
    return Fail(
        Errorf("release mutex {}: attempt to release mutex not owned by caller", Quote(name_)));
  }
  // The handle is cleared first, so a failed Release leaves no descriptor to close again. close
  // runs even when unlocking failed, and the unlock error is reported first.
  const int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
  const int unlockErr = ::flock(fd, LOCK_UN) == 0 ? 0 : errno;
  const int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (unlockErr != 0)
    return Fail(Errorf("release mutex {}: {}", Quote(name_), ErrnoText(unlockErr)));
  if (closeErr != 0) return Fail(Errorf("close mutex {}: {}", Quote(name_), ErrnoText(closeErr)));
  return {};
}

}  // namespace vostrel::os
