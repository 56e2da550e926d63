/*
 * Tests RunProcess and CappedBuffer by starting this same binary again in a helper mode. Each
 * VOSTREL_TEST_HELPER body acts as a child program, selected through HelperArgs, and Helper()
 * builds the RunRequest that launches it from SelfPath(). The tests then check the RunResult's
 * Stdout, Stderr and Err through error texts, ExitCodeOf, IsCanceled and IsDeadlineExceeded. The
 * cancellation tests call RunProcess on a separate thread and wait with WaitForPidFile until a
 * helper has written its pid file. Only then do they cancel, so the child is known to be running
 * when the kill is sent.
 */
#include "platform/os/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os/capped_buffer.h"
#include "support/child_watch.h"
#include "support/helper_mode.h"
#include "support/temp_dir.h"

namespace vostrel::os {
namespace {

using namespace std::chrono_literals;
using testing::HelperArgs;
using testing::SelfPath;

// A single write may accept fewer bytes than asked, so this loops and drops what was written. On
// an error or a zero-byte write it stops quietly, and the rest stays unwritten.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A deterministic byte pattern, so that kept and dropped parts can be told.
std::string Pattern(std::size_t n, char first) {
  std::string s(n, ' ');
  // Byte i is first plus i mod 26, so Pattern(28, 'a') is "a" through "z" followed by "ab". A
  // dropped or shifted range therefore changes the bytes at known offsets.
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(first + i % 26);
  return s;
}

// Exits with the status given as the first argument, parsed by stoi.
VOSTREL_TEST_HELPER(exit_with) {
  return std::stoi(args.at(0));
}

// Under the default disposition SIGTERM ends the process inside raise, so the parent sees death by
// signal rather than the return.
VOSTREL_TEST_HELPER(die_by_sigterm) {
  std::raise(SIGTERM);
  return 0;
}

VOSTREL_TEST_HELPER(two_streams) {
  WriteAll(1, "to stdout");
  WriteAll(2, "to stderr");
  return 0;
}

// Writes `n` pattern bytes to both streams, interleaved, so that a reader
// that waits on one stream while the other fills would deadlock.
VOSTREL_TEST_HELPER(flood) {
  std::size_t n = std::stoul(args.at(0));
  std::string out = Pattern(n, 'a');
  std::string err = Pattern(n, 'A');
  // Chunks are 4096 bytes and alternate between the two streams. substr clips the last chunk when
  // n is not a multiple of 4096.
  for (std::size_t off = 0; off < n; off += 4096) {
    WriteAll(1, std::string_view(out).substr(off, 4096));
    WriteAll(2, std::string_view(err).substr(off, 4096));
  }
  return 0;
}

// Copies stdin to stdout until end of file or a read error. It ends only after the parent closes
// its end of the stdin pipe.
VOSTREL_TEST_HELPER(echo_stdin) {
  char buf[65536];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0)
    WriteAll(1, std::string_view(buf, static_cast<std::size_t>(n)));
  return 0;
}

VOSTREL_TEST_HELPER(print_env) {
  // Prints one entry per line in environ order. The replaced-environment check compares the whole
  // output, so it depends on that order.
  for (char** e = environ; *e != nullptr; ++e) {
    WriteAll(1, *e);
    WriteAll(1, "\n");
  }
  return 0;
}

VOSTREL_TEST_HELPER(list_fds) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  std::string out;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // Skips the descriptor that opendir itself holds, so only the descriptors the child inherited
    // are listed. Each name is parsed with stoi.
    if (name == "." || name == ".." || std::stoi(name) == dirfd(dir)) continue;
    out += name + " ";
  }
  closedir(dir);
  WriteAll(1, out);
  return 0;
}

// Never returns; only a signal that ends the process stops it.
VOSTREL_TEST_HELPER(sleep_forever) {
  for (;;)
    pause();
}

// Moves into its parent's process group, out of the one it was started in.
VOSTREL_TEST_HELPER(leave_group_and_sleep) {
  // Joins the parent's process group. The pid file is written only after this succeeds, so a
  // recorded pid means the child has left the group it started in.
  if (setpgid(0, getpgid(getppid())) != 0) return 1;
  std::ofstream(args.at(0)) << getpid();
  for (;;)
    pause();
}

