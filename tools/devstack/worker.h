// A worker process started by the development stack (the demo, the
// integration tests, the benchmarks): the program at a path, with this
// process's environment plus overrides, standard input from /dev/null and
// standard output and error both written to one file.
//
// Ownership: the object owns the child. Destroying it while the child still
// runs kills the child (SIGKILL) and reaps it, so a failed test or demo
// leaves no worker behind. Thread-safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::devstack {

class Agent;
class Appliance;

// The environment that points a worker at this stack: the appliance's URL,
// an agent key and the appliance's CA as the trusted roots, `machine` as the
// agent UUID, the agent's socket, the drives root and lock directory of a
// sandbox, the log under C:\ProgramData\Vostrel\logs and crash reporting
// off.
std::map<std::string, std::string> WorkerEnvironment(const Appliance& appliance, const Agent& agent,
                                                     const std::string& machine,
                                                     const std::string& drivesRoot,
                                                     const std::string& lockDir);

class WorkerProcess {
 public:
  // Starts `path` with `args` and the environment overrides `env` (an empty
  // value sets the variable to the empty text); output goes to `outputPath`.
  static Result<WorkerProcess> Spawn(const std::string& path,
                                     const std::map<std::string, std::string>& env,
                                     const std::string& outputPath,
                                     const std::vector<std::string>& args = {});

  WorkerProcess(WorkerProcess&& other) noexcept;
  WorkerProcess& operator=(WorkerProcess&& other) noexcept;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  ~WorkerProcess();

  pid_t Pid() const { return pid_; }

  // Waits up to `limit` for the child to end; its exit code (128 + the
  // signal number when a signal ended it), or none while it still runs.
  std::optional<int> Wait(Duration limit);
  // Sends `sig`, then Wait(limit).
  std::optional<int> Stop(int sig, Duration limit);
  bool Running();

 private:
  explicit WorkerProcess(pid_t pid) : pid_(pid) {}
  void reset();

  pid_t pid_ = -1;               // -1 once reaped
  std::optional<int> exitCode_;  // set when reaped
};

}  // namespace vostrel::devstack
