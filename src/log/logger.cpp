/*
 * Writes timestamped log lines to the console and, when a directory is set, to a daily file named
 * component_YYYY-MM-DD.log. Every Write first runs RotationCheck under the exclusive lock. That
 * check switches files when the local date changes and trims an oversized file down to its newest
 * lines. On a date change it also starts detached threads that gzip the previous file and delete
 * files older than the retention window. The line itself is then written under a shared lock.
 * Background tasks are counted in a Shared block held by shared_ptr, and the destructor waits for
 * that count to reach zero. A process-wide default logger sits behind its own mutex.
 */
#include "log/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "base/syserr.h"

namespace vostrel::logger {
namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The first ten characters of the local RFC 3339 text are YYYY-MM-DD, so file names change at
// local midnight.
std::string LocalDate(SysTime t) {
  std::string s = FormatRFC3339(t, Zone::kLocal);
  return s.substr(0, 10);
}

void StdoutConsole(std::string_view text) {
  // The mutex is static, so it is shared by every logger that uses the default console. Their
  // lines do not interleave, and each one is flushed at once.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Writes all of `data`, retrying short writes.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may take fewer bytes than offered, so the rest is resent. An interrupted call is
  // retried.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Compresses `path` to `path.gz` and removes `path`; reports through `print`.
void CompressFile(const std::string& path, const std::function<void(std::string_view)>& print) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    print(fmt::format("Warning: Failed to open log file for compression {}: {}\n", path,
                      PathError("open", path, errno).Text()));
    return;
  }
  std::string gzPath = path + ".gz";
  int out = ::open(gzPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    print(fmt::format("Warning: Failed to create gzip file {}.gz: {}\n", path,
                      PathError("open", gzPath, errno).Text()));
    ::close(in);
    return;
  }
  z_stream zs{};
  // 15 window bits + 16: a gzip (RFC 1952) stream rather than a raw zlib one.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Frees the stream, closes both descriptors and removes the partial archive. The source file is
  // kept, so only complete archives ever replace a log.
  auto fail = [&](std::string_view format, const std::string& err) {
    deflateEnd(&zs);
    ::close(out);
    ::close(in);
    ::unlink(gzPath.c_str());
    print(fmt::format(fmt::runtime(format), path, err));
  };
  char inBuf[65536];
  char outBuf[65536];
  for (bool finished = false; !finished;) {
    ssize_t n = ::read(in, inBuf, sizeof inBuf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail("Warning: Failed to compress log file {}: {}\n", PathError("read", path, errno).Text());
      return;
    }
    // The final read of zero bytes drives one Z_FINISH call with no input, which writes the gzip
    // trailer.
    finished = n == 0;
    zs.next_in = reinterpret_cast<Bytef*>(inBuf);
    zs.avail_in = static_cast<uInt>(n);
    int flush = finished ? Z_FINISH : Z_NO_FLUSH;
    // deflate may hold more output than one buffer. The loop repeats while the buffer was filled
    // completely.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(outBuf);
      zs.avail_out = sizeof outBuf;
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        fail(finished ? "Warning: Failed to finalize gzip for {}: {}\n"
                      : "Warning: Failed to compress log file {}: {}\n",
             "compression failed");
        return;
      }
      auto have = sizeof outBuf - zs.avail_out;
      if (auto st = WriteAll(out, std::string_view(outBuf, have), gzPath); !st) {
        fail(finished ? "Warning: Failed to finalize gzip for {}: {}\n"
                      : "Warning: Failed to compress log file {}: {}\n",
             st.error().Text());
        return;
      }
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  // A failing close can report a late write error. In that case the archive is removed and the
  // original kept. The original is unlinked only after the archive closed successfully.
  if (::close(out) != 0) {
    ::close(in);
    ::unlink(gzPath.c_str());
    print(fmt::format("Warning: Failed to finalize gzip for {}: {}\n", path,
                      PathError("close", gzPath, errno).Text()));
    return;
  }
  ::close(in);
  ::unlink(path.c_str());
}