// Forks a grandchild in the same process group, records its pid and waits.
VOSTREL_TEST_HELPER(spawn_grandchild) {
  // The forked grandchild inherits this process group, and the parent records the grandchild's
  // pid.
  pid_t pid = fork();
  if (pid == 0) {
    for (;;)
      pause();
  }
  std::ofstream(args.at(0)) << pid;
  for (;;)
    pause();
}

// Runs `write_pid_and_sleep` as its own child, bound to the kill-on-close
// job or not, and waits for it.
VOSTREL_TEST_HELPER(job_parent) {
  // The request points at the job only for "bound". RunProcess runs under a background context
  // that is never canceled, so this helper blocks until its own child ends or the helper is
  // killed.
  auto job = KillOnCloseJob::Create();
  RunRequest req{.program = SelfPath(), .args = HelperArgs("write_pid_and_sleep", {args.at(0)})};
  if (args.at(1) == "bound") req.killOnCloseJob = &*job;
  RunProcess(Context::Background(), req);
  return 0;
}

VOSTREL_TEST_HELPER(write_pid_and_sleep) {
  std::ofstream(args.at(0)) << getpid();
  for (;;)
    pause();
}

// Builds a request that starts this binary in the named helper mode with the given arguments.
RunRequest Helper(const std::string& name, std::vector<std::string> args = {}) {
  return RunRequest{.program = SelfPath(), .args = HelperArgs(name, std::move(args))};
}

// A case with no text expects success. A death by signal reports code -1.
TEST(ProcessTest, ExitStatusesAreReportedWithTheirCodes) {
  struct Case {
    RunRequest req;
    std::optional<std::string> text;
    int code;
  };
  const Case cases[] = {
      {Helper("exit_with", {"0"}), std::nullopt, 0},
      {Helper("exit_with", {"3"}), "exit status 3", 3},
      {Helper("exit_with", {"255"}), "exit status 255", 255},
      {Helper("die_by_sigterm"), "signal: terminated", -1},
  };
  for (const auto& c : cases) {
    RunResult r = RunProcess(Context::Background(), c.req);
    if (!c.text) {
      // gtest streams the message only when the check fails, so r.Err is dereferenced only when it
      // holds a value.
      EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
      continue;
    }
    ASSERT_TRUE(r.Err.has_value()) << *c.text;
    EXPECT_EQ(r.Err->Text(), *c.text);
    EXPECT_EQ(ExitCodeOf(*r.Err), c.code);
    EXPECT_FALSE(IsCanceled(*r.Err) || IsDeadlineExceeded(*r.Err));
  }
}

TEST(ProcessTest, StdoutAndStderrAreCapturedApart) {
  RunResult r = RunProcess(Context::Background(), Helper("two_streams"));
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Stdout, "to stdout");
  EXPECT_EQ(r.Stderr, "to stderr");
}

// 10 MiB per stream is far more than a pipe holds, so both pipes have to be drained at the same
// time for the child to finish.
TEST(ProcessTest, TenMebibytesOnBothStreamsDoNotDeadlock) {
  constexpr std::size_t kSize = 10 * 1024 * 1024;
  RunResult r = RunProcess(Context::Background(), Helper("flood", {std::to_string(kSize)}));
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_EQ(r.Stdout, Pattern(kSize, 'a'));
  EXPECT_EQ(r.Stderr, Pattern(kSize, 'A'));
}

// A cap of 1000 keeps the first 500 and the last 500 bytes. That leaves 100000 - 1000 = 99000
// dropped, and full.substr(99500) is exactly the last 500 bytes. Stderr goes through the same cap,
// so its kept size matches.
TEST(ProcessTest, OutputBeyondTheCapKeepsBothEndsAndNamesTheDrop) {
  RunRequest req = Helper("flood", {"100000"});
  req.captureLimit = 1000;
  RunResult r = RunProcess(Context::Background(), req);
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  std::string full = Pattern(100000, 'a');
  EXPECT_EQ(r.Stdout, full.substr(0, 500) + "\n[... 99000 bytes of output dropped ...]\n" +
                          full.substr(99500));
  EXPECT_EQ(r.Stderr.size(), r.Stdout.size());
}

// 3 MiB of input exceeds a pipe buffer, so feeding stdin has to overlap with reading the echoed
// stdout.
TEST(ProcessTest, StdinIsDeliveredWhole) {
  RunRequest req = Helper("echo_stdin");
  req.stdinText = Pattern(3 * 1024 * 1024, 'k');
  RunResult r = RunProcess(Context::Background(), req);
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Stdout, *req.stdinText);
}

