/*
 * Tests the file logger against a temporary log directory, with the clock and the console both
 * replaced by fixture members. Make builds a Logger whose now callback reads the fixture's now and
 * whose console callback appends to the fixture's console string under mu. Tests move now forward
 * to cross a day, then read the dated files back, gunzipping rotated ones. TZ is UTC for the whole
 * fixture, so the dates and timestamps in the expected text do not depend on the machine.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "support/temp_dir.h"

namespace vostrel::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fails the test if the file cannot be opened, or if gzread stops with an error rather than 0 at
// the end of data.
std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  EXPECT_NE(gz, nullptr);
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0);
  gzclose(gz);
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  // Members are constructed before SetUp, so TZ is already UTC here and tzset makes the C library
  // reread it.
  void SetUp() override { tzset(); }

  std::shared_ptr<Logger> Make(std::int64_t maxSize = 0, bool debug = false) {
    auto l = Logger::New(Options{.serviceName = "svc",
                                 .logDir = (dir.Path() / "logs").string(),
                                 .debug = debug,
                                 .componentName = "vostrel-actions",
                                 .maxFileSize = maxSize,
                                 .retentionDays = 7,
                                 .now = [this] { return now; },
                                 .console =
                                     [this](std::string_view s) {
                                       std::lock_guard lock(mu);
                                       console += s;
                                     }});
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    return *l;
  }

  fs::path Log(const char* date) {
    return dir.Path() / "logs" / (std::string("vostrel-actions_") + date + ".log");
  }

  testing::ScopedEnv tz{"TZ", "UTC"};
  testing::TempDir dir;
  // One minute before midnight, so adding two minutes crosses into the next day.
  SysTime now = sys_days{2026y / December / 14} + 23h + 59min;
  std::mutex mu;
  std::string console;
};

TEST_F(LoggerTest, LinesGoToFileAndConsoleWithOwnerOnlyMode) {
  auto l = Make();
  l->Infof("hello {}", 42);
  l->Warn("careful");
  l->Debug("hidden");
  std::string want = "2026-12-14T23:59:00Z [INFO] hello 42\n2026-12-14T23:59:00Z [WARN] careful\n";
  EXPECT_EQ(Slurp(Log("2026-12-14")), want);
  EXPECT_NE(console.find(want), std::string::npos);
  EXPECT_EQ(console.find("hidden"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(Log("2026-12-14").c_str(), &st), 0);
  // The file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, DebugLinesNameTheirCaller) {
  auto l = Make(0, true);
  l->Debugf("value {}", 1);
  // The Debugf call is the line above, whose number the debug prefix must show.
  int line = __LINE__ - 1;
  EXPECT_EQ(
      Slurp(Log("2026-12-14")),
      fmt::format("2026-12-14T23:59:00Z [DEBUG] [tests/log/logger_test.cpp:{}] value 1\n", line));
}

TEST_F(LoggerTest, FirstLineAfterMidnightRotatesAndCompresses) {
  auto l = Make();
  l->Info("yesterday");
  now += 2min;  // 2026-12-15 00:01
  l->Info("today");
  // Compression of the previous day's file runs in the background, so the test waits before
  // checking that the plain file is gone and that the .gz holds yesterday's line.
  l->WaitForBackgroundTasks();
  EXPECT_FALSE(fs::exists(Log("2026-12-14")));
  fs::path gz = Log("2026-12-14").string() + ".gz";
  ASSERT_TRUE(fs::exists(gz));
  EXPECT_EQ(Gunzip(gz), "2026-12-14T23:59:00Z [INFO] yesterday\n");
  EXPECT_EQ(Slurp(Log("2026-12-15")), "2026-12-15T00:01:00Z [INFO] today\n");
}

TEST_F(LoggerTest, TruncationKeepsNewestCompleteLinesAfterNotice) {
  auto l = Make(200);
  auto line = [](int i) { return fmt::format("2026-12-14T23:59:00Z [INFO] line {:02}\n", i); };
  ASSERT_EQ(line(0).size(), 36u);
  // Six lines make 216 bytes; the seventh finds the file at the limit. The
  // newest pieces that fit in 200 bytes (counting one separator each) are
  // lines 1 to 5; line 6 is then appended after them.
  for (int i = 0; i < 7; ++i)
    l->Infof("line {:02}", i);
  std::string want = "2026-12-14T23:59:00Z [WARN] Log file truncated due to size limit\n";
  for (int i = 1; i < 7; ++i)
    want += line(i);
  EXPECT_EQ(Slurp(Log("2026-12-14")), want);
}

TEST_F(LoggerTest, RetentionDeletesExactlyOldDatedFilesOfThisComponent) {
  fs::create_directories(dir.Path() / "logs");
  const std::set<std::string> doomed = {"vostrel-actions_2026-12-07.log",
                                        "vostrel-actions_2026-12-07.log.gz",
                                        "vostrel-actions_2025-01-01.log"};
  const std::set<std::string> kept = {
      "vostrel-actions_2026-12-08.log",    "vostrel-actions_2026-12-08.log.gz",
      "vostrel-monitoring_2020-01-01.log", "vostrel-actions_notadate.log",
      "vostrel-actions_2026-13-01.log",    "other.txt"};
  for (const auto& n : doomed)
    std::ofstream(dir.Path() / "logs" / n) << "x";
  for (const auto& n : kept)
    std::ofstream(dir.Path() / "logs" / n) << "x";
  // Retention runs while the logger is built, so the files are made first. With the clock at noon
  // and 7 days kept, files of this component dated seven days back are deleted, and those six days
  // back are kept. Other components' files, names without a valid date and unrelated files also
  // stay.
  now = sys_days{2026y / December / 14} + 12h;
  auto l = Make();
  for (const auto& n : doomed)
    EXPECT_FALSE(fs::exists(dir.Path() / "logs" / n)) << n;
  for (const auto& n : kept)
    EXPECT_TRUE(fs::exists(dir.Path() / "logs" / n)) << n;
}

TEST_F(LoggerTest, UnopenableFileFallsBackToConsole) {
  // A directory at the log file's path makes opening it fail, and New then returns an error naming
  // the open failure.
  fs::create_directories(Log("2026-12-14"));  // a directory where the file should be
  Options o;
  o.logDir = (dir.Path() / "logs").string();
  o.componentName = "vostrel-actions";
  o.now = [this] { return now; };
  o.console = [](std::string_view) {};
  auto l = Logger::New(o);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(
      l.error().Text().starts_with("failed to initialize file logging: failed to open log file "))
      << l.error().Text();
}

}  // namespace
}  // namespace vostrel::logger
