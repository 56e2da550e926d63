#include "pkg/lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/os/process.h"
#include "support/child_watch.h"
#include "support/helper_mode.h"
#include "support/temp_dir.h"

namespace vostrel::pkg {
namespace {

using std::chrono::milliseconds;

// Takes the family's lock, records its pid once it holds it, and holds it
// until killed.
VOSTREL_TEST_HELPER(hold_package_lock) {
  auto lock = acquireLock(Context::Background(), args.at(0), std::chrono::seconds(20));
  if (!lock) return 3;
  std::ofstream(args.at(1)) << getpid();
  for (;;)
    pause();
}

// Another process holding the lock: the test binary relaunched as a helper,
// killed when the test says so (or at the latest when it ends).
class Holder {
 public:
  Holder(const std::string& family, const std::string& pidFile) {
    thread_ = std::thread([this, family, pidFile, ctx = ctx_] {
      os::RunProcess(ctx, {.program = testing::SelfPath(),
                           .args = testing::HelperArgs("hold_package_lock", {family, pidFile})});
    });
    pid_ = testing::WaitForPidFile(pidFile);
  }
  ~Holder() { Kill(); }
  pid_t Pid() const { return pid_; }
  void Kill() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::pair<Context, CancelFunc> cc_ = Context::WithCancel(Context::Background());
  Context ctx_ = cc_.first;
  CancelFunc cancel_ = cc_.second;
  std::thread thread_;
  pid_t pid_ = 0;
};

class PackageLockTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv env_{"VOSTREL_LOCK_DIR", (dir_.Str() + "/locks").c_str()};
};

TEST_F(PackageLockTest, AnotherProcessHoldingTheLockMakesTheWaitTimeOut) {
  Holder holder("wua", dir_.Str() + "/pid");
  ASSERT_GT(holder.Pid(), 0);
  auto lock = acquireLock(Context::Background(), "wua", milliseconds(200));
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().Text(), R"(lock timeout on "Global\\vostrel-pkg-wua" after 200ms)");
  EXPECT_TRUE(IsTimeout(lock.error()));
  // Families are separate locks.
  EXPECT_TRUE(acquireLock(Context::Background(), "packages", milliseconds(0)).has_value());
}

TEST_F(PackageLockTest, WaiterGetsTheLockWhenTheHolderDies) {
  Holder holder("wua", dir_.Str() + "/pid");
  ASSERT_GT(holder.Pid(), 0);
  std::atomic<bool> got = false;
  Result<FileLock> lock = Fail("not run");
  std::thread waiter([&] {
    lock = acquireLock(Context::Background(), "wua", std::chrono::seconds(20));
    got = true;
    // The lock belongs to this thread; release it here.
    if (lock) {
      EXPECT_TRUE(lock->Release().has_value());
    }
  });
  // While the holder lives the waiter cannot have it.
  Context::Background().WaitFor(milliseconds(100));
  EXPECT_FALSE(got);
  holder.Kill();
  waiter.join();
  ASSERT_TRUE(lock.has_value()) << lock.error().Text();
  EXPECT_EQ(lock->Name(), "Global\\vostrel-pkg-wua");
}

}  // namespace
}  // namespace vostrel::pkg