// The child exits without reading, yet RunProcess must neither hang on the unread input nor report
// an error.
TEST(ProcessTest, InputTheChildNeverReadsIsDroppedWithoutHarm) {
  RunRequest req = Helper("two_streams");
  req.stdinText = std::string(4 * 1024 * 1024, 'x');  // far beyond a pipe buffer
  RunResult r = RunProcess(Context::Background(), req);
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Stdout, "to stdout");
}

// Each run gets a distinct length (200000 + i) and a distinct first letter ('a' + i). Output
// crossed between concurrent runs would therefore fail the comparison.
TEST(ProcessTest, ConcurrentRunsKeepTheirOwnStreams) {
  constexpr int kRuns = 6;
  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&results, i] {
      RunRequest req = Helper("echo_stdin");
      req.stdinText = Pattern(200000 + static_cast<std::size_t>(i), static_cast<char>('a' + i));
      results[static_cast<std::size_t>(i)] = RunProcess(Context::Background(), req);
    });
  }
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < kRuns; ++i) {
    const RunResult& r = results[static_cast<std::size_t>(i)];
    EXPECT_FALSE(r.Err.has_value());
    EXPECT_EQ(r.Stdout, Pattern(200000 + static_cast<std::size_t>(i), static_cast<char>('a' + i)));
  }
}

// The first run inherits the marker set for this scope. The second replaces the environment
// entirely, so only the two given entries appear, in order, and the value with a space stays one
// entry.
TEST(ProcessTest, EnvironmentIsInheritedOrReplaced) {
  testing::ScopedEnv marker("VOSTREL_PROCESS_TEST", "inherited");
  RunResult inherited = RunProcess(Context::Background(), Helper("print_env"));
  EXPECT_NE(inherited.Stdout.find("VOSTREL_PROCESS_TEST=inherited\n"), std::string::npos);

  RunRequest req = Helper("print_env");
  req.env = std::vector<std::string>{"ONLY=1", "SECOND=two words"};
  RunResult replaced = RunProcess(Context::Background(), req);
  ASSERT_FALSE(replaced.Err.has_value());
  EXPECT_EQ(replaced.Stdout, "ONLY=1\nSECOND=two words\n");
}

// Covers three cases: a bare name searched in PATH, a file without exec bits (chmod 0644), and a
// missing path. None of them ran a process, so ExitCodeOf is empty.
TEST(ProcessTest, StartFailuresHaveTheirTextsAndNoExitStatus) {
  testing::TempDir dir;
  std::string plain = dir.Str() + "/not-executable";
  std::ofstream(plain) << "data";
  chmod(plain.c_str(), 0644);
  struct Case {
    std::string program;
    std::string text;
  };
  const Case cases[] = {
      {"vostrel-no-such-program",
       R"(exec: "vostrel-no-such-program": executable file not found in $PATH)"},
      {plain, "fork/exec " + plain + ": permission denied"},
      {dir.Str() + "/missing", "fork/exec " + dir.Str() + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    RunResult r = RunProcess(Context::Background(), RunRequest{.program = c.program});
    ASSERT_TRUE(r.Err.has_value()) << c.program;
    EXPECT_EQ(r.Err->Text(), c.text);
    EXPECT_FALSE(ExitCodeOf(*r.Err).has_value());
  }
}

// The descriptor opened without close-on-exec would show up in the listing unless RunProcess keeps
// non-standard descriptors out of the child. The trailing space comes from the helper's output
// format.
TEST(ProcessTest, ChildSeesOnlyItsStandardDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  RunResult r = RunProcess(Context::Background(), Helper("list_fds"));
  close(leaked);
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Stdout, "0 1 2 ");
}

// After 100ms the child is killed with SIGKILL. The result reports the death by signal (code -1)
// and marks the deadline, not a cancellation.
TEST(ProcessTest, DeadlineKillsTheChildAndReportsBothFacts) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  RunResult r = RunProcess(ctx, Helper("sleep_forever"));
  cancel();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(), "signal: killed");
  EXPECT_EQ(ExitCodeOf(*r.Err), -1);
  EXPECT_TRUE(IsDeadlineExceeded(*r.Err));
  EXPECT_FALSE(IsCanceled(*r.Err));
}

