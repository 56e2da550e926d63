// Every operation opens the drives root and then descends one element at a
// time with O_NOFOLLOW, so the path that is used is the path that was checked:
// no link, wherever it appears and whenever it was put there, is followed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/syserr.h"
#include "platform/os/file_access.h"
#include "platform/os/fs.h"
#include "platform/os/unique_fd.h"

namespace vostrel::os {
namespace {

using Fd = UniqueFd;

// O_PATH descriptors can serve as the directory of *at calls but cannot be read, which is all a
// descent needs; a directory that must be listed is opened O_RDONLY instead.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A link met where none may be followed: the path does not resolve inside the
// drives, which the program treats as a missing file. (Opening a link with
// O_NOFOLLOW fails with ELOOP, or with ENOTDIR when a directory was asked for.)
int missingIfLink(int dirFd, const std::string& name, int err) {
  if (err == ELOOP) return ENOENT;
  // ENOTDIR may also mean a plain file in the middle of the path, so the element is examined
  // without following it, and only a link turns into ENOENT.
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return ENOENT;
  }
  return err;
}

// The parent directory of a program path, opened without following links,
// and the path's last element ("." for a drive's root).
struct Located {
  Fd dir;
  std::string name;
};

// Strips the drives root from the native path, splits the rest on '/' and opens every element but
// the last, starting from the root. Example with root /var/lib/vostrel/drives: C:\a\b.txt gives
// the elements C, a and b.txt; C and a are opened, and the result is directory a with the name
// b.txt.
Result<Located> locate(std::string_view path, std::string_view op) {
  auto native = ToNative(path);
  if (!native) return Fail(PathError(op, path, ENOENT));
  const std::string root = DrivesRoot();
  std::string_view rest = *native;
  // The character after the root must be '/' or the end, so /var/lib/vostrel/drivesX is refused as
  // missing; with root "/" nothing is stripped.
  if (root != "/") {
    if (!rest.starts_with(root) || (rest.size() > root.size() && rest[root.size()] != '/')) {
      return Fail(PathError(op, path, ENOENT));
    }
    rest.remove_prefix(root.size());
  }
  // The root itself, and any link above it, is followed; only the descent below it refuses links.
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) return Fail(PathError(op, path, errno));
  std::vector<std::string_view> elements;
  for (std::size_t pos = 0; pos < rest.size();) {
    const std::size_t next = std::min(rest.find('/', pos), rest.size());
    if (next > pos) elements.push_back(rest.substr(pos, next - pos));
    pos = next + 1;
  }
  if (elements.empty()) return Fail(PathError(op, path, ENOENT));
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    const std::string element(elements[i]);
    Fd next(::openat(dir.Get(), element.c_str(), kDirFlags));
    if (next.Get() < 0) return Fail(PathError(op, path, missingIfLink(dir.Get(), element, errno)));
    dir = std::move(next);
  }
  std::string name(elements.back());
  if (elements.size() == 1) {
    // The drive itself: its directory is the one to work on.
    Fd drive(::openat(dir.Get(), name.c_str(), kDirFlags));
    if (drive.Get() < 0) return Fail(PathError(op, path, missingIfLink(dir.Get(), name, errno)));
    return Located{std::move(drive), "."};
  }
  return Located{std::move(dir), std::move(name)};
}

std::string lastElement(std::string_view path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/'))
    path.remove_suffix(1);
  const std::size_t sep = path.find_last_of("\\/");
  if (sep == std::string_view::npos) return std::string(path);
  if (sep + 1 == path.size()) return "\\";
  return std::string(path.substr(sep + 1));
}

