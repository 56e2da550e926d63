/*
 * Polls in 10 ms steps, for at most a given limit, first for a process to write its pid to a file
 * and later for that process to disappear. A process counts as alive when a signal-0 probe
 * succeeds and /proc/<pid>/stat shows a state other than zombie or dead.
 */
#include "support/child_watch.h"

#include <signal.h>

#include <fstream>

#include "base/context.h"

namespace vostrel::testing {
namespace {

constexpr std::chrono::milliseconds kStep{10};

}  // namespace

pid_t WaitForPidFile(const std::string& path, std::chrono::milliseconds limit) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += kStep) {
    pid_t pid = 0;
    // A missing or empty file, or a non-positive number, fails this test, so polling continues.
    if (std::ifstream(path) >> pid && pid > 0) return pid;
    Context::Background().WaitFor(kStep);
  }
  return 0;
}

bool IsAlive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, comm;
  char state = '?';
  // comm is in parentheses and has no blanks for our own binaries.
  if (!(stat >> pidText >> comm >> state)) return false;
  return state != 'Z' && state != 'X';
}

bool WaitUntilGone(pid_t pid, std::chrono::milliseconds limit) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += kStep) {
    if (!IsAlive(pid)) return true;
    Context::Background().WaitFor(kStep);
  }
  // One last check after the limit, so a process that exits during the final wait still counts as
  // gone.
  return !IsAlive(pid);
}

}  // namespace vostrel::testing
