// Running a program: an argument vector (never a shell), optional standard
// input, an optional replacement environment, standard output and standard
// error captured apart, and the exit status. The call blocks until the
// program has ended and both output streams are drained, or until the
// context ends, which kills the program's whole process group and returns
// promptly.
//
// Errors (RunResult::Err; output captured so far is returned in every case).
// An error that carries no exit status means the program did not run:
//   - the context had already ended: its own error, nothing started;
//   - the program cannot be found: `exec: "name": executable file not found
//     in $PATH` (a name containing '/' is used as a path, not searched);
//   - the program cannot be started: "fork/exec PATH: <reason>" (or, when
//     the means to watch it cannot be set up, that call's error, the child
//     being killed at once);
// Once it ran:
//   - the program exited non-zero or died by a signal: Error::Exited
//     ("exit status 3", "signal: terminated"), found by ExitCodeOf;
//   - the context ended and the program was killed: "signal: killed", which
//     carries the exit status (ExitCodeOf gives -1) and also answers
//     IsCanceled / IsDeadlineExceeded with the context's reason.
//
// Each captured stream is bounded: past RunRequest::captureLimit bytes the
// first and last halves are kept around a one-line marker naming how many
// bytes were dropped, and the pipe goes on being drained so that the program
// never blocks on a full pipe.
//
// Children inherit no descriptor but their three standard streams. Each child
// leads a process group of its own.
//
// Thread-safety: RunProcess may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::os {

inline constexpr std::size_t kDefaultCaptureLimit = 16 * 1024 * 1024;

// The process-wide kill-on-close job: processes bound to it die when this
// program ends, however it ends. On Windows it is a job object with the
// kill-on-close limit whose handle is never closed; on Linux a bound child is
// given PR_SET_PDEATHSIG(SIGKILL) before it executes the program, and the job
// itself holds nothing. On Linux the guarantee covers the bound child only,
// not processes it starts in turn (a Windows job holds those too).
class KillOnCloseJob {
 public:
  static Result<KillOnCloseJob> Create();
  KillOnCloseJob(KillOnCloseJob&&) noexcept = default;
  KillOnCloseJob& operator=(KillOnCloseJob&&) noexcept = default;
  KillOnCloseJob(const KillOnCloseJob&) = delete;
  KillOnCloseJob& operator=(const KillOnCloseJob&) = delete;

 private:
  KillOnCloseJob() = default;
};

struct RunRequest {
  // A name without '/' is searched in this program's PATH; otherwise a path.
  std::string program{};
  std::vector<std::string> args{};  // after the program name
  // Written to the child's standard input, which is then closed. Absent: the
  // child reads an empty input (the null device).
  std::optional<std::string> stdinText{};
  // "NAME=value" entries that make up the child's whole environment. Absent:
  // the child inherits this program's environment.
  std::optional<std::vector<std::string>> env{};
  // When set, the child is bound to the job from its start (no window in
  // which it could outlive us unbound). Binding failures are ignored.
  const KillOnCloseJob* killOnCloseJob = nullptr;
  std::size_t captureLimit = kDefaultCaptureLimit;  // per stream
};

struct RunResult {
  std::string Stdout;
  std::string Stderr;
  std::optional<Error> Err;
};

RunResult RunProcess(const Context& ctx, const RunRequest& request);

// This program's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace vostrel::os
