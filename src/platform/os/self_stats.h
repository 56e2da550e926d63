// Figures about the running process for health and status reports.
//
// Thread-safety: reentrant. Errors: none; a figure that cannot be read is 0.
#pragma once

#include <cstdint>

namespace vostrel::platform::os {

// Bytes of memory the process currently holds in RAM (its resident set).
std::uint64_t ResidentMemoryBytes();

// Threads currently running in the process.
int ThreadCount();

}  // namespace vostrel::platform::os
