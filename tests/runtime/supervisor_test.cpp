/*
 * Tests SubprocessRuntime, which logs, starts a Feature with a context, handles a signal, cancels
 * that context, calls Stop within a time bound and logs each step. TestFeature keeps the context
 * Start received, counts Stop calls and takes replaceable start and stop callbacks. RuntimeTest
 * points the data, drives and debug variables at a temp directory and reads back the log files as
 * messages without times. Further tests cover logger setup from the environment, the level mapping
 * of Log and loadConfig.
 */
#include "runtime/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "log/logger.h"
#include "support/temp_dir.h"

namespace vostrel::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

class TestFeature : public Feature {
 public:
  // By default start and stop succeed, and each test replaces the ones it needs.
  std::function<Status(const Context&)> start = [](const Context&) { return Status{}; };
  std::function<Status()> stop = [] { return Status{}; };
  std::atomic<int> stops{0};
  // Holds the context given to Start, so tests can check after Run whether it was canceled.
  Context started = Context::Background();

  std::string Name() const override { return "test-feature"; }
  std::string Version() const override { return "v9.9.9-test"; }
  Status Start(const Context& ctx) override {
    started = ctx;
    return start(ctx);
  }
  Status Stop() override {
    ++stops;
    return stop();
  }
};

// raise delivers the signal to this process while Start is still running.
Status RaiseDuringStart(int sig) {
  if (raise(sig) != 0) return Fail("raise failed");
  return {};
}

// Logs into <temp>/data/logs with the drives root in the same temp directory;
// leaves no process-wide logger behind.
class RuntimeTest : public ::testing::Test {
 protected:
  // dir_ is declared before the ScopedEnv members, so its path exists when they are built. A null
  // value unsets VOSTREL_DEBUG.
  RuntimeTest()
      : dataDir_("VOSTREL_DATA_DIR", (dir_.Path() / "data").c_str()),
        debug_("VOSTREL_DEBUG", nullptr),
        drives_("VOSTREL_DRIVES_ROOT", (dir_.Path() / "drives").c_str()),
        feature_(std::make_shared<TestFeature>()) {}
  // Clears the process-wide logger so the next test does not write through this one's.
  ~RuntimeTest() override { logger::SetDefault(nullptr); }

  std::string LogText() const {
    std::stringstream all;
    for (const auto& e : fs::directory_iterator(dir_.Path() / "data" / "logs")) {
      all << std::ifstream(e.path()).rdbuf();
    }
    return all.str();
  }

  // The messages of the log, without their times.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> out;
    std::istringstream in(LogText());
    for (std::string line; std::getline(in, line);)
      out.push_back(line.substr(line.find(" [") + 1));
    return out;
  }

  TempDir dir_;
  ScopedEnv dataDir_, debug_, drives_;
  std::shared_ptr<TestFeature> feature_;
};

// Passing a null new action reads the current handler without changing it.
void (*Disposition(int sig))(int) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

// A failing Start is returned as is, and Stop is never called. The context is still canceled, and
// the SIGTERM handler is restored to its earlier state.
TEST_F(RuntimeTest, FailedStartIsReturnedAndNothingIsStopped) {
  auto before = Disposition(SIGTERM);
  feature_->start = [](const Context&) { return Status(Fail("boom")); };
  SubprocessRuntime rt(feature_);
  auto st = rt.Run();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "boom");
  EXPECT_EQ(feature_->stops, 0);
  EXPECT_TRUE(feature_->started.Done());
  EXPECT_EQ(Disposition(SIGTERM), before);
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"[INFO] Starting test-feature v9.9.9-test",
                                                     "[ERROR] Failed to start feature: boom"}));
}

