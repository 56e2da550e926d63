#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <thread>
#include <utility>

#include "base/syserr.h"
#include "platform/os/signals.h"

namespace vostrel::os {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The write end of the active subscription's queue, read by the handler.
std::atomic<int> gQueueFd{-1};
// Handlers currently running; Unsubscribe waits for them before closing the
// queue so that a late handler never writes into a reused descriptor.
std::atomic<int> gHandlersRunning{0};
std::atomic<bool> gSubscribed{false};

static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onSignal(int sig) {
  gHandlersRunning.fetch_add(1);
  const int saved = errno;
  const int fd = gQueueFd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    // Non-blocking: should the pipe ever be full the signal is dropped, and
    // nothing is lost, as the program acts on the first one only.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
  gHandlersRunning.fetch_sub(1);
}

struct Pipe {
  int fds[2] = {-1, -1};

  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { Close(); }

  bool Open() { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }
  void Close() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  int ReadEnd() const { return fds[0]; }
  int WriteEnd() const { return fds[1]; }
  void Drain() const {
    unsigned char buf[64];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
  }
};

}  // namespace

struct SignalSubscription::State {
  Pipe queue;  // written by the handler, read by Wait
  // Written when Wait's context ends; shared with the context callback, which
  // may still be running when Wait has returned.
  std::shared_ptr<Pipe> wake = std::make_shared<Pipe>();
  struct sigaction previous[std::size(kSignals)] = {};
  bool active = false;

  ~State() { Release(); }

  void Release() {
    if (active) {
      for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &previous[i], nullptr);
      }
      gQueueFd.store(-1);
      while (gHandlersRunning.load() != 0)
        std::this_thread::yield();
      gSubscribed.store(false);
      active = false;
    }
    queue.Close();
  }
};

SignalSubscription::SignalSubscription(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignalSubscription::SignalSubscription(SignalSubscription&&) noexcept = default;
SignalSubscription& SignalSubscription::operator=(SignalSubscription&&) noexcept = default;
SignalSubscription::~SignalSubscription() = default;

Result<SignalSubscription> SignalSubscription::Subscribe() {
  if (gSubscribed.exchange(true)) return Fail("signals: another subscription is active");
  auto state = std::make_unique<State>();
  if (!state->queue.Open() || !state->wake->Open()) {
    const int err = errno;
    gSubscribed.store(false);
    return Fail(Error::Wrap("signals", Error(ErrnoText(err))));
  }
  gQueueFd.store(state->queue.WriteEnd());
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &sa, &state->previous[i]);
  }
  state->active = true;
  return SignalSubscription(std::move(state));
}

Result<int> SignalSubscription::Wait(const Context& ctx) {
  if (!state_ || !state_->active) return Fail("signals: not subscribed");
  const std::shared_ptr<Pipe> wake = state_->wake;
  auto registration = ctx.OnDone([wake] {
    const unsigned char b = 0;
    [[maybe_unused]] ssize_t n = ::write(wake->WriteEnd(), &b, 1);
  });
  for (;;) {
    unsigned char sig = 0;
    if (::read(state_->queue.ReadEnd(), &sig, 1) == 1) return static_cast<int>(sig);
    if (auto err = ctx.Err()) return Fail(*err);
    pollfd fds[2] = {{state_->queue.ReadEnd(), POLLIN, 0}, {wake->ReadEnd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return Fail(Error::Wrap("signals: wait", Error(ErrnoText(errno))));
    }
    // A wake-up left over from an earlier context must not spin this loop.
    if ((fds[1].revents & POLLIN) != 0) wake->Drain();
  }
}

void SignalSubscription::Unsubscribe() {
  if (state_) state_->Release();
}

}  // namespace vostrel::os
