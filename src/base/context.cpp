/*
 * Implements Context as a tree of shared ContextState nodes. Each node keeps its done flag, first
 * error, deadline, optional key and value, and a map of OnDone callbacks, all under its own mutex.
 * A child registers an OnDone callback on its parent that ends the child with the parent's error,
 * and keeps the returned registration so that ending the child removes that link. Deadlines are
 * enforced two ways: one detached DeadlineTimer thread ends nodes when their time comes, and Done,
 * Err, OnDone and WaitUntil check the deadline themselves on each call. The timer and the parent's
 * callbacks hold a child only weakly, so neither keeps it alive.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vostrel {
namespace detail {

// Shared by every Context copy of one node; a child holds its parent strongly, so ancestors live
// as long as any descendant.
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool root = false;  // Background(): never ends
  std::optional<Error> err;
  std::optional<TimePoint> deadline;
  std::shared_ptr<ContextState> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  // Keyed by registration id so Reset can erase one entry; ids start at 1 because 0 marks an empty
  // registration.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  CallbackRegistration parentLink;  // removes our canceller from the parent

  ~ContextState() = default;

  // Ends the context with `e` (first end wins) and runs the callbacks.
  void End(const Error& e) {
    // Callbacks are moved out under the lock and run after it is released, so a callback may call
    // back into this node without deadlocking on the non-recursive mutex; the swap also empties
    // the map so each runs only once.
    std::map<std::uint64_t, std::function<void()>> toRun;
    {
      std::lock_guard lock(mu);
      // A second End, such as a cancel after the deadline fired, keeps the first error.
      if (done) return;
      done = true;
      err = e;
      toRun.swap(callbacks);
    }
    cv.notify_all();
    // Drops this node's canceller from its parent's map, if linked, so a long-lived parent does
    // not keep entries for ended children.
    parentLink.Reset();
    for (auto& [id, cb] : toRun)
      cb();
  }

  // A deadline that has passed ends the context even before the timer thread
  // gets to it, so no caller ever sees a live context past its deadline.
  void CheckDeadline() {
    if (deadline && Clock::now() >= *deadline) End(Error::DeadlineExceeded());
  }

  void RemoveCallback(std::uint64_t id) {
    std::lock_guard lock(mu);
    callbacks.erase(id);
  }
};

namespace {

// One thread for every deadline in the process: it ends contexts whose
// deadline passed so that their OnDone callbacks run on time.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit
    return *timer;
  }

  void Add(TimePoint when, std::weak_ptr<ContextState> state) {
    bool earliest;
    {
      std::lock_guard lock(mu_);
      earliest = queue_.empty() || when < queue_.begin()->first;
      queue_.emplace(when, std::move(state));
    }
    // The thread sleeps until the earliest deadline; a later one changes
    // nothing for it, so it is not woken (saves a context switch per action).
    if (earliest) cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  // Sleeps until the earliest queued deadline; any wakeup, spurious or from Add, restarts the loop
  // and recomputes the earliest entry.
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      queue_.erase(first);
      // Unlocked while ending a context because End runs OnDone callbacks, which may create
      // children with deadlines and so call Add, which takes mu_.
      lock.unlock();
      if (auto state = weak.lock()) state->End(Error::DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Entries are never removed early; a cancelled context's entry stays until its time comes, when
  // End does nothing.
  std::multimap<TimePoint, std::weak_ptr<ContextState>> queue_;
};

}  // namespace
}  // namespace detail

using detail::ContextState;

// Zeroing the source id makes the moved-from object's Reset and destructor do nothing.
CallbackRegistration::CallbackRegistration(CallbackRegistration&& other) noexcept
    : node_(std::move(other.node_)), id_(std::exchange(other.id_, 0)) {}

CallbackRegistration& CallbackRegistration::operator=(CallbackRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    node_ = std::move(other.node_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CallbackRegistration::~CallbackRegistration() {
  Reset();
}

void CallbackRegistration::Reset() {
  if (id_ == 0) return;
  if (auto node = node_.lock()) node->RemoveCallback(id_);
  node_.reset();
  id_ = 0;
}

Context Context::Background() {
  // Built once; every call returns a handle on the same root node, whose root flag makes OnDone
  // register nothing and NewChild skip linking.
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->root = true;
    return s;
  }();
  return Context(root);
}

std::shared_ptr<ContextState> Context::NewChild(const Context& parent,
                                                std::optional<TimePoint> deadline) {
  auto child = std::make_shared<State>();
  child->parent = parent.state_;
  // The child keeps the parent's deadline unless the requested one is earlier: parent at now+5s
  // with a request of now+10s keeps now+5s; no parent deadline gives now+10s.
  child->deadline = parent.Deadline();
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  if (!parent.state_->root) {
    std::weak_ptr<State> weak = child;
    auto parentState = parent.state_;
    // The canceller copies the parent's error under the parent's lock, so a parent that hit its
    // deadline ends the child with DeadlineExceeded rather than Canceled. If the parent has
    // already ended, OnDone runs this at once, before parentLink is assigned.
    child->parentLink = parent.OnDone([weak, parentState] {
      auto c = weak.lock();
      if (!c) return;
      std::optional<Error> e;
      {
        std::lock_guard lock(parentState->mu);
        e = parentState->err;
      }
      c->End(e.value_or(Error::Canceled()));
    });
  }
  if (child->deadline) {
    if (Clock::now() >= *child->deadline) {
      child->End(Error::DeadlineExceeded());
    } else {
      detail::DeadlineTimer::Instance().Add(*child->deadline, child);
    }
  }
  return child;
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto child = NewChild(parent, std::nullopt);
  // The cancel function holds the child strongly, so the node lives as long as the function does.
  return {Context(child), [child] { child->End(Error::Canceled()); }};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto child = NewChild(parent, deadline);
  return {Context(child), [child] { child->End(Error::Canceled()); }};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, const void* key,
                           std::shared_ptr<const void> value) {
  auto child = NewChild(parent, std::nullopt);
  child->key = key;
  child->value = std::move(value);
  return Context(child);
}

bool Context::Done() const {
  state_->CheckDeadline();
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  state_->CheckDeadline();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  return state_->deadline;
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  // Walks from this node toward the root, so the nearest node with the key wins; a null key never
  // matches, since nodes without a value have a null key too.
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key && key != nullptr) return s->value;
  }
  return nullptr;
}

bool Context::WaitUntil(TimePoint t) const {
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->done) return false;
    auto now = Clock::now();
    if (state_->deadline && now >= *state_->deadline) {
      lock.unlock();
      state_->End(Error::DeadlineExceeded());
      return false;
    }
    if (now >= t) return true;
    TimePoint until = t;
    // Sleeps no later than the node's own deadline so this waiter ends the context then: t at
    // now+10s and a deadline at now+2s wakes at now+2s and returns false.
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    state_->cv.wait_until(lock, until);
  }
}

bool Context::WaitFor(Duration d) const {
  return WaitUntil(Clock::now() + d);
}

void Context::Wait() const {
  // Waits in one-day slices until WaitUntil reports the end; for Background this loops forever.
  while (WaitUntil(Clock::now() + std::chrono::hours(24))) {
  }
}

CallbackRegistration Context::OnDone(std::function<void()> callback) const {
  if (state_->root) return {};
  state_->CheckDeadline();
  std::unique_lock lock(state_->mu);
  // Already ended: the callback runs on the caller's thread after unlocking, and nothing is
  // registered.
  if (state_->done) {
    lock.unlock();
    callback();
    return {};
  }
  std::uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(callback));
  return CallbackRegistration(state_, id);
}

}  // namespace vostrel