// Parses "YYYY-MM-DD" as midnight UTC.
std::optional<SysTime> ParseDate(std::string_view s) {
  // Exactly ten characters with dashes at positions 4 and 7 and digits elsewhere. A file whose
  // name carries anything more after the date never matches.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  std::size_t starts[3] = {0, 5, 8};
  std::size_t lens[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t j = starts[i]; j < starts[i] + lens[i]; ++j) {
      if (s[j] < '0' || s[j] > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (s[j] - '0');
    }
  }
  using namespace std::chrono;
  year_month_day ymd{year{parts[0]}, month{static_cast<unsigned>(parts[1])},
                     day{static_cast<unsigned>(parts[2])}};
  // Rejects impossible dates such as month 13, or day 31 in a 30-day month.
  if (!ymd.ok()) return std::nullopt;
  return SysTime(sys_days(ymd));
}

// The local time `days` calendar days before `now`.
SysTime DaysBefore(SysTime now, int days) {
  // Works in whole seconds through the local calendar. mktime normalizes a day of month at or
  // below zero into earlier months. tm_isdst -1 lets mktime choose the daylight-saving rule of the
  // target date. The sub-second remainder is added back at the end.
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  std::time_t back = mktime(&tm);
  return SysTime(std::chrono::seconds(back)) + (now - secs);
}

Status CleanupOldLogs(const std::string& logDir, const std::string& component, int retentionDays,
                      SysTime now, const std::function<void(std::string_view)>& print) {
  // With no directory there is nothing to clean, and the call succeeds.
  if (logDir.empty()) return {};
  DIR* dir = ::opendir(logDir.c_str());
  if (dir == nullptr) return Fail(PathError("open", logDir, errno));
  SysTime cutoff = DaysBefore(now, retentionDays);
  std::string prefix = component + "_";
  std::vector<std::string> doomed;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    std::string full = Join(logDir, name);
    struct stat st {};
    // lstat does not follow links, so only real directories are skipped. Entries that cannot be
    // examined are skipped too.
    if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!name.starts_with(prefix)) continue;
    std::string_view rest(name);
    rest.remove_prefix(prefix.size());
    // "component_" followed by a date and an optional .log or .log.gz suffix qualifies. The date,
    // read as midnight UTC, must fall before the local cutoff.
    if (rest.ends_with(".log.gz")) {
      rest.remove_suffix(7);
    } else if (rest.ends_with(".log")) {
      rest.remove_suffix(4);
    }
    auto date = ParseDate(rest);
    if (date && *date < cutoff) doomed.push_back(full);
  }
  ::closedir(dir);
  // Names are collected first and removed after closedir, so the directory is not changed while it
  // is being read. Failed removals are only reported, and the function still succeeds.
  for (const auto& path : doomed) {
    if (::unlink(path.c_str()) != 0) {
      print(fmt::format("Warning: Failed to remove old log file {}: {}\n", path,
                        PathError("remove", path, errno).Text()));
    }
  }
  return {};
}

std::string ShortFile(const char* file) {
  std::string_view f(file);
  // VOSTREL_SOURCE_ROOT is a build-time prefix stripped from source paths in debug lines.
  std::string_view root(VOSTREL_SOURCE_ROOT);
  if (f.starts_with(root)) f.remove_prefix(root.size());
  return std::string(f);
}

std::mutex gDefaultMu;
std::shared_ptr<Logger> gDefault;

}  // namespace

// Owned jointly by the logger and every background thread, so a task that outlives the logger
// still has a valid counter and condition variable. running counts unfinished tasks.
struct Logger::Shared {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Fallback for a value outside the four listed levels.
  return "INFO";
}

// Zero or empty options fall back to defaults: component "agent", the default size and retention,
// the system clock and stdout.
Logger::Logger(Options o)
    : shared_(std::make_shared<Shared>()),
      debugMode_(o.debug),
      serviceName_(std::move(o.serviceName)),
      logDir_(std::move(o.logDir)),
      componentName_(o.componentName.empty() ? "agent" : std::move(o.componentName)),
      maxFileSize_(o.maxFileSize == 0 ? kDefaultMaxFileSize : o.maxFileSize),
      retentionDays_(o.retentionDays == 0 ? kDefaultRetentionDays : o.retentionDays),
      now_(o.now ? std::move(o.now)
                 : [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now()); }),
      console_(o.console ? std::move(o.console) : StdoutConsole) {}

