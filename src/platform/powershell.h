// The PowerShell runner: runs inline PowerShell text as
//   powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <script>
// and returns its standard output exactly as captured. Every process it
// starts is bound to the process-wide kill-on-close job, so none outlives the
// program; when the job cannot be created the runs go on without it.
//
// Errors: "powershell start: %w" when the program cannot be started (no
// output); otherwise the wait error (non-zero exit, kill when the context
// ended) as it is, or "%w: %s" with the trimmed standard error appended when
// there is any. Standard error is dropped when the script succeeds.
//
// Thread-safety: all functions may be called concurrently; the job is created
// at most once per Runner, on its first run.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/command.h"
#include "platform/os/process.h"

namespace vostrel::powershell {

using platform::CommandStdout;

inline constexpr std::chrono::seconds kRunTimeout{120};

// Runs `script` under a fresh 120-second deadline, inheriting the
// environment.
CommandStdout Run(const std::string& script);
// Runs `script` under the caller's context, inheriting the environment.
CommandStdout RunWithContext(const Context& ctx, const std::string& script);
// `environment` ("NAME=value" entries), when not empty, is the child's whole
// environment; when empty the child inherits the program's.
CommandStdout RunWithContextEnv(const Context& ctx, const std::string& script,
                                const std::vector<std::string>& environment);

// The process description of a run: the program, its fixed arguments and the
// script as one single argument.
os::RunRequest buildInlineCommand(const std::string& script,
                                  const std::vector<std::string>& environment);

// The runner behind the functions above, which share one per process. Its
// job source is a parameter so that a job that cannot be created can be
// tried out.
class Runner {
 public:
  using JobFactory = std::function<Result<os::KillOnCloseJob>()>;

  explicit Runner(JobFactory createJob = os::KillOnCloseJob::Create);

  CommandStdout RunWithContextEnv(const Context& ctx, const std::string& script,
                                  const std::vector<std::string>& environment);

  // The job, created on the first call; nullptr for good once creation has
  // failed. Attaching a process is the OS layer's binding of the child as it
  // starts (RunRequest::killOnCloseJob), which leaves no moment in which the
  // child runs unbound; its failures are ignored there.
  const os::KillOnCloseJob* initJobObject();

 private:
  JobFactory createJob_;
  std::once_flag once_;
  std::optional<os::KillOnCloseJob> job_;
  std::optional<Error> jobErr_;
};

}  // namespace vostrel::powershell
