#include "pkg/providers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/windows_platform.h"
#include "support/helper_mode.h"
#include "support/temp_dir.h"

namespace vostrel::pkg {
namespace {

// Records its arguments in VOSTREL_FAKE_WHERE_ARGS and exits with
// VOSTREL_FAKE_WHERE_EXIT.
VOSTREL_TEST_STANDIN(fake_where, "where") {
  // Each argument becomes one appended line, so WhereArgs can count how many probes ran and what
  // each one passed.
  std::ofstream out(std::getenv("VOSTREL_FAKE_WHERE_ARGS"), std::ios::app);
  for (const std::string& a : args)
    out << a << "\n";
  const char* code = std::getenv("VOSTREL_FAKE_WHERE_EXIT");
  // An unset exit variable means success, and atoi also turns any non-numeric value into 0.
  return code != nullptr ? std::atoi(code) : 0;
}

// Provider whose availability is fixed at construction, so the default choice can be tested
// without any real probe.
class Availability : public PackageProvider {
 public:
  Availability(std::string name, bool available) : name_(std::move(name)), available_(available) {}
  bool IsAvailable() override { return available_; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  bool available_;
};

TEST(RegistryTest, DefaultIsTheFirstAvailableCandidate) {
  struct Case {
    std::vector<std::pair<std::string, bool>> providers;
    std::string want;
  };
  // The default follows a candidate order kept by the registry, not the registration order. In the
  // second case "wua" is available and registered first, yet "dnf" wins. "winget" and "msiexec" do
  // not become the default here even when available, and no available candidate yields an empty
  // name.
  const Case cases[] = {
      {{{"wua", true}, {"winget", true}}, "wua"},
      {{{"wua", true}, {"apk", false}, {"dnf", true}, {"apt", false}}, "dnf"},
      {{{"winget", true}, {"msiexec", true}}, ""},
      {{{"wua", false}}, ""},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case keeps earlier registrations out of the next expectation.
    Registry registry;
    for (const auto& [name, available] : c.providers)
      registry.Register(std::make_shared<Availability>(name, available));
    EXPECT_EQ(registry.DetectDefault(), c.want);
  }
}

class ProgramProvidersTest : public ::testing::Test {
 protected:
  ProgramProvidersTest() {
    testing::InstallStandIn(bin_.Path(), "where");
    // Registers what the Windows platform offers, which the next test expects to be exactly seven
    // providers.
    RegisterProviders(registry_, platform::WindowsPlatform::New());
  }

  std::string WhereArgs() const {
    std::ifstream in(args_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempDir bin_;
  // Members initialise in declaration order, so bin_ must come before args_ and before the
  // ScopedEnv members that read both.
  std::string args_ = bin_.Str() + "/args";
  testing::ScopedEnv path_{"PATH", bin_.Str().c_str()};
  testing::ScopedEnv argsEnv_{"VOSTREL_FAKE_WHERE_ARGS", args_.c_str()};
  Registry registry_;
};

TEST_F(ProgramProvidersTest, SevenProvidersAndOnlyWindowsUpdateHasCapabilities) {
  // Only "wua" implements the install, upgrade, full-upgrade and security-upgrade interfaces. None
  // of the seven implements cache refresh.
  for (const char* name : {"wua", "winget", "msiexec", "exe", "programs", "patches", "psgallery"}) {
    auto provider = registry_.Get(name);
    ASSERT_NE(provider, nullptr) << name;
    EXPECT_EQ(provider->Name(), name);
    const std::string text = name;
    const bool wua = text == "wua";
    EXPECT_EQ(dynamic_cast<InstallCapable*>(provider.get()) != nullptr, wua) << name;
    EXPECT_EQ(dynamic_cast<UpgradeCapable*>(provider.get()) != nullptr, wua) << name;
    EXPECT_EQ(dynamic_cast<FullUpgradeCapable*>(provider.get()) != nullptr, wua) << name;
    EXPECT_EQ(dynamic_cast<SecurityUpgradeCapable*>(provider.get()) != nullptr, wua) << name;
    EXPECT_EQ(dynamic_cast<CacheRefreshable*>(provider.get()), nullptr) << name;
    // winget's availability depends on the where probe, which the next test covers, so it is not
    // asserted here.
    if (text != "winget") {
      EXPECT_TRUE(provider->IsAvailable()) << name;
    }
  }
  // Linux providers such as "apt" are not registered for the Windows platform.
  EXPECT_EQ(registry_.Get("apt"), nullptr);
}

TEST_F(ProgramProvidersTest, WingetIsAvailableWhenWhereFindsIt) {
  struct Case {
    const char* path;
    const char* exit;
    bool want;
  };
  const std::string bin = bin_.Str();
  const Case cases[] = {
      {bin.c_str(), "0", true},
      {bin.c_str(), "1", false},
      {"/nonexistent", "0", false},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv path("PATH", c.path);
    testing::ScopedEnv exit("VOSTREL_FAKE_WHERE_EXIT", c.exit);
    EXPECT_EQ(registry_.Get("winget")->IsAvailable(), c.want) << c.path << " " << c.exit;
    // The default stays "wua" whatever winget's state is.
    EXPECT_EQ(registry_.DetectDefault(), "wua");
  }
  EXPECT_EQ(WhereArgs(), "winget\nwinget\n");
}

}  // namespace
}  // namespace vostrel::pkg
