/*
 * Starts a child program with a merged environment and redirected standard streams, then tracks it
 * until it is reaped. Spawn turns the environment and arguments into null-terminated pointer
 * arrays into strings it owns, then calls posix_spawn. The returned object holds only the pid.
 * Wait polls waitpid and caches the exit code, which later calls to Wait, Stop and Running reuse.
 * reset kills and reaps a child that is still unreaped, on destruction and on move-assignment.
 */
#include "tools/devstack/worker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>
#include <vector>

#include "tools/devstack/agent.h"
#include "tools/devstack/appliance.h"

extern char** environ;

namespace vostrel::devstack {

std::map<std::string, std::string> WorkerEnvironment(const Appliance& appliance, const Agent& agent,
                                                     const std::string& machine,
                                                     const std::string& drivesRoot,
                                                     const std::string& lockDir) {
  return {{"VOSTREL_DRIVES_ROOT", drivesRoot},
          {"VOSTREL_DATA_DIR", "C:\\ProgramData\\Vostrel"},
          {"VOSTREL_APPLIANCE_URL", appliance.URL() + "/"},
          {"VOSTREL_AGENT_KEY", "dev-agent-key"},
          {"VOSTREL_AGENT_UUID", machine},
          {"VOSTREL_IPC_SOCKET", agent.SocketPath()},
          {"VOSTREL_LOCK_DIR", lockDir},
          {"VOSTREL_SENTRY_DSN", ""},
          {"SSL_CERT_FILE", appliance.CAPath()}};
}

Result<WorkerProcess> WorkerProcess::Spawn(const std::string& path,
                                           const std::map<std::string, std::string>& env,
                                           const std::string& outputPath,
                                           const std::vector<std::string>& args) {
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // An inherited variable is dropped when `env` overrides its name, so each name appears once.
    // For example, "PATH=/bin" is skipped when `env` has PATH, and the override is appended below.
    // An entry without '=' uses the whole entry as its name.
    if (!env.contains(entry.substr(0, entry.find('=')))) envText.push_back(std::move(entry));
  }
  for (const auto& [k, v] : env)
    envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv[0] is the path itself.
  std::vector<std::string> argText = {path};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in order, so stderr duplicates the already opened output file and shares its
  // offset.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Fail(Errorf("start {}: {}", path, std::strerror(rc)));
  return WorkerProcess(pid);
}

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exitCode_(std::exchange(other.exitCode_, {})) {}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
  if (this != &other) {
    // Any child this object already owns is killed before it takes over the other one.
    reset();
    pid_ = std::exchange(other.pid_, -1);
    exitCode_ = std::exchange(other.exitCode_, {});
  }
  return *this;
}

WorkerProcess::~WorkerProcess() {
  reset();
}

void WorkerProcess::reset() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // The wait is retried on EINTR so the killed child is reaped.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<int> WorkerProcess::Wait(Duration limit) {
  // A reaped pid can't be waited on again, so the cached code answers repeated calls.
  if (exitCode_) return exitCode_;
  if (pid_ <= 0) return std::nullopt;
  const TimePoint deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A child ended by signal 15 reports 128 + 15 = 143.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    // The deadline is checked only after one waitpid, so a zero limit still polls once.
    if (Clock::now() >= deadline) return std::nullopt;
    // Short steps: the tests and benchmarks time how fast the worker exits.
    Context::Background().WaitFor(std::chrono::milliseconds(1));
  }
}

std::optional<int> WorkerProcess::Stop(int sig, Duration limit) {
  // No signal is sent once the child is reaped. Wait then returns the cached code.
  if (pid_ > 0) ::kill(pid_, sig);
  return Wait(limit);
}

bool WorkerProcess::Running() {
  // A zero limit polls once. Once the child is reaped, Running returns false.
  return !Wait(Duration::zero()).has_value() && pid_ > 0;
}

}  // namespace vostrel::devstack
