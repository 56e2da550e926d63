// Whole-file operations on native paths, with the conventional error texts
// ("mkdir PATH: permission denied", "open PATH: no such file or directory").
//
// Thread-safety: reentrant. Each call blocks on the file system.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vostrel::os {

// Creates the directory and every missing parent with `mode` (less the
// umask). An existing directory is success; an existing non-directory is
// "mkdir PATH: not a directory".
Status MakeDirectories(const std::string& path, std::uint32_t mode);

Result<std::string> ReadWholeFile(const std::string& path);

// Creates or truncates the file (new files get `mode` less the umask) and
// writes `data`.
Status WriteWholeFile(const std::string& path, const std::string& data, std::uint32_t mode);

}  // namespace vostrel::os
