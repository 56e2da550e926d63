/*
 * Tests SignalSubscription, which catches SIGINT and SIGTERM for a single subscriber and hands
 * them out through Wait. Subscribing replaces the process's handling of these signals.
 * Unsubscribing, or destroying the subscription, puts back the earlier handling.
 */
#include "platform/os/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace vostrel::os {
namespace {

using namespace std::chrono_literals;

// Reads a signal's current handler without changing it.
void (*Disposition(int sig))(int) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

TEST(SignalSubscriptionTest, QueuesSignalsThatArriveBeforeTheWait) {
  auto sub = SignalSubscription::Subscribe();
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  // The signal arrives before Wait starts, so it has to be queued.
  ASSERT_EQ(raise(SIGINT), 0);
  auto sig = sub->Wait(Context::Background());
  ASSERT_TRUE(sig.has_value()) << sig.error().Text();
  EXPECT_EQ(*sig, SIGINT);
}

TEST(SignalSubscriptionTest, WakesForASignalSentFromAnotherThread) {
  auto sub = SignalSubscription::Subscribe();
  ASSERT_TRUE(sub.has_value());
  std::thread sender([] {
    Context::Background().WaitFor(20ms);
    kill(getpid(), SIGTERM);
  });
  auto sig = sub->Wait(Context::Background());
  sender.join();
  ASSERT_TRUE(sig.has_value()) << sig.error().Text();
  EXPECT_EQ(*sig, SIGTERM);
}

TEST(SignalSubscriptionTest, WaitEndsWithItsContext) {
  auto sub = SignalSubscription::Subscribe();
  ASSERT_TRUE(sub.has_value());
  // A 20ms timeout ends the wait with an error that IsDeadlineExceeded recognises.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto sig = sub->Wait(ctx);
  ASSERT_FALSE(sig.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(sig.error()));
  // The ended context leaves nothing behind for the next wait.
  ASSERT_EQ(raise(SIGTERM), 0);
  auto next = sub->Wait(Context::Background());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, SIGTERM);
}

TEST(SignalSubscriptionTest, OneAtATimeAndPreviousHandlingRestored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  // SIGINT is set to ignored first, so the test can see it replaced and then restored. The
  // original handling is put back at the end.
  ASSERT_EQ(sigaction(SIGINT, &ignore, &before), 0);
  {
    auto sub = SignalSubscription::Subscribe();
    ASSERT_TRUE(sub.has_value());
    EXPECT_NE(Disposition(SIGINT), SIG_IGN);
    auto second = SignalSubscription::Subscribe();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Text(), "signals: another subscription is active");
    sub->Unsubscribe();
    // Unsubscribe alone restores the earlier handling and frees the slot for a new subscription.
    EXPECT_EQ(Disposition(SIGINT), SIG_IGN);
    auto again = SignalSubscription::Subscribe();
    EXPECT_TRUE(again.has_value());
  }
  EXPECT_EQ(Disposition(SIGINT), SIG_IGN);
  EXPECT_EQ(Disposition(SIGTERM), SIG_DFL);
  sigaction(SIGINT, &before, nullptr);
}

}  // namespace
}  // namespace vostrel::os
