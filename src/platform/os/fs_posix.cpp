/*
 * Maps the program's Windows drive paths onto folders of the drives root and back. It resolves
 * links with realpath, so a drive path whose real location leaves every drive fails as missing.
 * ToNative and driveForm are the two directions; ResolveNative, RealPath and ReadFileBounded build
 * on them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/filepath.h"
#include "base/syserr.h"
#include "base/text.h"
#include "platform/os/fs.h"

namespace vostrel::os {
namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Accepts one ASCII letter, a colon and a separator: C:\x and c:/x pass, while C:x and \\server do
// not. The 0x80 check keeps the letter ASCII whatever the locale.
bool isDrivePath(std::string_view path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
         static_cast<unsigned char>(path[0]) < 0x80 && path[1] == ':' &&
         filepath::IsWindowsSeparator(path[2]);
}

// The drive path of `native` when it lies inside a drive of `root` (both
// clean and absolute).
std::optional<std::string> driveForm(std::string_view native, std::string_view root) {
  // Example with root /var/lib/vostrel/drives: .../C/a/b gives C:\a\b and .../C gives C:\. A
  // lower-case c, a longer first element or .../drivesX all fail, since rest must be '/', one
  // upper-case letter, then '/' or the end.
  std::string_view base = root == "/" ? std::string_view() : root;
  if (!native.starts_with(base)) return std::nullopt;
  std::string_view rest = native.substr(base.size());
  if (rest.size() < 2 || rest[0] != '/' || rest[1] < 'A' || rest[1] > 'Z' ||
      (rest.size() > 2 && rest[2] != '/')) {
    return std::nullopt;
  }
  std::string out = {rest[1], ':', '\\'};
  for (char c : rest.substr(std::min<std::size_t>(rest.size(), 3)))
    out += c == '/' ? '\\' : c;
  return out;
}

Result<std::string> realPathOf(const std::string& native, std::string_view shown) {
  // realpath resolves every link and fails on a missing path; the error is labelled lstat.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(native.c_str(), nullptr), &std::free);
  if (!real) return Fail(PathError("lstat", shown, errno));
  return std::string(real.get());
}

std::optional<std::string> realDrivesRoot() {
  auto real = realPathOf(DrivesRoot(), "");
  if (!real) return std::nullopt;
  return *real;
}

}  // namespace

std::string DrivesRoot() {
  const char* env = std::getenv("VOSTREL_DRIVES_ROOT");
  // A relative root is joined to the working directory; if that directory cannot be read, the root
  // stays relative.
  std::string root = env != nullptr && *env != '\0' ? env : std::string(kDefaultDrivesRoot);
  if (!filepath::IsNative(root)) {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (cwd) root = filepath::PosixJoin({cwd.get(), root});
  }
  return filepath::PosixClean(root);
}

Result<std::string> ToNative(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Fail(Errorf("invalid path {}: contains a NUL byte", Quote(path)));
  }
  if (filepath::IsNative(path)) return std::string(path);
  if (!isDrivePath(path)) {
    return Fail(Errorf("path {} is neither a drive path nor a native path", Quote(path)));
  }
  // Cleaning a rooted path drops every ".." that would climb above the drive.
  const std::string cleaned = filepath::WindowsClean(path);
  // Example: C:\a\b gives <root>/C/a/b, with the letter upper-cased whatever its case in the
  // input; a cleaned path of three characters or fewer adds nothing after the letter.
  std::string native = DrivesRoot();
  if (native != "/") native += '/';
  native += static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  if (cleaned.size() > 3) {
    for (char c : std::string_view(cleaned).substr(2))
      native += c == '\\' ? '/' : c;
  }
  return native;
}

std::string FromNative(std::string_view native) {
  if (!filepath::IsNative(native)) return std::string(native);
  return driveForm(filepath::PosixClean(native), DrivesRoot()).value_or(std::string(native));
}

Result<std::string> ResolveNative(std::string_view path) {
  auto native = ToNative(path);
  if (!native) return native;
  auto real = realPathOf(*native, path);
  // A native path is returned resolved, without the drives check; a drive path must resolve inside
  // a drive of the resolved drives root.
  if (!real || filepath::IsNative(path)) return real;
  auto root = realDrivesRoot();
  if (!root || !driveForm(*real, *root)) return Fail(PathError("lstat", path, ENOENT));
  return real;
}

Result<std::string> RealPath(std::string_view path) {
  auto real = ResolveNative(path);
  if (!real) return real;
  auto root = realDrivesRoot();
  // When the drives root itself cannot be resolved, the native path is returned.
  if (!root) return real;
  return driveForm(*real, *root).value_or(*real);
}

Result<std::string> ReadFileBounded(std::string_view path, std::size_t limit) {
  auto native = ResolveNative(path);
  if (!native) return native;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  UniqueFd fd(::open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd.Get() < 0) return Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read {}: not a regular file", path));

  std::string out;
  out.reserve(
      std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), limit) + 1);
  char buf[65536];
  // At most limit + 1 bytes are read, and the extra byte proves that the file is larger. Example:
  // with limit 10, an 11-byte file reads 11 bytes and fails.
  while (out.size() <= limit) {
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd.Get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > limit) return Fail(Errorf("read {}: file larger than {} bytes", path, limit));
  return out;
}

}  // namespace vostrel::os