// Keeps the nine permission bits and maps the host's file type and its setuid, setgid and sticky
// bits to the program's flags; a regular file adds no type flag.
FileInfo infoFromStat(const struct stat& st, std::string name) {
  std::uint32_t mode = st.st_mode & 0777;
  switch (st.st_mode & S_IFMT) {
    case S_IFBLK:
      mode |= kModeDevice;
      break;
    case S_IFCHR:
      mode |= kModeDevice | kModeCharDevice;
      break;
    case S_IFDIR:
      mode |= kModeDir;
      break;
    case S_IFIFO:
      mode |= kModeNamedPipe;
      break;
    case S_IFLNK:
      mode |= kModeSymlink;
      break;
    case S_IFSOCK:
      mode |= kModeSocket;
      break;
    default:
      break;
  }
  if (st.st_mode & S_ISUID) mode |= kModeSetuid;
  if (st.st_mode & S_ISGID) mode |= kModeSetgid;
  if (st.st_mode & S_ISVTX) mode |= kModeSticky;
  const auto mtime =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return FileInfo{.name = std::move(name),
                  .size = static_cast<std::int64_t>(st.st_size),
                  .mode = mode,
                  .modifiedAt = SysTime(mtime)};
}

// With `linkIsMissing` a link at the last element reads as missing (the
// caller asked to follow links, and the path is real only when it has none).
Result<FileInfo> statAt(std::string_view path, bool linkIsMissing) {
  // Both variants stat without following a link; they differ only in how a link at the last
  // element is reported.
  const std::string_view op = linkIsMissing ? "stat" : "lstat";
  auto located = locate(path, op);
  if (!located) return Fail(located.error());
  struct stat st {};
  if (::fstatat(located->dir.Get(), located->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(PathError(op, path, errno));
  }
  if (linkIsMissing && S_ISLNK(st.st_mode)) return Fail(PathError(op, path, ENOENT));
  return infoFromStat(st, lastElement(path));
}

Result<Fd> openAt(std::string_view path, int flags, mode_t perm, std::string_view op) {
  auto located = locate(path, op);
  if (!located) return Fail(located.error());
  Fd fd(::openat(located->dir.Get(), located->name.c_str(),
                 flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, perm));
  if (fd.Get() < 0) {
    const int err = errno;
    // Without O_CREAT a link at the last element becomes ENOENT; with O_CREAT the open's own error
    // is kept.
    return Fail(PathError(
        op, path,
        (flags & O_CREAT) != 0 ? err : missingIfLink(located->dir.Get(), located->name, err)));
  }
  return fd;
}

// An entry met during a walk. It borrows the descriptor and both strings from walkDir's loop,
// path_ being the walk's shared buffer, so it keeps its meaning only during that iteration; Info
// stats the entry afresh, without following a link.
class PosixDirEntry final : public DirEntry {
 public:
  PosixDirEntry(int dirFd, const std::string& name, const std::string& path, bool isDir)
      : dirFd_(dirFd), name_(name), path_(path), isDir_(isDir) {}
  bool IsDir() const override { return isDir_; }
  Result<FileInfo> Info() const override {
    struct stat st {};
    if (::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(PathError("lstat", path_, errno));
    }
    return infoFromStat(st, name_);
  }

 private:
  int dirFd_;
  const std::string& name_;
  const std::string& path_;
  bool isDir_;
};

struct NamedEntry {
  std::string name;
  unsigned char type;
};

// The entries of an open directory, sorted by name; `fd` is consumed.
Result<std::vector<NamedEntry>> listDir(Fd fd, std::string_view path) {
  // Once fdopendir succeeds, the DIR stream owns the descriptor and closedir closes it; until then
  // the Fd still closes it on failure.
  DIR* dir = ::fdopendir(fd.Get());
  if (dir == nullptr) return Fail(PathError("open", path, errno));
  fd.Release();
  std::vector<NamedEntry> entries;
  // errno is cleared before each readdir because a null return means both the end and an error;
  // only errno tells them apart.
  errno = 0;
  int err = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), e->d_type});
    errno = 0;
  }
  err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(PathError("readdirent", path, err));
  std::sort(entries.begin(), entries.end(),
            [](const NamedEntry& a, const NamedEntry& b) { return a.name < b.name; });
  return entries;
}

