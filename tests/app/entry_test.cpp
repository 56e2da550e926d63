/*
 * Runs the process entry point in a child copy of the test binary, through a helper mode that
 * hosts either the real actions feature or one that raises a signal on start. The tests check exit
 * codes, stdout, stderr and error reports for version, help, bad options, failed starts, logger
 * failure and signals. The fixture points the data, drives and firmware directories at temporary
 * paths and empties PATH, so no identity lookup succeeds and every normal start fails with
 * kStartError. RunEntry spawns the binary with stdin from /dev/null and captures stdout and stderr
 * in files it reads once the child exits.
 */
#include "app/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "app/actions_config.h"
#include "support/fake_sentry.h"
#include "support/helper_mode.h"
#include "support/temp_dir.h"

// Passed to posix_spawn so the child inherits the environment, including every ScopedEnv value set
// in the parent.
extern char** environ;

namespace vostrel::app {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Starts and stops at the first signal, which it sends itself during Start.
class SignalingFeature : public supervisor::Feature {
 public:
  explicit SignalingFeature(int sig) : sig_(sig) {}
  std::string Name() const override { return "vostrel-actions"; }
  std::string Version() const override { return "v0-test"; }
  // The signal is raised before Start returns, so the entry must already be handling signals by
  // then.
  Status Start(const Context&) override {
    raise(sig_);
    return {};
  }
  Status Stop() override { return {}; }

