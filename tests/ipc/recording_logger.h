// An IPC logger that keeps every line with its level, for tests that check
// what the client reports. Thread-safe.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/logger.h"

namespace vostrel::testing {

class RecordingLogger final : public ipc::LineLogger {
 public:
  struct Line {
    std::string level;
    std::string text;
  };

  std::vector<Line> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Called with each line after it was recorded, on the logging thread; lets
  // a test hold that thread at a chosen line.
  void SetHook(std::function<void(const Line&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  // Every line, for failure messages.
  std::string Dump() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const Line& l : lines_)
      out += l.level + " " + l.text + "\n";
    return out;
  }

  // Lines at `level` whose text is exactly `text`.
  std::size_t Count(const std::string& level, const std::string& text) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.level == level && l.text == text;
    }));
  }

  // Waits until `count` lines at `level` start with `prefix`; returns the
  // last of them, or "" when they did not come within `limit`.
  std::string WaitFor(const std::string& level, const std::string& prefix, std::size_t count = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::string found;
    bool reached = cv_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const Line& l : lines_) {
        if (l.level == level && l.text.starts_with(prefix)) {
          found = l.text;
          if (++seen == count) return true;
        }
      }
      return false;
    });
    return reached ? found : std::string();
  }

 private:
  // Kept with the level in capitals, as the program's log writes it.
  void Write(std::string_view level, std::string_view text) override {
    Line line{std::string(level), std::string(text)};
    for (char& c : line.level)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::function<void(const Line&)> hook;
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      hook = hook_;
    }
    cv_.notify_all();
    if (hook) hook(line);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  std::function<void(const Line&)> hook_;
};

}  // namespace vostrel::testing
