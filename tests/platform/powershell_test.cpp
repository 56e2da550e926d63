#include "platform/powershell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/strings.h"
#include "support/child_watch.h"
#include "support/helper_mode.h"
#include "support/temp_dir.h"

namespace vostrel::powershell {
namespace {

// Loops because write may accept fewer bytes than asked for, and stops without a report on error
// or zero.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Stands in for powershell.exe. The -Command text is a ';'-separated list of
// steps: out:TEXT and err:TEXT write TEXT ("\n" for a line feed), exit:N sets
// the exit code, pidfile:PATH records the pid, hang waits forever, env prints
// the environment, args prints each argument on a line. Anything else is
// ignored, so that scripts may carry arbitrary text.
VOSTREL_TEST_STANDIN(fake_powershell, "powershell.exe") {
  const std::vector<std::string> fixed = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                          "Bypass", "-Command"};
  // Exit 99 with a message marks any call whose arguments differ from the five fixed options plus
  // one script.
  if (args.size() != 6 || !std::equal(fixed.begin(), fixed.end(), args.begin())) {
    WriteAll(2, "unexpected arguments");
    return 99;
  }
  int code = 0;
  std::string_view script = args[5];
  while (!script.empty()) {
    std::size_t end = script.find(';');
    std::string step(script.substr(0, end));
    // Moves past the ';', or to the end when this is the last step.
    script.remove_prefix(end == std::string_view::npos ? script.size() : end + 1);
    std::size_t colon = step.find(':');
    std::string verb = step.substr(0, colon);
    // A step without ':' gets an empty value, so bare verbs such as hang work.
    std::string value = colon == std::string::npos ? "" : step.substr(colon + 1);
    // Turns each two-character \n escape into a real line feed.
    for (std::size_t at; (at = value.find("\\n")) != std::string::npos;)
      value.replace(at, 2, "\n");
    if (verb == "out") WriteAll(1, value);
    if (verb == "err") WriteAll(2, value);
    if (verb == "exit") code = std::stoi(value);
    if (verb == "pidfile") std::ofstream(value) << getpid();
    if (verb == "hang") {
      // pause returns after each handled signal, so this loops until a signal ends the process.
      for (;;)
        pause();
    }
    if (verb == "env") {
      for (char** e = environ; *e != nullptr; ++e) {
        WriteAll(1, *e);
        WriteAll(1, "\n");
      }
    }
    if (verb == "args") {
      for (const auto& a : args) {
        WriteAll(1, a);
        WriteAll(1, "\n");
      }
    }
  }
  return code;
}

// Runs a script through the runner and waits (it hangs) until killed.
VOSTREL_TEST_HELPER(powershell_parent) {
  RunWithContext(Context::Background(), "pidfile:" + args.at(0) + ";hang");
  return 0;
}

class PowerShellTest : public ::testing::Test {
 protected:
  // Runs in SetUp, after bin_ has been constructed.
  void SetUp() override { testing::InstallStandIn(bin_.Path(), "powershell.exe"); }

  testing::TempDir bin_;
  testing::ScopedEnv path_{"PATH", bin_.Str().c_str()};
};

TEST_F(PowerShellTest, ScriptTravelsAsOneArgumentAfterTheFixedOnes) {
  // Quotes, doubled blanks and a tab must arrive unchanged, which shows the script is not split or
  // re-quoted.
  const std::string script = "args;note: it's a \"quoted\"  text\twith blanks";
  CommandStdout r = RunWithContext(Context::Background(), script);
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_EQ(r.Stdout,
            "-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-Command\n" + script + "\n");

  // An empty environment list leaves env unset, so the child inherits the environment.
  os::RunRequest req = buildInlineCommand(script, {});
  EXPECT_EQ(req.program, "powershell.exe");
  EXPECT_FALSE(req.env.has_value());
}

TEST_F(PowerShellTest, OutcomesFollowExitStatusAndStandardError) {
  struct Case {
    std::string script;
    std::string stdoutText;
    std::optional<std::string> error;
    std::optional<int> code;
  };
  const Case cases[] = {
      // Standard error of a successful script is dropped; output is untrimmed.
      {"out:  data  \\n;err:warning;exit:0", "  data  \n", std::nullopt, std::nullopt},
      {"out:partial;exit:1", "partial", "exit status 1", 1},
      {"out:x;err:  boom \\n;exit:2", "x", "exit status 2: boom", 2},
      {"err: \\n  \\n ;exit:3", "", "exit status 3", 3},
  };
  // The error is "exit status N", followed by ": " and the trimmed standard error when that is not
  // blank. For example "  boom \n" gives ": boom", while blank-only standard error adds nothing.
  for (const auto& c : cases) {
    CommandStdout r = RunWithContext(Context::Background(), c.script);
    EXPECT_EQ(r.Stdout, c.stdoutText) << c.script;
    ASSERT_EQ(r.Err.has_value(), c.error.has_value()) << c.script;
    if (!c.error) continue;
    EXPECT_EQ(r.Err->Text(), *c.error);
    EXPECT_EQ(ExitCodeOf(*r.Err), c.code);
  }
}

TEST_F(PowerShellTest, RunUsesItsOwnDeadline) {
  // Run needs no caller context and applies its own deadline.
  CommandStdout r = powershell::Run("out:hello");
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Stdout, "hello");
}

