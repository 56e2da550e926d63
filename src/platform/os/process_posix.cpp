// fork/exec with pipes and poll. The child is forked on the calling thread,
// which then blocks until the child has been reaped; that thread therefore
// always outlives the child, so PR_SET_PDEATHSIG (which fires when the forking
// *thread* ends) only fires when the program itself is gone. A program that
// died before the child had set the flag is caught by comparing getppid().
//
// Requires Linux 5.11 (pidfd_open, close_range with CLOSE_RANGE_CLOEXEC).
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "base/syserr.h"
#include "base/text.h"
#include "platform/os/capped_buffer.h"
#include "platform/os/process.h"
#include "platform/os/unique_fd.h"

extern char** environ;

namespace vostrel::os {
namespace {

RunResult FailedRun(Error err) {
  RunResult r;
  r.Err = std::move(err);
  return r;
}

Error SysError(std::string_view op, int err) {
  return Error(fmt::format("{}: {}", op, ErrnoText(err)));
}

// Descriptors 0-2 become the child's standard streams; keeping ours above
// them means the child's dup2 calls never overwrite one source with another.
Status KeepAboveStdio(UniqueFd& fd) {
  if (fd.Get() > 2) return {};
  int moved = fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(SysError("fcntl", errno));
  fd = UniqueFd(moved);
  return {};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (auto s = KeepAboveStdio(p.read); !s) return Fail(s.error());
  if (auto s = KeepAboveStdio(p.write); !s) return Fail(s.error());
  return p;
}

Status SetNonBlocking(const UniqueFd& fd) {
  int flags = fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Fail(SysError("fcntl", errno));
  }
  return {};
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The PATH search of this program's environment. A hit in a relative PATH
// entry (including an empty one, meaning ".") is refused rather than run.
Result<std::string> ResolveProgram(const std::string& name) {
  if (name.empty()) return Fail("exec: no command");
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view rest = env != nullptr ? env : "";
  while (env != nullptr) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
    if (IsExecutable(candidate)) {
      if (candidate.front() != '/') {
        return Fail(fmt::format(
            "exec: {}: cannot run executable found relative to current directory", Quote(name)));
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Fail(fmt::format("exec: {}: executable file not found in $PATH", Quote(name)));
}

// SIGPIPE from a write to a child's closed standard input must not end the
// program. It is blocked on this thread for the run (a write raises it on the
// writing thread) and a pending one is consumed before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeGuard() {
    if (sigismember(&old_, SIGPIPE) == 1) return;
    if (raised_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&pipeSet_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void Raised() { raised_ = true; }

 private:
  sigset_t pipeSet_;
  sigset_t old_;
  bool raised_ = false;
};

// Everything the child needs, prepared before fork: between fork and exec
// only async-signal-safe calls are made and nothing is allocated.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;  // nullptr: inherit
  int stdinFd;
  int stdoutFd;
  int stderrFd;
  int errorFd;  // receives errno when setting up or exec fails
  bool deathSignal;
  pid_t parentPid;
};

[[noreturn]] void ReportAndExit(int errorFd, int err) {
  [[maybe_unused]] ssize_t n = write(errorFd, &err, sizeof err);
  _exit(127);
}

[[noreturn]] void ChildMain(const ChildPlan& plan) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (setpgid(0, 0) != 0) ReportAndExit(plan.errorFd, errno);
  if (plan.deathSignal) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != plan.parentPid) _exit(127);
  }
  if (dup2(plan.stdinFd, 0) < 0 || dup2(plan.stdoutFd, 1) < 0 || dup2(plan.stderrFd, 2) < 0) {
    ReportAndExit(plan.errorFd, errno);
  }
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    ReportAndExit(plan.errorFd, errno);
  }
  execve(plan.path, plan.argv, plan.envp != nullptr ? plan.envp : environ);
  ReportAndExit(plan.errorFd, errno);
}

ExitStatus DecodeWaitStatus(int status) {
  if (WIFSIGNALED(status)) return {.code = -1, .signal = WTERMSIG(status)};
  return {.code = WEXITSTATUS(status)};
}

