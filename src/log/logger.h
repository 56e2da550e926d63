// The program's log: one line per message, "<local RFC 3339 time> [LEVEL]
// message", written to a daily file "<component>_<YYYY-MM-DD>.log" in the log
// directory (flushed to disk before the call returns) and echoed to standard
// output. When the local date changes the previous day's file is compressed to
// ".gz" and files past the retention period are deleted, both in the
// background; a file that reaches the size limit is cut down in place to its
// newest lines.
//
// The logger never stops the program: failures after creation are printed to
// standard output as "Warning: ..." lines and logging goes on, to the console
// at least.
//
// Thread-safety: every operation may be called from any thread. Paths are
// native paths.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/text.h"

namespace vostrel::logger {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

std::string_view LevelText(Level level);

inline constexpr std::int64_t kDefaultMaxFileSize = 52428800;
inline constexpr int kDefaultRetentionDays = 7;

// A format string that remembers where it was written, so that debug lines
// can name their caller.
template <typename... Args>
struct FormatString {
  fmt::format_string<Args...> str;
  std::source_location loc;

  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& s, std::source_location l = std::source_location::current())
      : str(s), loc(l) {}
};

struct Options {
  std::string serviceName;
  std::string logDir;  // empty: console only
  bool debug = false;
  std::string componentName;     // empty: "agent"
  std::int64_t maxFileSize = 0;  // 0: 52,428,800
  int retentionDays = 0;         // 0: 7
  // The wall clock; tests pass their own.
  std::function<SysTime()> now;
  // Standard output; tests pass their own. Receives whole texts.
  std::function<void(std::string_view)> console;
};

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  // Creates a logger; on failure returns "failed to initialize file logging:
  // %w" and no logger.
  static Result<std::shared_ptr<Logger>> New(Options options);
  static Result<std::shared_ptr<Logger>> New(std::string serviceName, std::string logDir,
                                             bool debug, std::string componentName,
                                             std::int64_t maxFileSize, int retentionDays);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Write(Level level, std::string_view message, const std::source_location& loc);

  void Debug(std::string_view m, std::source_location l = std::source_location::current()) {
    if (debugMode_) Write(Level::kDebug, m, l);
  }
  void Info(std::string_view m, std::source_location l = std::source_location::current()) {
    Write(Level::kInfo, m, l);
  }
  void Warn(std::string_view m, std::source_location l = std::source_location::current()) {
    Write(Level::kWarn, m, l);
  }
  void Error(std::string_view m, std::source_location l = std::source_location::current()) {
    Write(Level::kError, m, l);
  }
  template <typename... Args>
  void Debugf(FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
    if (debugMode_) Write(Level::kDebug, fmt::format(f.str, std::forward<Args>(args)...), f.loc);
  }
  template <typename... Args>
  void Infof(FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::kInfo, fmt::format(f.str, std::forward<Args>(args)...), f.loc);
  }
  template <typename... Args>
  void Warnf(FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::kWarn, fmt::format(f.str, std::forward<Args>(args)...), f.loc);
  }
  template <typename... Args>
  void Errorf(FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
    Write(Level::kError, fmt::format(f.str, std::forward<Args>(args)...), f.loc);
  }

  bool DebugMode() const { return debugMode_; }
  // Closes the open file. Later lines reopen nothing until the date changes.
  void Close();
  // Waits until the background compression and clean-up tasks have ended.
  void WaitForBackgroundTasks();

  // The file currently written, empty before the first line (for tests).
  std::string CurrentLogFile() const;

 private:
  explicit Logger(Options options);
  Status InitFileLogging();
  Status RotationCheck();
  void StartBackground(std::function<void()> task);
  SysTime Now() const { return now_(); }
  void Print(std::string_view text) const { console_(text); }

  // Shared with the background tasks so that they stay valid whatever
  // happens to the logger.
  struct Shared;
  std::shared_ptr<Shared> shared_;

  const bool debugMode_;
  const std::string serviceName_;
  const std::string logDir_;
  const std::string componentName_;
  const std::int64_t maxFileSize_;
  const int retentionDays_;
  const std::function<SysTime()> now_;
  const std::function<void(std::string_view)> console_;

  mutable std::shared_mutex mutex_;  // held in write mode for the rotation check
  int fd_ = -1;                      // the open log file, or -1
  std::string currentLogFile_;
};

// The process-wide instance; all package-level functions do nothing while it
// is absent.
void SetDefault(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> Default();

template <typename... Args>
void LogDebugf(FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
  if (auto l = Default(); l && l->DebugMode()) {
    l->Write(Level::kDebug, fmt::format(f.str, std::forward<Args>(args)...), f.loc);
  }
}
template <typename... Args>
void LogInfof(FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
  if (auto l = Default())
    l->Write(Level::kInfo, fmt::format(f.str, std::forward<Args>(args)...), f.loc);
}
template <typename... Args>
void LogWarnf(FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
  if (auto l = Default())
    l->Write(Level::kWarn, fmt::format(f.str, std::forward<Args>(args)...), f.loc);
}
template <typename... Args>
void LogErrorf(FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
  if (auto l = Default())
    l->Write(Level::kError, fmt::format(f.str, std::forward<Args>(args)...), f.loc);
}

// Closes the process-wide instance's open file, if any.
void Close();

}  // namespace vostrel::logger