TEST_F(PowerShellTest, MissingPowerShellIsAStartError) {
  testing::ScopedEnv emptyPath("PATH", "/nonexistent");
  CommandStdout r = RunWithContext(Context::Background(), "out:x");
  ASSERT_TRUE(r.Err.has_value());
  // A missing executable fails at start with no output.
  EXPECT_EQ(r.Err->Text(),
            R"(powershell start: exec: "powershell.exe": executable file not found in $PATH)");
  EXPECT_EQ(r.Stdout, "");
}

TEST_F(PowerShellTest, KilledScriptReportsTheKillAndItsStandardError) {
  std::string pidFile = bin_.Str() + "/pid";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  CommandStdout r;
  std::thread run([&, ctx = ctx] {
    r = RunWithContext(ctx, "out:early;err:partial\\n;pidfile:" + pidFile + ";hang");
  });
  // Waits until the script is running, so the cancel kills a live process.
  testing::WaitForPidFile(pidFile);
  cancel();
  run.join();
  ASSERT_TRUE(r.Err.has_value());
  // The kill is reported together with the standard error gathered so far, output written before
  // the kill is kept, and IsCanceled recognises the error.
  EXPECT_EQ(r.Err->Text(), "signal: killed: partial");
  EXPECT_TRUE(IsCanceled(*r.Err));
  EXPECT_EQ(r.Stdout, "early");
}

TEST_F(PowerShellTest, EnvironmentListReplacesOrInherits) {
  testing::ScopedEnv marker("VOSTREL_PS_TEST", "inherited");
  // An empty list inherits the parent's environment, while a non-empty list replaces it entirely.
  CommandStdout inherited = RunWithContextEnv(Context::Background(), "env", {});
  EXPECT_NE(inherited.Stdout.find("VOSTREL_PS_TEST=inherited\n"), std::string::npos);

  CommandStdout replaced = RunWithContextEnv(Context::Background(), "env", {"ONLY=1"});
  ASSERT_FALSE(replaced.Err.has_value());
  EXPECT_EQ(replaced.Stdout, "ONLY=1\n");
}

TEST_F(PowerShellTest, FailedJobCreationIsTriedOnceAndRunsGoOn) {
  int attempts = 0;
  // The factory always fails, and its counter shows that two runs call it only once.
  Runner runner([&]() -> Result<os::KillOnCloseJob> {
    ++attempts;
    return Fail("job creation refused");
  });
  for (int i = 0; i < 2; ++i) {
    CommandStdout r = runner.RunWithContextEnv(Context::Background(), "out:ok", {});
    EXPECT_FALSE(r.Err.has_value());
    EXPECT_EQ(r.Stdout, "ok");
  }
  // No job is stored after the failed attempt.
  EXPECT_EQ(runner.initJobObject(), nullptr);
  EXPECT_EQ(attempts, 1);
}

TEST_F(PowerShellTest, NoPowerShellOutlivesAKilledProgram) {
  std::string pidFile = bin_.Str() + "/grandchild";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread parent([&, ctx = ctx] {
    os::RunProcess(ctx, {.program = testing::SelfPath(),
                         .args = testing::HelperArgs("powershell_parent", {pidFile})});
  });
  pid_t powershell = testing::WaitForPidFile(pidFile);
  cancel();  // SIGKILL to the program that ran the script
  parent.join();
  ASSERT_GT(powershell, 0);
  EXPECT_TRUE(testing::WaitUntilGone(powershell));
}

}  // namespace
}  // namespace vostrel::powershell