// Trusts d_type when it is known; otherwise it stats without following. A link to a directory is
// therefore never entered, and an entry that cannot be stated counts as not a directory.
bool entryIsDir(int dirFd, const NamedEntry& e) {
  if (e.type != DT_UNKNOWN) return e.type == DT_DIR;
  struct stat st {};
  return ::fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Lists the directory `dirFd` (a descriptor that may be read), whose program
// path `path` holds, and visits its entries; directories are entered unless
// the visitor skips them. `path` is extended for each entry and restored, so
// that a walk of many entries builds no path of its own.
void walkDir(Fd dirFd, std::string& path, const DirEntry& self, const WalkVisitor& visit) {
  // listDir closes the descriptor it consumes, so a duplicate is kept first for the *at calls on
  // the entries.
  const int keep = ::dup(dirFd.Get());
  auto entries = listDir(std::move(dirFd), path);
  Fd kept(keep);
  if (!entries || kept.Get() < 0) {
    const Error error = entries ? PathError("open", path, errno) : entries.error();
    visit(path, &self, &error);
    return;
  }
  const std::size_t base = path.size();
  const bool hasSeparator = base > 0 && path.back() == '\\';
  for (const NamedEntry& e : *entries) {
    path.resize(base);
    if (!hasSeparator) path += '\\';
    path += e.name;
    const bool isDir = entryIsDir(kept.Get(), e);
    const PosixDirEntry child(kept.Get(), e.name, path, isDir);
    if (visit(path, &child, nullptr) == WalkStep::kSkipDir || !isDir) continue;
    // O_RDONLY rather than kDirFlags, since listDir must read this descriptor; O_NOFOLLOW keeps an
    // entry that became a link after entryIsDir from being entered.
    Fd sub(::openat(kept.Get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.Get() < 0) {
      const Error error = PathError("open", path, errno);
      // A directory that cannot be opened is visited a second time, now with the error, and the
      // walk goes on with its siblings.
      visit(path, &child, &error);
      continue;
    }
    walkDir(std::move(sub), path, child, visit);
  }
  path.resize(base);
}

}  // namespace

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  (void)Close();
}

// Asks the open descriptor, so it describes the opened file even if its path has changed since.
Result<FileInfo> File::Stat() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return Fail(PathError("stat", path_, errno));
  return infoFromStat(st, lastElement(path_));
}

// One read, retried on EINTR; 0 means end of file. On a pipe opened by OpenRead, having nothing to
// read gives EAGAIN, which is returned as an error.
Result<std::size_t> File::Read(std::span<char> buffer) const {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(PathError("read", path_, errno));
  }
}

// Reads to end of file or until `limit` bytes are held, and stops there without an error. Example:
// a 10-byte file gives capacity 11; the first pass asks for min(limit, 11), reads 10, the next
// read returns 0, and the result holds 10 bytes.
Result<std::string> File::ReadAll(std::size_t limit) const {
  // The expected size plus one byte, so that the end is seen without growing.
  std::size_t capacity = 65536;
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) == 0 && st.st_size >= 0) {
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string out;
  std::optional<Error> failure;
  std::size_t used = 0;
  while (!failure && used < limit) {
    const std::size_t want = std::min(limit, std::max(capacity, used * 2));
    bool ended = false;
    // Grows without zero-filling what the read overwrites anyway.
    out.resize_and_overwrite(want, [&](char* data, std::size_t size) {
      while (used < size) {
        auto n = Read(std::span<char>(data + used, size - used));
        if (!n) {
          failure = n.error();
          break;
        }
        if (*n == 0) {
          ended = true;
          break;
        }
        used += *n;
      }
      return used;
    });
    if (ended) break;
  }
  if (failure) return Fail(*failure);
  return out;
}

Status File::Write(std::string_view data) const {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The handle is cleared before close, so a second call does nothing, even after a failure.
Status File::Close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0 && errno != EINTR) return Fail(PathError("close", path_, errno));
  return {};
}

Result<FileInfo> Stat(std::string_view path) {
  return statAt(path, true);
}

Result<FileInfo> Lstat(std::string_view path) {
  return statAt(path, false);
}