// A started child. Until it has been reaped, its process group is killed and
// the child reaped when this goes away, whatever path left the run.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    KillGroup();
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t Pid() const { return pid_; }
  bool Reaped() const { return reaped_; }
  const ExitStatus& Status() const { return status_; }

  // The child itself too: it may have left its group (setsid). Until it is
  // reaped its pid cannot belong to anyone else.
  void KillGroup() const {
    kill(-pid_, SIGKILL);
    if (!reaped_) kill(pid_, SIGKILL);
  }

  // Reaps the child if it has ended.
  void Poll() {
    int status;
    pid_t r;
    do {
      r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      reaped_ = true;
      status_ = DecodeWaitStatus(status);
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  ExitStatus status_;
};

struct ChildStreams {
  UniqueFd stdinWrite;  // invalid when there is no input to write
  UniqueFd stdoutRead;
  UniqueFd stderrRead;
};

struct Started {
  std::unique_ptr<Child> child;
  ChildStreams streams;
};

std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items)
    out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Result<Started> Start(const std::string& path, const RunRequest& req) {
  std::vector<std::string> argvStrings;
  argvStrings.reserve(req.args.size() + 1);
  argvStrings.push_back(req.program);
  argvStrings.insert(argvStrings.end(), req.args.begin(), req.args.end());
  std::vector<char*> argv = CStrings(argvStrings);
  std::vector<char*> envp;
  if (req.env) envp = CStrings(*req.env);

  UniqueFd stdinRead;
  UniqueFd stdinWrite;
  if (req.stdinText) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    stdinRead = std::move(p->read);
    stdinWrite = std::move(p->write);
  } else {
    stdinRead = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!stdinRead.Valid()) return Fail(PathError("open", "/dev/null", errno));
    if (auto s = KeepAboveStdio(stdinRead); !s) return Fail(s.error());
  }
  auto out = MakePipe();
  if (!out) return Fail(out.error());
  auto err = MakePipe();
  if (!err) return Fail(err.error());
  auto report = MakePipe();
  if (!report) return Fail(report.error());

  ChildPlan plan{.path = path.c_str(),
                 .argv = argv.data(),
                 .envp = req.env ? envp.data() : nullptr,
                 .stdinFd = stdinRead.Get(),
                 .stdoutFd = out->write.Get(),
                 .stderrFd = err->write.Get(),
                 .errorFd = report->write.Get(),
                 .deathSignal = req.killOnCloseJob != nullptr,
                 .parentPid = getpid()};
  pid_t pid = fork();
  if (pid < 0) return Fail(PathError("fork/exec", path, errno));
  if (pid == 0) ChildMain(plan);

  auto child = std::make_unique<Child>(pid);
  stdinRead.Reset();
  out->write.Reset();
  err->write.Reset();
  report->write.Reset();
  // The report pipe closes on a successful exec; a failure arrives as errno.
  int childErr = 0;
  ssize_t n;
  do {
    n = read(report->read.Get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr))
    return Fail(PathError("fork/exec", path, childErr));
  return Started{std::move(child),
                 {std::move(stdinWrite), std::move(out->read), std::move(err->read)}};
}

// The wait: drains both output streams, feeds standard input, reaps the
// child and kills its group when the context ends.
class Supervisor {
 public:
  Supervisor(const Context& ctx, Started started, const RunRequest& req, SigpipeGuard& sigpipe)
      : ctx_(ctx),
        child_(std::move(started.child)),
        streams_(std::move(started.streams)),
        input_(req.stdinText ? std::string_view(*req.stdinText) : std::string_view()),
        stdout_(req.captureLimit),
        stderr_(req.captureLimit),
        sigpipe_(sigpipe) {}

  RunResult Run();

 private:
  Status Prepare();
  void Loop();
  void ReadOnce(UniqueFd& fd, CappedBuffer& sink);
  void Drain(UniqueFd& fd, CappedBuffer& sink);
  void WriteInput();
  void Kill();
  RunResult Finish();

  Context ctx_;
  std::unique_ptr<Child> child_;
  ChildStreams streams_;
  std::string_view input_;
  CappedBuffer stdout_;
  CappedBuffer stderr_;
  SigpipeGuard& sigpipe_;
  UniqueFd pidfd_;
  // Shared with the context's callback, which may still be running while
  // the registration is being removed.
  std::shared_ptr<UniqueFd> wake_;
  CallbackRegistration onDone_;
  bool killed_ = false;
  std::array<char, 64 * 1024> buf_;
};

Status Supervisor::Prepare() {
  pidfd_ = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, child_->Pid(), 0)));
  if (!pidfd_.Valid()) return Fail(SysError("pidfd_open", errno));
  wake_ = std::make_shared<UniqueFd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_->Valid()) return Fail(SysError("eventfd", errno));
  for (UniqueFd* fd : {&streams_.stdinWrite, &streams_.stdoutRead, &streams_.stderrRead}) {
    if (!fd->Valid()) continue;
    if (auto s = SetNonBlocking(*fd); !s) return s;
  }
  if (streams_.stdinWrite.Valid() && input_.empty()) streams_.stdinWrite.Reset();
  onDone_ = ctx_.OnDone([wake = wake_] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake->Get(), &one, sizeof one);
  });
  return {};
}

