// Watching processes that tests start indirectly (grandchildren), known only
// by the pid they record in a file. Waits are bounded so that a failure ends
// the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace vostrel::testing {

// The pid written to `path`, once it is there; 0 after `limit`.
pid_t WaitForPidFile(const std::string& path,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// Whether the process exists and is not a zombie.
bool IsAlive(pid_t pid);

// Waits until the process is gone (or a zombie); false after `limit`.
bool WaitUntilGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace vostrel::testing
