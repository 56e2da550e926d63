/*
 * Builds Error values: plain or kinded texts, wrappers that keep their causes as shared pointers,
 * and queries that search a chain depth-first for a kind or an exit status.
 */
#include "base/error.h"

#include "base/text.h"

namespace vostrel {

std::string ExitStatus::Text() const {
  if (Signaled()) return "signal: " + SignalName(signal);
  return fmt::format("exit status {}", code);
}

Error::Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  // Wrap("read config", EndOfStream()) gives "read config: EOF" of plain kind, yet
  // Is(kEndOfStream) still holds through the cause.
  return WithCause(fmt::format("{}: {}", context, cause.Text()), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.causes_.push_back(std::make_shared<const Error>(cause));
  return e;
}

Error Error::Join(const std::vector<Error>& errors) {
  // A line feed goes only between texts; an empty list gives an empty text with no causes.
  std::string text;
  for (const Error& err : errors) {
    if (!text.empty()) text += '\n';
    text += err.Text();
  }
  Error e(std::move(text));
  for (const Error& err : errors)
    e.causes_.push_back(std::make_shared<const Error>(err));
  return e;
}

Error Error::Canceled() {
  return Error("context canceled", ErrorKind::kCanceled);
}

Error Error::DeadlineExceeded() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

Error Error::EndOfStream() {
  return Error("EOF", ErrorKind::kEndOfStream);
}

Error Error::ConnectionClosed(std::string text) {
  return Error(std::move(text), ErrorKind::kConnectionClosed);
}

Error Error::Timeout(std::string text) {
  return Error(std::move(text), ErrorKind::kTimeout);
}

Error Error::Exited(ExitStatus status) {
  // The kind stays plain; the status is found through ExitStatusOf, not Is.
  Error e(status.Text());
  e.exit_ = status;
  return e;
}

bool Error::Is(ErrorKind kind) const {
  // Checks this error, then each cause in order, recursing to any depth.
  if (kind_ == kind) return true;
  for (const auto& cause : causes_) {
    if (cause->Is(kind)) return true;
  }
  return false;
}

bool IsCanceled(const Error& e) {
  return e.Is(ErrorKind::kCanceled);
}
bool IsDeadlineExceeded(const Error& e) {
  return e.Is(ErrorKind::kDeadlineExceeded);
}
bool IsEndOfStream(const Error& e) {
  return e.Is(ErrorKind::kEndOfStream);
}
bool IsConnectionClosed(const Error& e) {
  return e.Is(ErrorKind::kConnectionClosed);
}
bool IsTimeout(const Error& e) {
  return e.Is(ErrorKind::kTimeout);
}

std::optional<ExitStatus> ExitStatusOf(const Error& e) {
  // This error's own status wins; otherwise causes are searched depth-first in order.
  if (e.Status()) return e.Status();
  for (const auto& cause : e.Causes()) {
    if (auto status = ExitStatusOf(*cause)) return status;
  }
  return std::nullopt;
}

std::optional<int> ExitCodeOf(const Error& e) {
  if (auto status = ExitStatusOf(e)) return status->code;
  return std::nullopt;
}

}  // namespace vostrel