// Inside Start the context is still live after the signal. It is canceled only before Stop, so the
// signal is acted on once Start has returned.
TEST_F(RuntimeTest, SignalDuringStartIsHandledAfterStartReturns) {
  bool liveAfterSignal = false;
  bool canceledBeforeStop = false;
  feature_->start = [&](const Context& ctx) {
    auto st = RaiseDuringStart(SIGINT);
    liveAfterSignal = !ctx.Done();
    return st;
  };
  feature_->stop = [&] {
    canceledBeforeStop = feature_->started.Done();
    return Status{};
  };
  SubprocessRuntime rt(feature_);
  ASSERT_TRUE(rt.Run().has_value());
  EXPECT_TRUE(liveAfterSignal);
  EXPECT_TRUE(canceledBeforeStop);
  EXPECT_EQ(feature_->stops, 1);
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{
                               "[INFO] Starting test-feature v9.9.9-test",
                               "[INFO] Feature started successfully",
                               "[INFO] Received signal interrupt, shutting down",
                               "[INFO] Shutdown complete",
                           }));
}

// Stop blocks until release is canceled, which outlasts the 50ms bound. Run returns after the
// timeout warning, and doRelease then lets Stop finish.
TEST_F(RuntimeTest, StopSlowerThanTheBoundIsAbandoned) {
  auto [release, doRelease] = Context::WithCancel(Context::Background());
  feature_->start = [](const Context&) { return RaiseDuringStart(SIGTERM); };
  feature_->stop = [release = release] {
    release.Wait();
    return Status{};
  };
  SubprocessRuntime rt(feature_, 50ms);
  ASSERT_TRUE(rt.Run().has_value());
  doRelease();
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{
                               "[INFO] Starting test-feature v9.9.9-test",
                               "[INFO] Feature started successfully",
                               "[INFO] Received signal terminated, shutting down",
                               "[WARN] Shutdown timeout exceeded, forcing exit",
                               "[INFO] Shutdown complete",
                           }));
}

// The five messages are starting, started, signal, the shutdown error and completion.
TEST_F(RuntimeTest, StopErrorIsLogged) {
  feature_->start = [](const Context&) { return RaiseDuringStart(SIGTERM); };
  feature_->stop = [] { return Status(Fail("pipe stuck")); };
  SubprocessRuntime rt(feature_);
  ASSERT_TRUE(rt.Run().has_value());
  const auto messages = LogMessages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[3], "[ERROR] Error during shutdown: pipe stuck");
}

// A drive path is mapped below the drives root, so C:\ProgramData\Vostrel logs into
// <temp>/drives/C/ProgramData/Vostrel/logs, with file names starting with the feature name.
TEST_F(RuntimeTest, LoggerOnAMappedDataDirectory) {
  ScopedEnv dataDir("VOSTREL_DATA_DIR", "C:\\ProgramData\\Vostrel");
  SubprocessRuntime rt(feature_);
  ASSERT_TRUE(rt.initLogger().has_value());
  rt.Log("info", "hello");
  const fs::path logs = dir_.Path() / "drives" / "C" / "ProgramData" / "Vostrel" / "logs";
  EXPECT_EQ(fs::path(logger::Default()->CurrentLogFile()).parent_path(), logs);
  EXPECT_TRUE(fs::path(logger::Default()->CurrentLogFile())
                  .filename()
                  .string()
                  .starts_with("test-feature_"));
}

// Only the exact text "true" enables debug mode. An empty data directory leaves the logger writing
// to the console only, with no current file.
TEST_F(RuntimeTest, LoggerDebugModeAndConsoleOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true}, {"TRUE", false}, {"1", false}, {" true", false}};
  for (const auto& [value, want] : cases) {
    ScopedEnv debug("VOSTREL_DEBUG", value);
    ASSERT_TRUE(SubprocessRuntime(feature_).initLogger().has_value());
    EXPECT_EQ(logger::Default()->DebugMode(), want) << value;
  }
  ScopedEnv noDir("VOSTREL_DATA_DIR", "");
  SubprocessRuntime rt(feature_);
  ASSERT_TRUE(rt.initLogger().has_value());
  rt.Log("info", "console only");
  EXPECT_EQ(logger::Default()->CurrentLogFile(), "");
}

