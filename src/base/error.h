// Errors are values. An Error carries the full text it prints as, the errors
// it wraps (kept reachable, so a fact such as a process's exit status is found
// through any depth of wrapping) and a small set of typed facts that callers
// test for instead of matching texts.
//
// Thread-safety: an Error is immutable after construction; copies share their
// causes. Nothing here throws except std::bad_alloc.
#pragma once

#include <fmt/format.h>  // the formatter below needs the definitions, not only core

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel {

// What a process that ran ended with. A process either exited with a code
// (which may exceed 255 on Windows) or was killed by a signal.
struct ExitStatus {
  int code = 0;    // exit code; -1 when the process died by a signal
  int signal = 0;  // signal number when killed, else 0

  bool Signaled() const { return signal != 0; }
  // "exit status 3" or "signal: killed".
  std::string Text() const;
};

// Typed facts an error may carry. They are properties of one error in a
// chain; the queries below look through the whole chain.
enum class ErrorKind {
  kPlain,
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kEndOfStream,       // "EOF": the stream ended cleanly before a read
  kConnectionClosed,  // a read or write on a connection that was closed
  kTimeout,           // an I/O deadline passed
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kPlain);

  // "context: cause" with the cause reachable.
  static Error Wrap(std::string_view context, const Error& cause);
  // A text of the caller's making (for formats where the cause is not at the
  // end, such as "%w: %s") with the cause reachable.
  static Error WithCause(std::string text, const Error& cause);
  // Several errors joined by line feeds, each reachable.
  static Error Join(const std::vector<Error>& errors);

  static Error Canceled();
  static Error DeadlineExceeded();
  static Error EndOfStream();
  static Error ConnectionClosed(std::string text);
  static Error Timeout(std::string text);
  static Error Exited(ExitStatus status);

  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  const std::optional<ExitStatus>& Status() const { return exit_; }
  const std::vector<std::shared_ptr<const Error>>& Causes() const { return causes_; }

  // Whether this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kPlain;
  std::optional<ExitStatus> exit_;
  std::vector<std::shared_ptr<const Error>> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;
// The one return type of operations without a value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// "context: cause", the context built from a format.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), cause);
}

bool IsCanceled(const Error& e);
bool IsDeadlineExceeded(const Error& e);
bool IsEndOfStream(const Error& e);
bool IsConnectionClosed(const Error& e);
bool IsTimeout(const Error& e);

// The exit status of a process found anywhere in the chain.
std::optional<ExitStatus> ExitStatusOf(const Error& e);
// The exit code found anywhere in the chain; a process killed by a signal has
// code -1.
std::optional<int> ExitCodeOf(const Error& e);

}  // namespace vostrel

template <>
struct fmt::formatter<vostrel::Error> : fmt::formatter<std::string_view> {
  auto format(const vostrel::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