 private:
  int sig_;
};

// args[0] names the hosted feature; the rest is the command line.
VOSTREL_TEST_HELPER(entry) {
  EntryOptions options;
  // Any other feature name keeps the default options, so the real feature is hosted.
  if (args.at(0) == "interrupt" || args.at(0) == "terminate") {
    const int sig = args[0] == "interrupt" ? SIGINT : SIGTERM;
    options.host = [sig] { return Hosting{std::make_shared<SignalingFeature>(sig), {}}; };
  }
  // The program name comes first, as in a real argv, followed by the arguments after the feature
  // name.
  std::vector<std::string> commandLine = {"vostrel-actions"};
  commandLine.insert(commandLine.end(), args.begin() + 1, args.end());
  return Main(commandLine, options);
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

std::string Slurp(const fs::path& p) {
  std::stringstream ss;
  ss << std::ifstream(p).rdbuf();
  return ss.str();
}

// Runs the process entry in a child process hosting `feature`.
Outcome RunEntry(const std::string& feature, std::vector<std::string> commandLine) {
  TempDir io;
  const std::string self = testing::SelfPath();
  // The feature name becomes the helper's first argument, ahead of the command line.
  commandLine.insert(commandLine.begin(), feature);
  std::vector<std::string> args = testing::HelperArgs("entry", commandLine);
  args.insert(args.begin(), self);
  std::vector<char*> argv;
  // argv points into the strings in args, so args must stay unchanged until the spawn is done.
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdin is /dev/null so the child reads no input from the test; stdout and stderr go to files
  // that are read after it exits.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (io.Path() / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (io.Path() / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  Outcome o;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << rc;
    return o;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that did not exit normally, for example one killed by a signal, gives -1, which no
  // real exit status can be.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = Slurp(io.Path() / "out");
  o.err = Slurp(io.Path() / "err");
  return o;
}

// Printed to stderr both for help and after a rejected option.
constexpr std::string_view kUsage =
    "Usage of vostrel-actions:\n  -version\n    \tShow version information\n";

class EntryTest : public ::testing::Test {
 protected:
  // PATH names an empty directory and the DMI path lies inside that empty directory, so every UUID
  // source fails; unsetting VOSTREL_AGENT_UUID keeps a configured value from bypassing the lookup.
  EntryTest()
      : data_("VOSTREL_DATA_DIR", (dir_.Path() / "data").c_str()),
        drives_("VOSTREL_DRIVES_ROOT", (dir_.Path() / "drives").c_str()),
        dmi_("VOSTREL_DMI_DIR", (empty_.Path() / "dmi").c_str()),
        path_("PATH", empty_.Str().c_str()),
        uuid_("VOSTREL_AGENT_UUID", nullptr) {}

  // Start fails for want of a machine identity: no firmware table, and
  // neither PowerShell nor wmic on PATH.
  static constexpr std::string_view kStartError =
      "failed to initialize dependencies: resolve system uuid: unable to determine BIOS UUID: "
      "failed to get UUID from WMIC: exec: \"wmic\": executable file not found in $PATH";

  // Declared before the ScopedEnv members because their initializers use these directories; dir_
  // stays empty unless the program writes to it.
  TempDir dir_, empty_;
  ScopedEnv data_, drives_, dmi_, path_, uuid_;
};

TEST_F(EntryTest, VersionPrintsOneLineAndTouchesNothing) {
  // Every spelling of the version flag wins even with later arguments, and the run creates nothing
  // under dir_ whichever data directory is set.
  for (const std::vector<std::string>& cl : std::vector<std::vector<std::string>>{
           {"--version"}, {"-version"}, {"-version=true"}, {"--version", "serve", "-x"}}) {
    for (const char* dataDir : {"C:\\ProgramData\\Vostrel", ""}) {
      // The empty entry stands for the fixture's temporary data directory.
      ScopedEnv data("VOSTREL_DATA_DIR",
                     *dataDir != '\0' ? dataDir : (dir_.Path() / "data").c_str());
      Outcome o = RunEntry("actions", cl);
      EXPECT_EQ(o.code, 0) << cl[0];
      EXPECT_EQ(o.out, "Vostrel Actions v4.0.0 (build: 501228c1)\n") << cl[0];
      EXPECT_EQ(o.err, "") << cl[0];
      EXPECT_TRUE(fs::is_empty(dir_.Path())) << cl[0];
    }
  }
}

TEST_F(EntryTest, HelpPrintsUsage) {
  for (const char* flag : {"-h", "-help", "--help", "--h"}) {
    Outcome o = RunEntry("actions", {flag});
    EXPECT_EQ(o.code, 0) << flag;
    EXPECT_EQ(o.out, "") << flag;
    EXPECT_EQ(o.err, kUsage) << flag;
  }
}

TEST_F(EntryTest, OtherOptionsAreRejected) {
  // Each rejection exits with 2 and prints the error line, then the usage, to stderr; single- and
  // double-dash forms are treated alike, and names are reported with one dash.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-version", "-debug"}, "flag provided but not defined: -debug"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [cl, message] : cases) {
    Outcome o = RunEntry("actions", cl);
    EXPECT_EQ(o.code, 2) << cl[0];
    EXPECT_EQ(o.out, "") << cl[0];
    EXPECT_EQ(o.err, message + "\n" + std::string(kUsage)) << cl[0];
  }
}

TEST_F(EntryTest, FailedStartExitsWithOne) {
  // Options end at the first argument that is not one; the rest is ignored.
  for (const std::vector<std::string>& cl :
       std::vector<std::vector<std::string>>{{}, {"serve", "-x"}, {"--", "-x"}, {"-version=0"}}) {
    Outcome o = RunEntry("actions", cl);
    EXPECT_EQ(o.code, 1);
    // The start error goes to stderr with an "Error: " prefix and also into the log on stdout.
    EXPECT_EQ(o.err, "Error: " + std::string(kStartError) + "\n");
    EXPECT_NE(o.out.find("[ERROR] Failed to start feature: " + std::string(kStartError)),
              std::string::npos)
        << o.out;
  }
}

TEST_F(EntryTest, FailedRunIsReportedWithItsTags) {
  testing::FakeSentry collector;
  collector.Start();
  ScopedEnv dsn("VOSTREL_SENTRY_DSN", collector.DSN().c_str());
  // With the DSN aimed at the fake collector, the failed run sends one event carrying component,
  // operation, version and build tags.
  Outcome o = RunEntry("actions", {});
  EXPECT_EQ(o.code, 1);
  auto events = collector.WaitForItems("event", 1);
  ASSERT_EQ(events.size(), 1u);
  const Json& tags = events[0]["tags"];
  EXPECT_EQ(tags["component"], "actions");
  EXPECT_EQ(tags["operation"], "subprocess_exit");
  EXPECT_EQ(tags["version"], "v4.0.0");
  EXPECT_EQ(tags["build_id"], "501228c1");
  EXPECT_TRUE(tags.contains("hostname"));
  EXPECT_EQ(events[0]["release"], "v4.0.0-501228c1");
  EXPECT_NE(events[0].dump().find("resolve system uuid"), std::string::npos);
}

TEST_F(EntryTest, LoggerFailureIsReportedAndTheProgramGoesOn) {
  // A regular file as the data directory makes creating its logs subdirectory fail.
  std::ofstream(dir_.Path() / "file") << "x";
  ScopedEnv data("VOSTREL_DATA_DIR", (dir_.Path() / "file").c_str());
  Outcome o = RunEntry("actions", {});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "[vostrel-actions] Failed to initialize logger: failed to initialize file "
            "logging: failed to create log directory: mkdir " +
                (dir_.Path() / "file" / "logs").string() +
                ": not a directory\nError: " + std::string(kStartError) + "\n");
  // With the logger down nothing is logged to stdout, but the start error still reaches stderr.
  EXPECT_EQ(o.out.find("[ERROR]"), std::string::npos) << o.out;
}

TEST_F(EntryTest, SignalEndsTheProcessWithZero) {
  const std::pair<const char*, const char*> cases[] = {
      {"interrupt", "[INFO] Received signal interrupt, shutting down"},
      {"terminate", "[INFO] Received signal terminated, shutting down"},
  };
  for (const auto& [feature, line] : cases) {
    // Both signals end the run with exit code 0, an orderly shutdown log and nothing on stderr.
    Outcome o = RunEntry(feature, {});
    EXPECT_EQ(o.code, 0) << feature;
    EXPECT_EQ(o.err, "") << feature;
    EXPECT_NE(o.out.find(line), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("[INFO] Shutdown complete"), std::string::npos) << o.out;
  }
}

TEST(ActionsConfigTest, DataPathDefaultsToTheDataDirectory) {
  {
    // Without ProgramFiles the C: default applies; when it is set, it becomes the base of the data
    // path.
    ScopedEnv pf("ProgramFiles", nullptr);
    EXPECT_EQ(DefaultActionsConfig().DataPath, "C:\\Program Files\\Vostrel\\data");
  }
  ScopedEnv pf("ProgramFiles", "D:\\Apps");
  EXPECT_EQ(DefaultActionsConfig().DataPath, "D:\\Apps\\Vostrel\\data");
}

}  // namespace
}  // namespace vostrel::app
