// Installs a console-only process-wide logger whose lines a test can read,
// and removes it again when the object goes away.
//
//   CapturedLog log(/*debug=*/true);
//   ...
//   EXPECT_THAT(log.Text(), HasSubstr("[WARN] ..."));
//
// Thread-safety: lines may be written from any thread while Text is read.
#pragma once

#include <mutex>
#include <string>

namespace vostrel::testing {

class CapturedLog {
 public:
  explicit CapturedLog(bool debug = false);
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
