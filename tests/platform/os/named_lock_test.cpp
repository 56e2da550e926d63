/*
 * Tests NamedLock, which provides Windows-style named mutexes as lock files in a directory taken
 * from VOSTREL_LOCK_DIR or a per-user default. Acquire turns the name into a file name, checks
 * that the directory is private, and waits up to a timeout or until the caller's context ends. A
 * held lock belongs to the thread that took it and is freed by that thread's Release or when the
 * lock object goes away. The fixture gives each test its own temporary lock directory.
 */
#include "platform/os/named_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "support/temp_dir.h"

namespace vostrel::os {
namespace {

using std::chrono::milliseconds;

class NamedLockTest : public ::testing::Test {
 protected:
  testing::TempDir root_;
  // The directory does not exist yet, so Acquire has to create it.
  std::string dir_ = root_.Str() + "/run/locks";
  testing::ScopedEnv env_{"VOSTREL_LOCK_DIR", dir_.c_str()};

  // Creates the lock directory with an exact mode, so a test can make it unsafe on purpose.
  void MakeDir(std::filesystem::perms mode) {
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, mode);
  }
};

TEST_F(NamedLockTest, DirectoryIsMadePrivateAndNamesAreMadeSafe) {
  struct Case {
    std::string name;
    std::string file;
  };
  const Case cases[] = {
      {"Global\\vostrel-pkg-wua", "vostrel-pkg-wua.lock"},
      {"Global\\a/b c\\..\xc3\xa9", "a_b_c_..__.lock"},
      {"plain.name_1-2", "plain.name_1-2.lock"},
  };
  for (const auto& c : cases) {
    auto lock = NamedLock::Acquire(Context::Background(), c.name, milliseconds(0));
    ASSERT_TRUE(lock.has_value()) << lock.error().Text();
    EXPECT_EQ(lock->Name(), c.name);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ + "/" + c.file)) << c.name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The directory Acquire created is readable, writable and searchable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(NamedLockDirectory(), dir_);
}

TEST_F(NamedLockTest, NameWithANulIsRefused) {
  auto lock =
      NamedLock::Acquire(Context::Background(), std::string("Global\\a\0b", 10), milliseconds(0));
  ASSERT_FALSE(lock.has_value());
  // The error quotes the name with backslashes doubled and the NUL shown as \x00.
  EXPECT_EQ(lock.error().Text(), R"(encode mutex name "Global\\a\x00b": invalid argument)");
}

TEST_F(NamedLockTest, UnsafeLockDirectoriesAreRefused) {
  const std::string real = root_.Str() + "/real";
  std::filesystem::create_directory(real);
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"link", [&] { std::filesystem::create_directory_symlink(real, dir_); },
       "is a symbolic link"},
      {"world-writable", [&] { MakeDir(std::filesystem::perms::all); }, "is writable by others"},
      {"group-writable",
       [&] { MakeDir(std::filesystem::perms::owner_all | std::filesystem::perms::group_all); },
       "is writable by others"},
  };
  // Changing ownership needs root, so this case is added only when running as root.
  if (::geteuid() == 0) {
    cases.push_back({"someone else's",
                     [&] {
                       MakeDir(std::filesystem::perms::owner_all);
                       ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
                     },
                     "is not owned by this user or root"});
  }
  for (const auto& c : cases) {
    // The run directory is rebuilt for each case, so one case's setup cannot affect the next.
    std::filesystem::remove_all(root_.Path() / "run");
    std::filesystem::create_directories(root_.Path() / "run");
    c.prepare();
    auto lock = NamedLock::Acquire(Context::Background(), "Global\\x", milliseconds(0));
    ASSERT_FALSE(lock.has_value()) << c.name;
    EXPECT_EQ(lock.error().Text(),
              "create named mutex \"Global\\\\x\": lock directory " + dir_ + " " + c.reason)
        << c.name;
  }
  // Every refusal happens before a lock file is created, including through the linked directory.
  EXPECT_FALSE(std::filesystem::exists(real + "/x.lock"));
}

