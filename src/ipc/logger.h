// Where the IPC client and the control handler write their log lines. The
// program supplies an adapter over its own log; the f-forms get a {fmt}
// format and its arguments, type-erased, to format when the line is kept
// (fmt::vformat(format, args)).
//
// Thread-safety: implementations are called from several threads at once.
#pragma once

// The full header: formatting an Error needs the string-view formatter body.
#include <fmt/format.h>

#include <string_view>

namespace vostrel::ipc {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view text) = 0;
  virtual void Debugf(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Error(std::string_view text) = 0;
  virtual void Errorf(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Info(std::string_view text) = 0;
  virtual void Infof(fmt::string_view format, fmt::format_args args) = 0;
  virtual void Warn(std::string_view text) = 0;
  virtual void Warnf(fmt::string_view format, fmt::format_args args) = 0;
};

// A Logger that hands every line, formatted, to one operation together with
// its level: "debug", "error", "info" or "warn".
class LineLogger : public Logger {
 public:
  void Debug(std::string_view text) final { Write("debug", text); }
  void Debugf(fmt::string_view f, fmt::format_args a) final { Write("debug", fmt::vformat(f, a)); }
  void Error(std::string_view text) final { Write("error", text); }
  void Errorf(fmt::string_view f, fmt::format_args a) final { Write("error", fmt::vformat(f, a)); }
  void Info(std::string_view text) final { Write("info", text); }
  void Infof(fmt::string_view f, fmt::format_args a) final { Write("info", fmt::vformat(f, a)); }
  void Warn(std::string_view text) final { Write("warn", text); }
  void Warnf(fmt::string_view f, fmt::format_args a) final { Write("warn", fmt::vformat(f, a)); }

 protected:
  virtual void Write(std::string_view level, std::string_view text) = 0;
};

// Checked-format front ends of the f-forms.
template <typename... Args>
void LogDebugf(Logger& log, fmt::format_string<Args...> format, const Args&... args) {
  log.Debugf(format, fmt::make_format_args(args...));
}
template <typename... Args>
void LogErrorf(Logger& log, fmt::format_string<Args...> format, const Args&... args) {
  log.Errorf(format, fmt::make_format_args(args...));
}
template <typename... Args>
void LogInfof(Logger& log, fmt::format_string<Args...> format, const Args&... args) {
  log.Infof(format, fmt::make_format_args(args...));
}
template <typename... Args>
void LogWarnf(Logger& log, fmt::format_string<Args...> format, const Args&... args) {
  log.Warnf(format, fmt::make_format_args(args...));
}

}  // namespace vostrel::ipc
