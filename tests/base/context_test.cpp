/*
 * Tests Context. Cancellation flows to children and never up to parents, and a child's deadline is
 * never later than its parent's. OnDone callbacks run once, at once if the context has already
 * ended, and not at all once their registration is destroyed. A timeout fires callbacks with no
 * caller waiting. WaitFor returns false when the context ends first and true when only the time
 * runs out. Values are visible to descendants only.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vostrel {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenButNotParent) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  // The grandchild's own hour is irrelevant: it ends with its cancelled ancestor and reports
  // cancellation, not a deadline.
  auto [grandchild, cancelGrandchild] = Context::WithTimeout(child, 1h);

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  EXPECT_TRUE(IsCanceled(*grandchild.Err()));
  cancelParent();
  cancelGrandchild();
}

TEST(ContextTest, ChildEndsNoLaterThanParentDeadline) {
  auto [parent, cancelParent] = Context::WithTimeout(Context::Background(), 50ms);
  auto [child, cancelChild] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // A child that asks for an hour inherits its parent's 50ms deadline.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());

  auto start = Clock::now();
  // WaitFor returns false here because the context ends long before the 10s have passed.
  EXPECT_FALSE(child.WaitFor(10s));
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(*parent.Err()));
  cancelChild();
  cancelParent();
}

TEST(ContextTest, OnDoneRunsOnceAndAtOnceWhenAlreadyEnded) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> before{0};
  auto reg = ctx.OnDone([&] { ++before; });
  cancel();
  // The second cancel neither fails nor runs the callback again.
  cancel();
  EXPECT_EQ(before.load(), 1);

  int after = 0;
  auto reg2 = ctx.OnDone([&] { ++after; });
  EXPECT_EQ(after, 1);
}

TEST(ContextTest, DeadlineFiresCallbacksWithoutAnyCaller) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  for (int i = 0; i < 200 && !fired; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired.load());
  cancel();
}

TEST(ContextTest, ResetRegistrationIsNotCalled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool called = false;
  {
    // The registration is destroyed at the end of this block, so cancelling later does not call
    // it.
    auto reg = ctx.OnDone([&] { called = true; });
  }
  cancel();
  EXPECT_FALSE(called);
}

TEST(ContextTest, WaitForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.WaitFor(30s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  // Background never ends, so the wait runs out and returns true.
  EXPECT_TRUE(Context::Background().WaitFor(1ms));
}

TEST(ContextTest, ValuesAreInheritedAndEndWithParent) {
  // The address of this static serves as the value key.
  static const int kKey = 0;
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  Context withValue = Context::WithValue(parent, &kKey, std::make_shared<int>(42));
  auto [child, cancelChild] = Context::WithCancel(withValue);
  ASSERT_NE(child.Value(&kKey), nullptr);
  EXPECT_EQ(*std::static_pointer_cast<const int>(child.Value(&kKey)), 42);
  EXPECT_EQ(parent.Value(&kKey), nullptr);
  cancel();
  EXPECT_TRUE(withValue.Done());
  EXPECT_TRUE(child.Done());
  cancelChild();
}

}  // namespace
}  // namespace vostrel
