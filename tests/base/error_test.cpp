/*
 * Tests Error wrapping. An exit status stays reachable through Wrap, WithCause and Wrapf layers,
 * and a signal death reports code -1 and Signaled. Kinds such as EOF and cancellation are still
 * detected after Wrap and Join, and Join separates the texts with newlines.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <csignal>

namespace vostrel {
namespace {

TEST(ErrorTest, ExitStatusIsFoundThroughThreeWraps) {
  Error exited = Error::Exited({.code = 300});
  Error wrapped = Error::Wrap(
      "powershell start", Error::WithCause(exited.Text() + ": boom", Wrapf(exited, "run {}", "x")));
  EXPECT_EQ(wrapped.Text(), "powershell start: exit status 300: boom");
  ASSERT_TRUE(ExitCodeOf(wrapped).has_value());
  EXPECT_EQ(*ExitCodeOf(wrapped), 300);
  EXPECT_FALSE(ExitCodeOf(Error("plain")).has_value());
}

TEST(ErrorTest, SignalDeathIsDistinctFromExitCodes) {
  Error killed = Error::Exited({.code = -1, .signal = SIGKILL});
  EXPECT_EQ(killed.Text(), "signal: killed");
  EXPECT_EQ(ExitCodeOf(killed), -1);
  EXPECT_TRUE(ExitStatusOf(killed)->Signaled());
}

TEST(ErrorTest, KindsAreReachableThroughWrapsAndJoins) {
  Error e = Error::Wrap("read", Error::Wrap("frame", Error::EndOfStream()));
  EXPECT_EQ(e.Text(), "read: frame: EOF");
  EXPECT_TRUE(IsEndOfStream(e));
  EXPECT_FALSE(IsCanceled(e));
  EXPECT_FALSE(IsTimeout(e));

  Error joined = Error::Join({Error("first"), Error::Wrap("second", Error::Canceled())});
  EXPECT_EQ(joined.Text(), "first\nsecond: context canceled");
  EXPECT_TRUE(IsCanceled(joined));
  EXPECT_TRUE(IsDeadlineExceeded(Error::Wrap("x", Error::DeadlineExceeded())));
  EXPECT_TRUE(IsConnectionClosed(Error::ConnectionClosed("use of closed connection")));
}

}  // namespace
}  // namespace vostrel