Logger::~Logger() {
  // Blocks until every started background task has finished.
  WaitForBackgroundTasks();
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<Logger>> Logger::New(Options options) {
  // The Note is printed before file logging starts. If initialization fails, the new logger is
  // discarded and the wrapped error returned.
  std::shared_ptr<Logger> l(new Logger(std::move(options)));
  // The program's own system log is not available; file and console it is.
  l->Print("Note: Syslog not available on Windows, using file and console logging\n");
  if (!l->logDir_.empty()) {
    if (auto st = l->InitFileLogging(); !st) {
      return Fail(Error::Wrap("failed to initialize file logging", st.error()));
    }
  }
  return l;
}

Result<std::shared_ptr<Logger>> Logger::New(std::string serviceName, std::string logDir, bool debug,
                                            std::string componentName, std::int64_t maxFileSize,
                                            int retentionDays) {
  return New(Options{.serviceName = std::move(serviceName),
                     .logDir = std::move(logDir),
                     .debug = debug,
                     .componentName = std::move(componentName),
                     .maxFileSize = maxFileSize,
                     .retentionDays = retentionDays,
                     .now = {},
                     .console = {}});
}

Status Logger::InitFileLogging() {
  // Create the directory and its parents.
  std::string partial;
  std::size_t pos = 0;
  // Searching from pos+1 skips a leading slash. For "a/b/c" the prefixes are "a", "a/b", then the
  // whole path once find returns npos. Each prefix may already exist.
  while (pos != std::string::npos) {
    pos = logDir_.find('/', pos + 1);
    partial = logDir_.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(
          Error::Wrap("failed to create log directory", PathError("mkdir", partial, errno)));
    }
  }
  struct stat st {};
  // mkdir succeeds quietly on EEXIST even when the name is a file, so the final path is confirmed
  // to be a directory.
  if (::stat(logDir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(
        Error::Wrap("failed to create log directory", PathError("mkdir", logDir_, ENOTDIR)));
  }
  // At startup, cleanup runs on this thread, and its failure is only a warning.
  if (auto c = CleanupOldLogs(logDir_, componentName_, retentionDays_, Now(), console_); !c) {
    Print(fmt::format("Warning: Failed to cleanup old logs: {}\n", c.error().Text()));
  }
  return RotationCheck();
}

Status Logger::RotationCheck() {
  std::unique_lock lock(mutex_);
  std::string newPath = Join(logDir_, componentName_ + "_" + LocalDate(Now()) + ".log");
  // False on the first call, when no file is open yet.
  bool dateChanged = !currentLogFile_.empty() && currentLogFile_ != newPath;
  bool sizeExceeded = false;
  if (fd_ >= 0 && !currentLogFile_.empty()) {
    struct stat st {};
    sizeExceeded = ::fstat(fd_, &st) == 0 && st.st_size >= maxFileSize_;
  }
  // Same day and under the size limit: keep the open file.
  if (currentLogFile_ == newPath && !sizeExceeded) return {};

  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::string old = currentLogFile_;
  // Same day but too large: the file is rewritten to keep only its newest lines that fit in
  // maxFileSize_, behind a truncation notice, then reopened for appending. With limit 10 and
  // content "aaaa\nbbbb\ncc\n", the pieces are "aaaa", "bbbb", "cc" and "". Counting each with its
  // newline from the end gives 1, 4, 9, then 14, which exceeds the limit, so "bbbb\ncc\n" is kept.
  // The notice does not count toward the limit.
  if (sizeExceeded && !dateChanged) {
    auto content = ReadFile(old);
    Status st = content ? Status{} : Status(Fail(content.error()));
    // A file exactly at the limit triggers the check but needs no trimming.
    if (content && static_cast<std::int64_t>(content->size()) > maxFileSize_) {
      std::vector<std::string_view> pieces;
      std::string_view rest(*content);
      for (;;) {
        auto nl = rest.find('\n');
        pieces.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      std::int64_t total = 0;
      std::size_t keepFrom = pieces.size();
      while (keepFrom > 0) {
        auto len = static_cast<std::int64_t>(pieces[keepFrom - 1].size()) + 1;
        if (total + len > maxFileSize_) break;
        total += len;
        --keepFrom;
      }
      std::string rewritten = fmt::format("{} [WARN] Log file truncated due to size limit\n",
                                          FormatRFC3339(Now(), Zone::kLocal));
      for (std::size_t i = keepFrom; i < pieces.size(); ++i) {
        if (i > keepFrom) rewritten += '\n';
        rewritten += pieces[i];
      }
      int fd = ::open(old.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) {
        st = Fail(PathError("open", old, errno));
      } else {
        st = WriteAll(fd, rewritten, old);
        ::close(fd);
      }
    }
    if (!st) Print(fmt::format("Warning: Failed to truncate log file: {}\n", st.error().Text()));
  }
  if (dateChanged) {
    // The lambdas capture copies and not this, so they do not depend on the logger. The size trim
    // above is skipped on a date change.
    auto print = console_;
    StartBackground([old, print] { CompressFile(old, print); });
    StartBackground(
        [dir = logDir_, component = componentName_, days = retentionDays_, now = Now(), print] {
          if (auto c = CleanupOldLogs(dir, component, days, now, print); !c) {
            print(fmt::format("Warning: Failed to cleanup old logs: {}\n", c.error().Text()));
          }
        });
  }
  currentLogFile_ = newPath;
  // Opened for appending with owner-only permissions. currentLogFile_ is already updated, even if
  // the open fails.
  fd_ = ::open(newPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    return Fail(Error::Wrap(fmt::format("failed to open log file {}", newPath),
                            PathError("open", newPath, errno)));
  }
  return {};
}

void Logger::StartBackground(std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mu);
    // The count rises before the thread starts, so a wait begun right after this call already
    // includes the task.
    ++shared_->running;
  }
  // Detached on purpose: the task owns everything it touches, and the
  // process may end while an old file is still being compressed (the
  // uncompressed file is only removed once the archive is complete).
  std::thread([shared = shared_, task = std::move(task)] {
    task();
    std::lock_guard lock(shared->mu);
    --shared->running;
    shared->cv.notify_all();
  }).detach();
}