void Supervisor::ReadOnce(UniqueFd& fd, CappedBuffer& sink) {
  ssize_t n = read(fd.Get(), buf_.data(), buf_.size());
  if (n > 0) {
    sink.Append(std::string_view(buf_.data(), static_cast<std::size_t>(n)));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    fd.Reset();
  }
}

// Reads what the pipe holds now, without waiting for more.
void Supervisor::Drain(UniqueFd& fd, CappedBuffer& sink) {
  while (fd.Valid()) {
    ssize_t n = read(fd.Get(), buf_.data(), buf_.size());
    if (n > 0) {
      sink.Append(std::string_view(buf_.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) fd.Reset();
    return;
  }
}

void Supervisor::WriteInput() {
  ssize_t n = write(streams_.stdinWrite.Get(), input_.data(), input_.size());
  if (n >= 0) {
    input_.remove_prefix(static_cast<std::size_t>(n));
    if (input_.empty()) streams_.stdinWrite.Reset();
    return;
  }
  if (errno == EAGAIN || errno == EINTR) return;
  // The child stopped reading (EPIPE) or the pipe failed: the rest of the
  // input is dropped, as a program that ignores its input expects.
  if (errno == EPIPE) sigpipe_.Raised();
  streams_.stdinWrite.Reset();
}

void Supervisor::Kill() {
  killed_ = true;
  child_->KillGroup();
}

void Supervisor::Loop() {
  enum Slot { kOut, kErr, kIn, kPid, kWake, kSlots };
  for (;;) {
    bool outputOpen = streams_.stdoutRead.Valid() || streams_.stderrRead.Valid();
    // Once the child is gone after a kill, pipes held open by descendants
    // that left the group must not keep the caller waiting.
    if (child_->Reaped() && (killed_ || !outputOpen)) return;
    std::array<pollfd, kSlots> fds{};
    auto watch = [&](Slot slot, int fd, short events) {
      fds[slot] = pollfd{.fd = fd, .events = events, .revents = 0};
    };
    watch(kOut, streams_.stdoutRead.Get(), POLLIN);
    watch(kErr, streams_.stderrRead.Get(), POLLIN);
    watch(kIn, streams_.stdinWrite.Get(), POLLOUT);
    watch(kPid, child_->Reaped() ? -1 : pidfd_.Get(), POLLIN);
    watch(kWake, killed_ ? -1 : wake_->Get(), POLLIN);
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Kill();
      continue;
    }
    if (fds[kOut].revents != 0) ReadOnce(streams_.stdoutRead, stdout_);
    if (fds[kErr].revents != 0) ReadOnce(streams_.stderrRead, stderr_);
    if (fds[kIn].revents != 0) WriteInput();
    if (fds[kPid].revents != 0) child_->Poll();
    if (fds[kWake].revents != 0) Kill();
  }
}

RunResult Supervisor::Finish() {
  // What is already in the pipes after a kill still belongs to the output.
  Drain(streams_.stdoutRead, stdout_);
  Drain(streams_.stderrRead, stderr_);
  RunResult result{.Stdout = stdout_.Take(), .Stderr = stderr_.Take(), .Err = std::nullopt};
  const ExitStatus& status = child_->Status();
  if (status.code == 0 && !status.Signaled()) return result;
  Error exited = Error::Exited(status);
  std::optional<Error> ctxErr = ctx_.Err();
  if (killed_ && status.Signaled() && ctxErr) {
    // The kill's own text, with both the exit status and the context's
    // reason reachable.
    result.Err = Error::WithCause(exited.Text(), Error::Join({exited, *ctxErr}));
  } else {
    result.Err = exited;
  }
  return result;
}

RunResult Supervisor::Run() {
  // On failure here the child's destructor kills its group and reaps it.
  if (auto s = Prepare(); !s) return FailedRun(s.error());
  Loop();
  onDone_.Reset();
  return Finish();
}

}  // namespace

Result<KillOnCloseJob> KillOnCloseJob::Create() {
  return KillOnCloseJob();
}

RunResult RunProcess(const Context& ctx, const RunRequest& request) {
  if (auto e = ctx.Err()) return FailedRun(*e);
  auto path = ResolveProgram(request.program);
  if (!path) return FailedRun(path.error());
  SigpipeGuard sigpipe;
  auto started = Start(*path, request);
  if (!started) return FailedRun(started.error());
  return Supervisor(ctx, std::move(*started), request, sigpipe).Run();
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e)
    out.emplace_back(*e);
  return out;
}

}  // namespace vostrel::os
