// The console signals that end the program: interrupt (SIGINT; Ctrl+C and
// Ctrl+Break on Windows) and termination (SIGTERM; console close, log-off and
// shutdown on Windows). While a subscription exists these signals no longer
// end the process: they are queued for Wait instead, including those that
// arrive before anyone waits. Signal numbers print through SignalName
// (base/text.h): "interrupt", "terminated".
//
// One subscription exists at a time in a process. Destroying it (or
// Unsubscribe) restores the handling that was in place before.
//
// Thread-safety: Wait and Unsubscribe are for the owning thread; signals may
// arrive on any thread. Move-only.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::os {

class SignalSubscription {
 public:
  // Errors: another subscription is active; the queue cannot be created.
  static Result<SignalSubscription> Subscribe();

  SignalSubscription(SignalSubscription&&) noexcept;
  SignalSubscription& operator=(SignalSubscription&&) noexcept;
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;
  ~SignalSubscription();

  // Blocks until a signal is queued and returns its number, or returns the
  // context's error once it ends.
  Result<int> Wait(const Context& ctx);

  // Restores the previous handling; signals still queued are dropped.
  void Unsubscribe();

 private:
  struct State;
  explicit SignalSubscription(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vostrel::os