void Logger::WaitForBackgroundTasks() {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->running == 0; });
}

void Logger::Write(Level level, std::string_view message, const std::source_location& loc) {
  std::string time = FormatRFC3339(Now(), Zone::kLocal);
  std::string line;
  if (debugMode_ && level == Level::kDebug && loc.line() != 0) {
    line = fmt::format("{} [DEBUG] [{}:{}] {}\n", time, ShortFile(loc.file_name()), loc.line(),
                       message);
  } else {
    line = fmt::format("{} [{}] {}\n", time, LevelText(level), message);
  }
  if (!logDir_.empty()) {
    // A rotation failure is reported, but the line is still written to whatever file is open, and
    // to the console.
    if (auto st = RotationCheck(); !st) {
      Print(fmt::format("Warning: Log rotation failed: {}\n", st.error().Text()));
    }
    // The shared lock lets writers run together. Each line goes out as one write on an append-mode
    // descriptor, and is synced only when that write succeeded.
    std::shared_lock lock(mutex_);
    if (fd_ >= 0) {
      // One write per line on a file opened for appending, then to disk.
      if (WriteAll(fd_, line, currentLogFile_)) ::fdatasync(fd_);
    }
  }
  Print(line);
}

void Logger::Close() {
  // After Close, RotationCheck sees the same path under the limit and returns early, so lines
  // reach only the console until the date changes.
  std::unique_lock lock(mutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string Logger::CurrentLogFile() const {
  std::shared_lock lock(mutex_);
  return currentLogFile_;
}

void SetDefault(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(gDefaultMu);
  gDefault = std::move(logger);
}

std::shared_ptr<Logger> Default() {
  std::lock_guard lock(gDefaultMu);
  return gDefault;
}

void Close() {
  // Does nothing when no default logger is set.
  if (auto l = Default()) l->Close();
}

}  // namespace vostrel::logger
