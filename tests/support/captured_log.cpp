/*
 * Installs a console-only default logger whose output is appended to a mutex-guarded string, and
 * removes it on destruction; Text and Count read that string.
 */
#include "support/captured_log.h"

#include <string_view>

#include "log/logger.h"

namespace vostrel::testing {

CapturedLog::CapturedLog() {
  logger::Options o;
  o.serviceName = "test";
  o.console = [this](std::string_view text) {
    std::lock_guard lock(mu_);
    text_ += text;
  };
  logger::SetDefault(*logger::Logger::New(o));
}

CapturedLog::~CapturedLog() {
  // The installed logger's callback captures this object, so it must be removed before the buffer
  // and mutex are destroyed.
  logger::SetDefault(nullptr);
}

std::string CapturedLog::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

int CapturedLog::Count(const std::string& fragment) const {
  std::lock_guard lock(mu_);
  int count = 0;
  // Matches never overlap, because the search resumes past each one: "aa" in "aaaa" counts 2.
  for (std::size_t at = 0; (at = text_.find(fragment, at)) != std::string::npos;
       at += fragment.size())
    ++count;
  return count;
}

}  // namespace vostrel::testing