TEST_F(NamedLockTest, SecondAcquisitionInTheSameProcessWaitsAndTimesOut) {
  auto held = NamedLock::Acquire(Context::Background(), "Global\\same", milliseconds(0));
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  // The process that holds the lock cannot take it again. A zero timeout is rendered "0s" and
  // others in milliseconds, and IsTimeout recognises both errors.
  for (auto timeout : {milliseconds(0), milliseconds(30)}) {
    auto second = NamedLock::Acquire(Context::Background(), "Global\\same", timeout);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Text(), "lock timeout on \"Global\\\\same\" after " +
                                         std::string(timeout.count() == 0 ? "0s" : "30ms"));
    EXPECT_TRUE(IsTimeout(second.error()));
  }
  ASSERT_TRUE(held->Release().has_value());
  // Once released, the same name can be taken at once.
  EXPECT_TRUE(NamedLock::Acquire(Context::Background(), "Global\\same", milliseconds(0)));
}

TEST_F(NamedLockTest, WaitEndsWithTheCallersContext) {
  auto held = NamedLock::Acquire(Context::Background(), "Global\\ctx", milliseconds(0));
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The structured binding is copied into the lambda through an init-capture.
  std::thread canceller([&, cancel = cancel] {
    Context::Background().WaitFor(milliseconds(20));
    cancel();
  });
  // Cancellation after about 20ms ends a five-minute wait, with an error that IsCanceled
  // recognises.
  auto waiting = NamedLock::Acquire(ctx, "Global\\ctx", std::chrono::minutes(5));
  canceller.join();
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().Text(), "wait mutex \"Global\\\\ctx\": context canceled");
  EXPECT_TRUE(IsCanceled(waiting.error()));
}

TEST_F(NamedLockTest, OnlyTheTakingThreadReleasesAndReleasingTwiceIsHarmless) {
  auto held = NamedLock::Acquire(Context::Background(), "Global\\owned", milliseconds(0));
  ASSERT_TRUE(held.has_value());
  Status fromOther;
  // Release from a thread that does not own the lock fails and leaves it held and still blocking
  // others.
  std::thread([&] { fromOther = held->Release(); }).join();
  ASSERT_FALSE(fromOther.has_value());
  EXPECT_EQ(fromOther.error().Text(),
            "release mutex \"Global\\\\owned\": attempt to release mutex not owned by caller");
  EXPECT_TRUE(held->Held());
  EXPECT_FALSE(NamedLock::Acquire(Context::Background(), "Global\\owned", milliseconds(0)));

  EXPECT_TRUE(held->Release().has_value());
  EXPECT_FALSE(held->Held());
  // A second Release by the owner succeeds and changes nothing.
  EXPECT_TRUE(held->Release().has_value());
  EXPECT_TRUE(NamedLock::Acquire(Context::Background(), "Global\\owned", milliseconds(0)));
}

TEST_F(NamedLockTest, ALockThatGoesAwayIsFree) {
  {
    auto held = NamedLock::Acquire(Context::Background(), "Global\\scoped", milliseconds(0));
    ASSERT_TRUE(held.has_value());
    // Moving transfers ownership: the moved-from object reports not held, and the lock is freed
    // when the moved-to object leaves scope.
    NamedLock moved = std::move(*held);
    EXPECT_FALSE(held->Held());
    EXPECT_TRUE(moved.Held());
  }
  EXPECT_TRUE(NamedLock::Acquire(Context::Background(), "Global\\scoped", milliseconds(0)));
}

TEST(NamedLockDirectoryTest, DefaultsFollowTheUser) {
  // An empty VOSTREL_LOCK_DIR counts as unset. Root then gets a fixed system directory; other
  // users get XDG_RUNTIME_DIR or, without it, a /tmp directory named with the effective uid.
  testing::ScopedEnv unset("VOSTREL_LOCK_DIR", "");
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  if (::geteuid() == 0) {
    EXPECT_EQ(NamedLockDirectory(), "/run/vostrel/locks");
  } else {
    EXPECT_EQ(NamedLockDirectory(), "/run/user/1000/vostrel/locks");
    testing::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(NamedLockDirectory(), "/tmp/vostrel-" + std::to_string(::geteuid()) + "/locks");
  }
}

}  // namespace
}  // namespace vostrel::os
