// Cancellation and deadlines. A Context is a cheap shared handle on a node in
// a tree: a child ends when its parent ends, when its own cancel function is
// called, or when its deadline passes. Every blocking operation takes one.
//
// Thread-safety: all operations may be called from any thread. Cancel
// functions are idempotent. OnDone callbacks run exactly once, on the thread
// that ended the context (or at once, on the caller's thread, when it has
// already ended); they must not block for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace vostrel {

// Deadlines use the monotonic clock.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

class Context;
using CancelFunc = std::function<void()>;

namespace detail {
struct ContextState;
}

// Removes an OnDone callback when destroyed, unless it already ran. Move-only.
class CallbackRegistration {
 public:
  CallbackRegistration() = default;
  CallbackRegistration(CallbackRegistration&& other) noexcept;
  CallbackRegistration& operator=(CallbackRegistration&& other) noexcept;
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;
  ~CallbackRegistration();

  // Removes the callback now; after this returns it will not start. (It may
  // be running on another thread at this moment.)
  void Reset();

 private:
  friend class Context;
  friend struct detail::ContextState;
  CallbackRegistration(std::weak_ptr<detail::ContextState> node, std::uint64_t id)
      : node_(std::move(node)), id_(id) {}
  std::weak_ptr<detail::ContextState> node_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never ends, has no deadline.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // The earlier of the parent's deadline and `deadline` applies.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
  // A child carrying a value under `key` (looked up through the ancestors);
  // it ends with its parent and cannot be cancelled by itself.
  static Context WithValue(const Context& parent, const void* key,
                           std::shared_ptr<const void> value);

  bool Done() const;
  // "context canceled" or "context deadline exceeded" once ended, else none.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;
  std::shared_ptr<const void> Value(const void* key) const;

  // Waits until the context ends or the time passes. Returns true when the
  // full time passed with the context still live, false when it ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;
  // Blocks until the context ends. Never returns for Background().
  void Wait() const;

  // Runs `callback` once when the context ends (at once when it has ended).
  [[nodiscard]] CallbackRegistration OnDone(std::function<void()> callback) const;

  using State = detail::ContextState;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static std::shared_ptr<State> NewChild(const Context& parent, std::optional<TimePoint> deadline);
  std::shared_ptr<State> state_;
};

}  // namespace vostrel
