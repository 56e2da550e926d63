// A console-only process-wide logger whose lines a test can read. Installed
// for the life of the object; the default logger is removed afterwards.
#pragma once

#include <mutex>
#include <string>

namespace vostrel::testing {

class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Everything logged so far.
  std::string Text() const;
  // How many times `fragment` occurs in what was logged so far.
  int Count(const std::string& fragment) const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace vostrel::testing
