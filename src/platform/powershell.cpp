/*
 * Runs inline PowerShell scripts through one process-wide Runner, whose kill-on-close job is made
 * lazily on the first run. Run puts a 120-second deadline on a background context and calls
 * RunWithContext, which passes an empty environment to RunWithContextEnv, which hands the work to
 * the default Runner. The Runner builds the request, attaches the job when there is one, starts
 * the process and shapes the error from the exit status and the standard error.
 */
#include "platform/powershell.h"

#include <string_view>

#include "base/strings.h"

namespace vostrel::powershell {
namespace {

constexpr std::string_view kProgram = "powershell.exe";

Runner& DefaultRunner() {
  // Never deleted, so no destructor runs for it at exit.
  static Runner* runner = new Runner();  // lives until exit, like the job it holds
  return *runner;
}

}  // namespace

os::RunRequest buildInlineCommand(const std::string& script,
                                  const std::vector<std::string>& environment) {
  os::RunRequest req;
  req.program = kProgram;
  req.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
  if (!environment.empty()) req.env = environment;
  return req;
}

Runner::Runner(JobFactory createJob) : createJob_(std::move(createJob)) {}

const os::KillOnCloseJob* Runner::initJobObject() {
  // call_once runs the factory exactly once, even when first runs overlap; a failure is kept in
  // jobErr_ and never retried, so every later call returns nullptr.
  std::call_once(once_, [this] {
    auto job = createJob_();
    if (job) {
      job_.emplace(std::move(*job));
    } else {
      jobErr_ = job.error();
    }
  });
  return job_ ? &*job_ : nullptr;
}

CommandStdout Runner::RunWithContextEnv(const Context& ctx, const std::string& script,
                                        const std::vector<std::string>& environment) {
  os::RunRequest req = buildInlineCommand(script, environment);
  // Binding happens as the process starts; when the job is missing the run
  // goes on without the guarantee.
  req.killOnCloseJob = initJobObject();
  os::RunResult run = os::RunProcess(ctx, req);
  // On success the standard error is dropped.
  if (!run.Err) return {std::move(run.Stdout), std::nullopt};
  // An error without an exit status means the program never ran.
  if (!ExitStatusOf(*run.Err)) return {"", Error::Wrap("powershell start", *run.Err)};
  std::string_view stderrText = TrimSpace(run.Stderr);
  // Blank or whitespace-only standard error leaves the wait error unchanged; otherwise the text
  // becomes "<error text>: <trimmed stderr>", with the wait error kept as the cause.
  if (stderrText.empty()) return {std::move(run.Stdout), std::move(run.Err)};
  return {std::move(run.Stdout),
          Error::WithCause(fmt::format("{}: {}", run.Err->Text(), stderrText), *run.Err)};
}

CommandStdout RunWithContextEnv(const Context& ctx, const std::string& script,
                                const std::vector<std::string>& environment) {
  return DefaultRunner().RunWithContextEnv(ctx, script, environment);
}

CommandStdout RunWithContext(const Context& ctx, const std::string& script) {
  return RunWithContextEnv(ctx, script, {});
}

CommandStdout Run(const std::string& script) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kRunTimeout);
  CommandStdout out = RunWithContext(ctx, script);
  // Releases the deadline once the run has finished.
  cancel();
  return out;
}

}  // namespace vostrel::powershell
