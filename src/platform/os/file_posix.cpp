/*
 * Creates directory chains and reads or writes whole files by plain host path, following links as
 * the system calls do. Reads run to end of file with no limit, and writes create or truncate the
 * file before writing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/syserr.h"
#include "platform/os/file.h"
#include "platform/os/unique_fd.h"

namespace vostrel::os {

// Builds parents first by recursion. Example: /a/b/c/ drops its trailing slash, finds the slash
// before c and makes /a/b first; /a has its slash at 0, so no parent call is made.
Status MakeDirectories(const std::string& path, std::uint32_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/')
    --end;
  std::size_t slash = end > 0 ? path.rfind('/', end - 1) : std::string::npos;
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirectories(path.substr(0, slash), mode); !s) return s;
  }
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have created it meanwhile.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  std::string data;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = read(fd.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) return data;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
}

Status WriteWholeFile(const std::string& path, const std::string& data, std::uint32_t mode) {
  UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", path, errno));
    done += static_cast<std::size_t>(n);
  }
  // The result of close is checked, since an error there can mean that written data was lost.
  if (fd.Close() != 0) return Fail(PathError("close", path, errno));
  return {};
}

}  // namespace vostrel::os