// Covers a data directory below a regular file and a UNC path. Both fail with these texts, and
// neither leaves a default logger set.
TEST_F(RuntimeTest, LoggerFailureLeavesNoLogger) {
  std::ofstream(dir_.Path() / "file") << "x";
  const std::pair<std::string, std::string> cases[] = {
      {(dir_.Path() / "file" / "data").string(),
       "failed to initialize file logging: failed to create log directory: mkdir " +
           (dir_.Path() / "file" / "data").string() + ": not a directory"},
      {"\\\\server\\share\\data",
       "failed to initialize file logging: path \"\\\\\\\\server\\\\share\\\\data\\\\logs\" is "
       "neither a drive path nor a native path"},
  };
  for (const auto& [dataDir, text] : cases) {
    ScopedEnv env("VOSTREL_DATA_DIR", dataDir.c_str());
    auto st = SubprocessRuntime(feature_).initLogger();
    ASSERT_FALSE(st.has_value()) << dataDir;
    EXPECT_EQ(st.error().Text(), text);
    EXPECT_EQ(logger::Default(), nullptr);
  }
}

// Only the exact lowercase names map to their levels, and anything else logs as INFO. DEBUG lines
// appear only in debug mode, prefixed with the source file and line.
TEST(RuntimeLogTest, LevelMapping) {
  struct Case {
    const char* level;
    const char* off;  // line without debug mode ("" for none)
    const char* on;   // line in debug mode
  };
  const Case cases[] = {
      {"info", "[INFO] m", "[INFO] m"},
      {"warn", "[WARN] m", "[WARN] m"},
      {"error", "[ERROR] m", "[ERROR] m"},
      {"debug", "", "[DEBUG] [tests/runtime/supervisor_test.cpp:"},
      {"Warn", "[INFO] m", "[INFO] m"},
      {"DEBUG", "[INFO] m", "[INFO] m"},
      {"trace", "[INFO] m", "[INFO] m"},
      {"", "[INFO] m", "[INFO] m"},
  };
  // One runtime serves both passes, since Log writes through whatever default logger is installed.
  SubprocessRuntime rt(std::make_shared<TestFeature>());
  for (bool debug : {false, true}) {
    std::mutex mu;
    std::string console;
    logger::Options options;
    options.debug = debug;
    options.console = [&](std::string_view s) {
      std::lock_guard lock(mu);
      console += s;
    };
    auto l = logger::Logger::New(std::move(options));
    ASSERT_TRUE(l.has_value());
    logger::SetDefault(*l);
    for (const auto& c : cases) {
      console.clear();
      rt.Log(c.level, "m");
      const std::string want = debug ? c.on : c.off;
      if (want.empty()) {
        EXPECT_EQ(console, "") << c.level;
      } else {
        EXPECT_NE(console.find(want), std::string::npos) << c.level << ": " << console;
      }
    }
  }
  logger::SetDefault(nullptr);
}

// GetConfig is null until loadConfig runs. With the socket variable unset, IPCSocket takes the
// default pipe name. A reload installs a new record, and the pointer taken earlier keeps its old
// values.
TEST_F(RuntimeTest, LoadConfigStoresACopyOfTheEnvironment) {
  ScopedEnv uuid("VOSTREL_AGENT_UUID", "0f8fad5b-d9cb-469f-a165-70867728950e");
  ScopedEnv doc("VOSTREL_FEATURE_CONFIG", "{\"data_path\":\"D:\\\\x\"}");
  ScopedEnv debug("VOSTREL_DEBUG", "true");
  ScopedEnv socket("VOSTREL_IPC_SOCKET", nullptr);
  SubprocessRuntime rt(feature_);
  EXPECT_EQ(rt.GetConfig(), nullptr);
  rt.loadConfig();
  auto c = rt.GetConfig();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->AgentUUID, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(c->FeatureConfig, "{\"data_path\":\"D:\\\\x\"}");
  EXPECT_TRUE(c->DebugMode);
  EXPECT_EQ(c->IPCSocket, "\\\\.\\pipe\\vostrel-agent");
  EXPECT_EQ(c->DataDir, (dir_.Path() / "data").string());
  // A reader keeps the record it was handed when the configuration is reloaded.
  ScopedEnv other("VOSTREL_AGENT_UUID", "other");
  rt.loadConfig();
  EXPECT_EQ(c->AgentUUID, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(rt.GetConfig()->AgentUUID, "other");
}

}  // namespace
}  // namespace vostrel::supervisor
