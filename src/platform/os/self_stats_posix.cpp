/*
 * Reads the process's own resident memory and thread count from the Linux /proc files, and turns
 * any file, read or parse failure into 0.
 */
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/os/self_stats.h"

namespace vostrel::platform::os {

std::uint64_t ResidentMemoryBytes() {
  // statm: total program size, then resident pages.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  // A missing file or fewer than two numbers in it gives 0.
  if (!(statm >> size >> resident)) return 0;
  long page = ::sysconf(_SC_PAGESIZE);
  // statm counts pages, so the resident count is scaled by the page size; an unknown page size
  // gives 0.
  return page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) {
      try {
        // Skips the eight characters of "Threads:"; stoi ignores the whitespace before the digits
        // and throws when there are none or the value is out of range.
        return std::stoi(line.substr(8));
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return 0;
}

}  // namespace vostrel::platform::os
