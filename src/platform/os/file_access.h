// File access by program path (the Windows form, "C:\Data\app.conf") for the
// file actions. Paths handed in here are real paths: the caller has already
// followed their links through the drive mapping's real-path resolution.
// Nothing here follows a link again: a link met at any element of a path
// reads as a missing file (it does not resolve inside the drives), or, when
// creating, makes the open fail. So a path that was checked and then swapped
// for a link can never redirect a read or a write, and nothing outside the
// drives is touched.
//
// Errors read "op path: text" ("open C:\x: no such file or directory") with
// the program path. Thread-safety: reentrant; File objects are move-only and
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vostrel::os {

// Type bits of a file mode, from the high end down in the order of the letters
// "dalTLDpSugct?"; the low nine bits are the permissions.
enum FileModeBits : std::uint32_t {
  kModeDir = 1u << 31,
  kModeAppend = 1u << 30,
  kModeExclusive = 1u << 29,
  kModeTemporary = 1u << 28,
  kModeSymlink = 1u << 27,
  kModeDevice = 1u << 26,
  kModeNamedPipe = 1u << 25,
  kModeSocket = 1u << 24,
  kModeSetuid = 1u << 23,
  kModeSetgid = 1u << 22,
  kModeCharDevice = 1u << 21,
  kModeSticky = 1u << 20,
  kModeIrregular = 1u << 19,
  kModeType = kModeDir | kModeSymlink | kModeNamedPipe | kModeSocket | kModeDevice |
              kModeCharDevice | kModeIrregular,
  kModePerm = 0777,
};

struct FileInfo {
  std::string name;  // the path's last element
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // FileModeBits
  SysTime modifiedAt;

  bool IsDir() const { return (mode & kModeDir) != 0; }
  bool IsRegular() const { return (mode & kModeType) == 0; }
};

// An open file. Move-only; closed when destroyed.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const std::string& Path() const { return path_; }
  Result<FileInfo> Stat() const;
  // Reads up to `limit` bytes from the current position to the end.
  Result<std::string> ReadAll(std::size_t limit) const;
  // Reads at most `buffer.size()` bytes; 0 at the end of the file.
  Result<std::size_t> Read(std::span<char> buffer) const;
  Status Write(std::string_view data) const;
  // Closes the file and reports what the close reported; a second call
  // reports nothing.
  Status Close();

  // Takes ownership of an open native handle; `path` names it in errors.
  static File Adopt(std::intptr_t handle, std::string path) {
    File f;
    f.handle_ = handle;
    f.path_ = std::move(path);
    return f;
  }

 private:
  std::intptr_t handle_ = -1;
  std::string path_;
};

// The path's information; a link at any element reads as missing.
Result<FileInfo> Stat(std::string_view path);
// The information of the path itself: a link at the last element is described,
// not followed.
Result<FileInfo> Lstat(std::string_view path);

Result<File> OpenRead(std::string_view path);

enum class WriteMode { kTruncate, kAppend };
// Opens for writing, creating the file with `perm` when it is missing; a link
// at the last element makes the open fail instead of being followed.
Result<File> OpenWrite(std::string_view path, WriteMode mode, std::uint32_t perm);

// The names in a directory, sorted as plain text.
Result<std::vector<std::string>> ReadDirNames(std::string_view path);

Status Chmod(std::string_view path, std::uint32_t perm);
// Renames within a volume, replacing an existing destination file. Fails
// (cross-device) between volumes.
Status Rename(std::string_view from, std::string_view to);
Status Remove(std::string_view path);

// One item of a walk: its type from the directory listing, its information on
// request (not following links).
class DirEntry {
 public:
  virtual ~DirEntry() = default;
  virtual bool IsDir() const = 0;
  virtual Result<FileInfo> Info() const = 0;
};

enum class WalkStep { kContinue, kSkipDir };
// Called for each item; `error` is set (and `entry` may be null) when the item
// could not be read: a root that cannot be examined, or a directory whose
// listing failed (then called a second time for that directory).
using WalkVisitor =
    std::function<WalkStep(const std::string& path, const DirEntry* entry, const Error* error)>;

// Walks the tree at `root` in lexical order without following links. Returns
// an error only when the walk could not be carried out at all.
Status Walk(std::string_view root, const WalkVisitor& visit);

}  // namespace vostrel::os