Result<File> OpenRead(std::string_view path) {
  // O_NONBLOCK: a named pipe must neither hold up the open nor a read (regular
  // files ignore the flag).
  auto fd = openAt(path, O_RDONLY | O_NONBLOCK, 0, "open");
  if (!fd) return Fail(fd.error());
  return File::Adopt(fd->Release(), std::string(path));
}

// Any mode but kAppend truncates. Only the low 12 bits of `perm` reach open, so 0100644 becomes
// 0644, and they apply only when the file is created.
Result<File> OpenWrite(std::string_view path, WriteMode mode, std::uint32_t perm) {
  const int flags = O_WRONLY | O_CREAT | (mode == WriteMode::kAppend ? O_APPEND : O_TRUNC);
  auto fd = openAt(path, flags, static_cast<mode_t>(perm & 07777), "open");
  if (!fd) return Fail(fd.error());
  return File::Adopt(fd->Release(), std::string(path));
}

Result<std::vector<std::string>> ReadDirNames(std::string_view path) {
  auto fd = openAt(path, O_RDONLY | O_DIRECTORY, 0, "open");
  if (!fd) return Fail(fd.error());
  auto entries = listDir(std::move(*fd), path);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries)
    names.push_back(std::move(e.name));
  return names;
}

Status Chmod(std::string_view path, std::uint32_t perm) {
  auto located = locate(path, "chmod");
  if (!located) return Fail(located.error());
  // The entry itself is changed; EOPNOTSUPP becomes ENOENT, the code this file gives for a link.
  if (::fchmodat(located->dir.Get(), located->name.c_str(), static_cast<mode_t>(perm & 07777),
                 AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(PathError("chmod", path, errno == EOPNOTSUPP ? ENOENT : errno));
  }
  return {};
}

Status Rename(std::string_view from, std::string_view to) {
  auto src = locate(from, "rename");
  if (!src) return Fail(src.error());
  auto dst = locate(to, "rename");
  if (!dst) return Fail(dst.error());
  // A link as source reads as missing; a link as destination is replaced by renameat, not
  // followed.
  struct stat st {};
  if (::fstatat(src->dir.Get(), src->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return Fail(Errorf("rename {} {}: {}", from, to, ErrnoText(ENOENT)));
  }
  if (::renameat(src->dir.Get(), src->name.c_str(), dst->dir.Get(), dst->name.c_str()) != 0) {
    return Fail(Errorf("rename {} {}: {}", from, to, ErrnoText(errno)));
  }
  return {};
}

Status Remove(std::string_view path) {
  auto located = locate(path, "remove");
  if (!located) return Fail(located.error());
  // Flag 0: directories are not removed, and a link is removed itself, never its target.
  if (::unlinkat(located->dir.Get(), located->name.c_str(), 0) != 0) {
    return Fail(PathError("remove", path, errno));
  }
  return {};
}

// Visits the root, then its tree depth-first in name order. The root is checked without following,
// so a link given as root is visited but not entered; every error goes to the visitor, and Walk
// returns success.
Status Walk(std::string_view root, const WalkVisitor& visit) {
  const std::string rootPath(root);
  auto info = statAt(root, false);
  if (!info) {
    visit(rootPath, nullptr, &info.error());
    return {};
  }
  struct RootEntry final : DirEntry {
    explicit RootEntry(FileInfo i) : info(std::move(i)) {}
    bool IsDir() const override { return info.IsDir(); }
    Result<FileInfo> Info() const override { return info; }
    FileInfo info;
  } self(std::move(*info));
  if (visit(rootPath, &self, nullptr) == WalkStep::kSkipDir || !self.IsDir()) return {};
  auto fd = openAt(root, O_RDONLY | O_DIRECTORY, 0, "open");
  if (!fd) {
    visit(rootPath, &self, &fd.error());
    return {};
  }
  std::string path = rootPath;
  walkDir(std::move(*fd), path, self, visit);
  return {};
}

}  // namespace vostrel::os
