#include "pkg/pkgmanager.h"

#include <gtest/gtest.h>

#include "platform/windows_platform.h"
#include "support/captured_log.h"

namespace vostrel::pkg {
namespace {

// A provider with every capability that records its calls and answers with
// fixed outputs and an optional error.
class FakeProvider : public PackageProvider,
                     public InstallCapable,
                     public UpgradeCapable,
                     public FullUpgradeCapable,
                     public SecurityUpgradeCapable,
                     public CacheRefreshable {
 public:
  struct Call {
    std::string operation;
    Targets targets;
    Patterns excludes;
  };

  FakeProvider(std::string name, PackageOutput answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  bool IsAvailable() override { return true; }
  std::string Name() const override { return name_; }

  PackageOutput Install(const Context&, const Targets& t, const Patterns& e) override {
    return Record("Install", t, e);
  }
  PackageOutput Upgrade(const Context&, const Targets& t, const Patterns& e) override {
    return Record("Upgrade", t, e);
  }
  PackageOutput FullUpgrade(const Context&, const Patterns& e) override {
    return Record("FullUpgrade", {}, e);
  }
  PackageOutput SecurityUpgrade(const Context&, const Patterns& e) override {
    return Record("SecurityUpgrade", {}, e);
  }
  PackageOutput RefreshCache(const Context&) override { return Record("RefreshCache", {}, {}); }

  std::vector<Call> calls;

 private:
  PackageOutput Record(std::string operation, const Targets& t, const Patterns& e) {
    calls.push_back({std::move(operation), t, e});
    return answer_;
  }
  std::string name_;
  PackageOutput answer_;
};

// A provider known by name only.
class Bare : public PackageProvider {
 public:
  explicit Bare(std::string name) : name_(std::move(name)) {}
  bool IsAvailable() override { return true; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

class PackageManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeProvider> Add(std::string name, PackageOutput answer = {"", "", {}}) {
    auto p = std::make_shared<FakeProvider>(std::move(name), std::move(answer));
    registry_->Register(p);
    return p;
  }

  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  PackageManager manager_{registry_};
  testing::CapturedLog log_;
  Context bg_ = Context::Background();
};

TEST_F(PackageManagerTest, TargetsGoToTheirManagerOrTheDefaultAndEveryGroupRuns) {
  auto wua = Add("wua", {"wua-out;", "wua-err;", std::nullopt});
  registry_->Register(std::make_shared<Bare>("winget"));
  const Targets targets = {
      {"KB5001", "", ""}, {"Git.Git", "2.0", "winget"}, {"Edge", "", ""}, {"thing", "", "nope"}};
  const Patterns excludes = {"Preview"};

  struct Case {
    std::string operation;
    std::function<PackageOutput()> run;
    std::string logLine;
  };
  const Case cases[] = {
      {"Install", [&] { return manager_.Install(bg_, targets, excludes); },
       "[INFO] [pkgmanager] installing 2 package(s) via wua\n"},
      {"Upgrade", [&] { return manager_.Upgrade(bg_, targets, excludes); },
       "[INFO] [pkgmanager] upgrading 2 package(s) via wua\n"},
  };
  for (const auto& c : cases) {
    wua->calls.clear();
    PackageOutput out = c.run();
    ASSERT_EQ(wua->calls.size(), 1u) << c.operation;
    EXPECT_EQ(wua->calls[0].operation, c.operation);
    // Targets are passed on unchanged, in input order, with all patterns.
    EXPECT_EQ(wua->calls[0].targets, (Targets{targets[0], targets[2]}));
    EXPECT_EQ(wua->calls[0].excludes, excludes);
    EXPECT_EQ(out.Stdout, "wua-out;");
    EXPECT_EQ(out.Stderr, "wua-err;");
    ASSERT_TRUE(out.Err.has_value());
    EXPECT_EQ(out.Err->Text(),
              "unknown package manager \"nope\"\nprovider \"winget\" does not "
              "support " +
                  c.operation);
    EXPECT_EQ(log_.Count(c.logLine), 1) << log_.Text();
  }
}

TEST_F(PackageManagerTest, FailingGroupsGiveOneLineEachAndKeepTheirOutput) {
  Error exited = Error::Exited({.code = 2});
  Add("apt", {"apt-out;", "apt-err;", Error("apt-get failed")});
  Add("wua", {"wua-out;", "", Error::WithCause("exit status 2: denied", exited)});
  PackageOutput out =
      manager_.Install(bg_, {{"vim", "", "apt"}, {"KB1", "", "wua"}, {"curl", "", "apt"}}, {});
  EXPECT_EQ(out.Stdout, "apt-out;wua-out;");
  EXPECT_EQ(out.Stderr, "apt-err;");
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_EQ(out.Err->Text(), "apt: apt-get failed\nwua: exit status 2: denied");
  EXPECT_EQ(ExitCodeOf(*out.Err), 2);
  EXPECT_EQ(log_.Count("installing 2 package(s) via apt"), 1);
}

TEST_F(PackageManagerTest, NoDefaultManagerMakesUnroutedTargetsUnknown) {
  registry_->Register(std::make_shared<Bare>("winget"));
  PackageOutput out = manager_.Upgrade(bg_, {{"KB1", "", ""}}, {});
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_EQ(out.Err->Text(), "unknown package manager \"\"");
}

TEST_F(PackageManagerTest, EmptyTargetListDoesNothing) {
  auto wua = Add("wua", {"x", "y", Error("z")});
  PackageOutput out = manager_.Install(bg_, {}, {"a"});
  EXPECT_EQ(out.Stdout, "");
  EXPECT_EQ(out.Stderr, "");
  EXPECT_FALSE(out.Err.has_value());
  EXPECT_TRUE(wua->calls.empty());
}

TEST_F(PackageManagerTest, WholeSystemOperationsUseTheDefaultManager) {
  auto wua = Add("wua", {"out", "err", Error("provider failed")});
  Add("winget");  // not a default candidate, never asked
  struct Case {
    std::string operation;
    std::function<PackageOutput()> run;
    std::string logLine;
    Patterns excludes;
  };
  const Patterns excludes = {"KB5001", "Preview"};
  const Case cases[] = {
      {"FullUpgrade", [&] { return manager_.FullUpgrade(bg_, excludes); },
       "[INFO] [pkgmanager] full upgrade via wua (excludes: [KB5001 Preview])\n", excludes},
      {"SecurityUpgrade",
       [&] { return manager_.SecurityUpgrade(bg_, {}); },
       "[INFO] [pkgmanager] security upgrade via wua (excludes: [])\n",
       {}},
      {"RefreshCache",
       [&] { return manager_.RefreshCache(bg_); },
       "[INFO] [pkgmanager] refreshing cache via wua\n",
       {}},
  };
  for (const auto& c : cases) {
    wua->calls.clear();
    PackageOutput out = c.run();
    ASSERT_EQ(wua->calls.size(), 1u) << c.operation;
    EXPECT_EQ(wua->calls[0].operation, c.operation);
    EXPECT_EQ(wua->calls[0].excludes, c.excludes);
    // The provider's answer comes back unchanged.
    EXPECT_EQ(out.Stdout, "out");
    EXPECT_EQ(out.Stderr, "err");
    ASSERT_TRUE(out.Err.has_value());
    EXPECT_EQ(out.Err->Text(), "provider failed");
    EXPECT_EQ(log_.Count(c.logLine), 1) << log_.Text();
  }
}

TEST_F(PackageManagerTest, WholeSystemOperationsFailWithoutACapableDefault) {
  const std::string ops[] = {"FullUpgrade", "SecurityUpgrade", "RefreshCache"};
  auto run = [&](const std::string& op) {
    if (op == "FullUpgrade") return manager_.FullUpgrade(bg_, {});
    if (op == "SecurityUpgrade") return manager_.SecurityUpgrade(bg_, {});
    return manager_.RefreshCache(bg_);
  };
  for (const auto& op : ops) {
    PackageOutput out = run(op);
    ASSERT_TRUE(out.Err.has_value());
    EXPECT_EQ(out.Err->Text(), "no package manager available");
  }
  registry_->Register(std::make_shared<Bare>("wua"));
  for (const auto& op : ops) {
    PackageOutput out = run(op);
    ASSERT_TRUE(out.Err.has_value());
    EXPECT_EQ(out.Err->Text(), "provider \"wua\" does not support " + op);
  }
  EXPECT_EQ(log_.Count("[pkgmanager]"), 0);
}

TEST(ProgramPackageManagerTest, CacheRefreshIsNotSupportedByWindowsUpdate) {
  auto registry = std::make_shared<Registry>();
  RegisterProviders(*registry, platform::WindowsPlatform::New());
  PackageManager manager(registry);
  PackageOutput out = manager.RefreshCache(Context::Background());
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_EQ(out.Err->Text(), "provider \"wua\" does not support RefreshCache");
}

}  // namespace
}  // namespace vostrel::pkg