// The child leaves the group RunProcess placed it in. runner.join returns with "signal: killed",
// which shows the kill still reached it.
TEST(ProcessTest, CancellationReachesAChildThatLeftItsGroup) {
  testing::TempDir dir;
  std::string pidFile = dir.Str() + "/child";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  RunResult r;
  std::thread runner(
      [&, ctx = ctx] { r = RunProcess(ctx, Helper("leave_group_and_sleep", {pidFile})); });
  // Blocks until the helper has written its pid, so cancel happens only after the child has moved
  // groups.
  pid_t child = testing::WaitForPidFile(pidFile);
  cancel();
  runner.join();
  ASSERT_GT(child, 0);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(), "signal: killed");
}

// The context is canceled before the call. The missing pid file shows the helper never started,
// and no exit status is reported.
TEST(ProcessTest, EndedContextStartsNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  testing::TempDir dir;
  std::string pidFile = dir.Str() + "/pid";
  RunResult r = RunProcess(ctx, Helper("write_pid_and_sleep", {pidFile}));
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(), "context canceled");
  EXPECT_FALSE(ExitCodeOf(*r.Err).has_value());
  EXPECT_FALSE(std::filesystem::exists(pidFile));
}

// The grandchild shares its parent's group. WaitUntilGone shows that the kill sent on cancel
// reached it as well, and the error is marked as canceled.
TEST(ProcessTest, CancellationKillsTheWholeProcessGroup) {
  testing::TempDir dir;
  std::string pidFile = dir.Str() + "/grandchild";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  RunResult r;
  std::thread runner(
      [&, ctx = ctx] { r = RunProcess(ctx, Helper("spawn_grandchild", {pidFile})); });
  pid_t grandchild = testing::WaitForPidFile(pidFile);
  cancel();
  runner.join();
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(), "signal: killed");
  EXPECT_TRUE(IsCanceled(*r.Err));
  EXPECT_TRUE(testing::WaitUntilGone(grandchild));
}

// The child of a killed program: bound to the job it dies with it, unbound
// it lives on. The unbound case shows that the binding is what kills it.
TEST(ProcessTest, BoundChildDiesWithItsParentUnboundOneSurvives) {
  // Each pass uses a fresh temp directory and context, so the two bindings do not share pid files.
  for (std::string binding : {"bound", "unbound"}) {
    testing::TempDir dir;
    std::string pidFile = dir.Str() + "/child";
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread parent([&, ctx = ctx] {
      RunProcess(ctx, Helper("job_parent", {pidFile, binding}));
    });
    pid_t child = testing::WaitForPidFile(pidFile);
    cancel();  // SIGKILL to the parent's group; the child leads its own
    parent.join();
    ASSERT_GT(child, 0) << binding;
    // The bound child has to disappear. The unbound one has to stay alive and is then killed here
    // so it does not outlive the test.
    if (binding == "bound") {
      EXPECT_TRUE(testing::WaitUntilGone(child));
    } else {
      EXPECT_TRUE(testing::IsAlive(child));
      kill(child, SIGKILL);
    }
  }
}

// With a limit of 10, the 11 bytes "0123456789X" keep the first 5 ("01234") and the last 5
// ("6789X"), and 1 byte is reported as dropped.
TEST(CappedBufferTest, KeepsEverythingUpToTheLimit) {
  CappedBuffer exact(10);
  exact.Append("01234");
  exact.Append("56789");
  EXPECT_EQ(exact.Take(), "0123456789");

  CappedBuffer over(10);
  over.Append("0123456789X");
  EXPECT_EQ(over.Take(), "01234\n[... 1 bytes of output dropped ...]\n6789X");
}

// With a limit of 8, 4 head bytes and 4 tail bytes are kept, and 300000 - 8 = 299992 are dropped.
// With 7-byte pieces the final piece is 1 byte (42857 * 7 = 299999), so the kept tail spans
// several appends.
TEST(CappedBufferTest, LongStreamsInSmallPiecesKeepTheNewestTail) {
  CappedBuffer buf(8);
  std::string all = Pattern(300000, 'a');
  for (std::size_t off = 0; off < all.size(); off += 7)
    buf.Append(std::string_view(all).substr(off, 7));
  EXPECT_EQ(buf.Take(), all.substr(0, 4) + "\n[... 299992 bytes of output dropped ...]\n" +
                            all.substr(all.size() - 4));
}

}  // namespace
}  // namespace vostrel::os
