/*
 * Tests how WindowsPlatform finds the BIOS UUID and the machine UUID, using fake powershell.exe
 * and wmic programs found through PATH. Each fake appends a line naming its run to the calls file.
 * It answers with output, error text and an exit code taken from VOSTREL_FAKE_ variables, so a
 * test sets those before the call and reads Calls() after it. VOSTREL_DMI_DIR points at an empty
 * directory unless a test writes a firmware table there. The order checked is firmware table, then
 * PowerShell, then wmic, and GetUUID combines the BIOS UUID with the default-route MAC.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/identity.h"
#include "platform/windows_platform.h"
#include "support/captured_log.h"
#include "support/helper_mode.h"
#include "support/temp_dir.h"

// These tests have a binary of their own: their stand-in for powershell.exe
// answers the identity scripts, where the platform tests' stand-in runs the
// PowerShell runner's step language under the same program name.

namespace vostrel::platform {
namespace {

constexpr const char* kValid = "4c4c4544-0042-3510-8056-b4c04f4e4b32";

// write may take only part of the data, so the loop keeps going; it stops silently on an error.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string Env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

// Appends what ran to the file VOSTREL_FAKE_CALLS names, then answers with
// VOSTREL_FAKE_<WHAT>_OUT on standard output, _ERR on standard error and the
// exit code _EXIT (0 when unset).
int Answer(const std::string& what, const std::string& call) {
  std::ofstream(Env("VOSTREL_FAKE_CALLS"), std::ios::app) << call << "\n";
  WriteAll(1, Env("VOSTREL_FAKE_" + what + "_OUT"));
  WriteAll(2, Env("VOSTREL_FAKE_" + what + "_ERR"));
  const std::string code = Env("VOSTREL_FAKE_" + what + "_EXIT");
  // An unset or empty exit variable means success; any other text is parsed as an integer.
  return code.empty() ? 0 : std::stoi(code);
}

// Tells the two identity scripts apart by the class each one queries.
VOSTREL_TEST_STANDIN(identity_powershell, "powershell.exe") {
  // The script is the last argument.
  const std::string& script = args.back();
  if (script.find("Win32_ComputerSystemProduct") != std::string::npos)
    return Answer("PS_UUID", "powershell uuid");
  // The MAC script is recognised only when it mentions both the route query and the adapter query.
  if (script.find("Get-NetRoute") != std::string::npos &&
      script.find("Win32_NetworkAdapterConfiguration") != std::string::npos)
    return Answer("PS_MAC", "powershell mac");
  WriteAll(2, "unexpected script");
  // Any other script fails with 99, so an unexpected query shows up as a failed run.
  return 99;
}

VOSTREL_TEST_STANDIN(identity_wmic, "wmic") {
  std::string call = "wmic";
  // Arguments are recorded too, so the expected call lines pin the exact wmic command.
  for (const std::string& a : args)
    call += " " + a;
  return Answer("WMIC", call);
}

class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() {
    // bin_ is the only PATH entry, so these fakes are the tools the platform finds.
    testing::InstallStandIn(bin_.Path(), "powershell.exe");
    testing::InstallStandIn(bin_.Path(), "wmic");
  }

  std::string Calls() const {
    std::ifstream in(calls_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A platform whose firmware source finds no table.
  testing::TempDir bin_;
  testing::TempDir dmi_;
  // Members initialise in declaration order: calls_ needs bin_, and platform_ is built last, after
  // every variable it may read is set.
  std::string calls_ = bin_.Str() + "/calls";
  testing::ScopedEnv path_{"PATH", bin_.Str().c_str()};
  testing::ScopedEnv dmiDir_{"VOSTREL_DMI_DIR", dmi_.Str().c_str()};
  testing::ScopedEnv callsEnv_{"VOSTREL_FAKE_CALLS", calls_.c_str()};
  std::shared_ptr<WindowsPlatform> platform_ = WindowsPlatform::New();
};

TEST_F(IdentityTest, SourcesAreTriedInOrderUntilOneGivesAValidUUID) {
  struct Case {
    std::string name;
    const char* psOut;
    const char* psExit;
    const char* wmicOut;
    const char* wmicExit;
    std::string calls;
    Result<std::string> want;
  };
  // PowerShell's all-F line is skipped and the next one is trimmed and lowercased. wmic is tried
  // only when PowerShell fails or gives nothing valid, and its all-zero UUID is accepted. When
  // both fail, the error names wmic's failure.
  const Case cases[] = {
      {"PowerShell skips the all-F line",
       "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\r\n  4C4C4544-0042-3510-8056-B4C04F4E4B32 \r\n",
       nullptr, nullptr, nullptr, "powershell uuid\n", kValid},
      {"wmic after PowerShell fails", "", "1",
       "\r\n\r\nuuid=00000000-0000-0000-0000-000000000001\r\n"
       "UUID=FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\r\nUUID= "
       "4C4C4544-0042-3510-8056-B4C04F4E4B32\r\n",
       nullptr, "powershell uuid\nwmic csproduct get uuid /format:value\n", kValid},
      {"wmic after PowerShell prints nothing valid", "not a uuid\n", nullptr,
       "UUID=00000000-0000-0000-0000-000000000000\r\n", nullptr,
       "powershell uuid\nwmic csproduct get uuid /format:value\n",
       "00000000-0000-0000-0000-000000000000"},
      {"all fail, wmic's error is reported", "", "1", "UUID=\r\n", "5",
       "powershell uuid\nwmic csproduct get uuid /format:value\n",
       Fail("unable to determine BIOS UUID: failed to get UUID from WMIC: exit status 5")},
      {"all fail, nothing valid from wmic", "", nullptr, "UUID=not-a-uuid\r\n", nullptr,
       "powershell uuid\nwmic csproduct get uuid /format:value\n",
       Fail("unable to determine BIOS UUID: WMIC UUID output invalid")},
  };
  for (const auto& c : cases) {
    // A fresh platform and calls file each round keep one case's result from affecting another.
    std::filesystem::remove(calls_);
    testing::ScopedEnv psOut("VOSTREL_FAKE_PS_UUID_OUT", c.psOut);
    testing::ScopedEnv psExit("VOSTREL_FAKE_PS_UUID_EXIT", c.psExit);
    testing::ScopedEnv wmicOut("VOSTREL_FAKE_WMIC_OUT", c.wmicOut);
    testing::ScopedEnv wmicExit("VOSTREL_FAKE_WMIC_EXIT", c.wmicExit);
    auto got = WindowsPlatform::New()->GetBiosUUID(Context::Background());
    EXPECT_EQ(Calls(), c.calls) << c.name;
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().Text(), c.want.error().Text()) << c.name;
    }
  }
}

TEST_F(IdentityTest, MissingToolsEndWithTheStartErrorOfTheLastSource) {
  // With neither tool on PATH, the error kept is wmic's start failure.
  testing::ScopedEnv emptyPath("PATH", "/nonexistent");
  auto got = platform_->GetBiosUUID(Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            R"(unable to determine BIOS UUID: failed to get UUID from WMIC: exec: "wmic": )"
            R"(executable file not found in $PATH)");
}

TEST_F(IdentityTest, OnlyTheCommandLineToolRunsUnderTheCallersContext) {
  testing::ScopedEnv psExit("VOSTREL_FAKE_PS_UUID_EXIT", "1");
  testing::ScopedEnv wmicOut("VOSTREL_FAKE_WMIC_OUT", "UUID=4C4C4544-0042-3510-8056-B4C04F4E4B32");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The context is canceled before the call.
  cancel();
  auto got = platform_->GetBiosUUID(ctx);
  // PowerShell still ran under the canceled context; only wmic was refused, and the error stays
  // recognisable as a cancellation.
  EXPECT_EQ(Calls(), "powershell uuid\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "unable to determine BIOS UUID: failed to get UUID from WMIC: context canceled");
  EXPECT_TRUE(IsCanceled(got.error()));
}

TEST_F(IdentityTest, FirmwareTableComesFirst) {
  // SMBIOS 3.0 entry point and a table whose type 1 carries the UUID.
  std::string ep = "_SM3_";
  ep += std::string{0x18, 0x18, 3, 0, 0, 1};
  std::string table = {1, 27, 0, 0, 0, 0, 0, 0};
  const unsigned char stored[] = {0x44, 0x45, 0x4c, 0x4c, 0x42, 0x00, 0x10, 0x35,
                                  0x80, 0x56, 0xb4, 0xc0, 0x4f, 0x4e, 0x4b, 0x32};
  table.append(reinterpret_cast<const char*>(stored), sizeof stored);
  // That makes 24 bytes so far; three zeros complete the 27-byte formatted area and two more end
  // the empty string set.
  table += std::string(3 + 2, '\0');
  std::ofstream(dmi_.Path() / "smbios_entry_point") << ep;
  std::ofstream(dmi_.Path() / "DMI") << table;
  // PowerShell would give a different UUID, so the result and the empty call log show that neither
  // tool ran.
  testing::ScopedEnv psOut("VOSTREL_FAKE_PS_UUID_OUT", "00000000-0000-0000-0000-000000000009");

  auto got = platform_->GetBiosUUID(Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, kValid);
  EXPECT_EQ(Calls(), "");
}

TEST_F(IdentityTest, FoundUUIDIsCachedAndAFailureIsNot) {
  // wmic fails throughout, so the first call fails, and that failure must not be remembered.
  testing::ScopedEnv wmicExit("VOSTREL_FAKE_WMIC_EXIT", "1");
  {
    testing::ScopedEnv psExit("VOSTREL_FAKE_PS_UUID_EXIT", "1");
    ASSERT_FALSE(platform_->GetBiosUUID(Context::Background()).has_value());
  }
  testing::ScopedEnv psOut("VOSTREL_FAKE_PS_UUID_OUT", kValid);
  EXPECT_EQ(platform_->GetBiosUUID(Context::Background()), kValid);
  std::filesystem::remove(calls_);
  // After a success the tools are not asked again: a changed answer has no effect and no call is
  // logged.
  testing::ScopedEnv changed("VOSTREL_FAKE_PS_UUID_OUT", "00000000-0000-0000-0000-000000000009");
  EXPECT_EQ(platform_->GetBiosUUID(Context::Background()), kValid);
  EXPECT_EQ(Calls(), "");
}

class MachineUUIDTest : public IdentityTest {
 protected:
  // Every machine-UUID test starts from a BIOS UUID that PowerShell can give.
  testing::ScopedEnv psOut_{"VOSTREL_FAKE_PS_UUID_OUT", kValid};
  testing::CapturedLog log_;
};

TEST_F(MachineUUIDTest, DerivedFromBiosUUIDAndTheDefaultRouteMAC) {
  // Blank lines and surrounding spaces are skipped and the first address is used; separators and
  // case are dropped before deriving.
  testing::ScopedEnv mac("VOSTREL_FAKE_PS_MAC_OUT", "\r\n  \r\n 00-15-5D-0A-0B-0C \r\nignored\r\n");
  auto got = platform_->GetUUID(Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, deriveLocalVMUUID(kValid, "00155d0a0b0c"));
  EXPECT_NE(*got, kValid);
  // The derived UUID is logged once, and GetBiosUUID still returns the unmodified BIOS UUID.
  EXPECT_EQ(log_.Count("[INFO] Local VM UUID derived from BIOS+MAC: " + *got + "\n"), 1);
  EXPECT_EQ(platform_->GetBiosUUID(Context::Background()), kValid);
}

TEST_F(MachineUUIDTest, WithoutAMACItIsTheBiosUUIDWithOneWarning) {
  struct Case {
    const char* out;
    const char* exit;
    const char* err;
    std::string reason;
  };
  // A non-zero exit wins over output that looks valid, and the reason carries the trimmed error
  // text.
  const Case cases[] = {
      {" \r\n\r\n", nullptr, nullptr, "default-route interface MAC not found"},
      {"00-15-5D-0A-0B-0C", "1", "  access denied \n", "exit status 1: access denied"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv out("VOSTREL_FAKE_PS_MAC_OUT", c.out);
    testing::ScopedEnv exit("VOSTREL_FAKE_PS_MAC_EXIT", c.exit);
    testing::ScopedEnv err("VOSTREL_FAKE_PS_MAC_ERR", c.err);
    // Each case gets a new platform, because the log is shared and each reason must appear exactly
    // once.
    auto platform = WindowsPlatform::New();
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(platform->GetUUID(Context::Background()), kValid) << c.reason;
    // Two calls on the same platform produce a single warning.
    EXPECT_EQ(log_.Count("[WARN] Failed to determine default-route interface MAC: " + c.reason +
                         " (falling back to BIOS UUID)\n"),
              1)
        << log_.Text();
  }
  EXPECT_EQ(log_.Count("Local VM UUID derived"), 0);
}

TEST_F(MachineUUIDTest, FailsOnlyWithTheBiosUUIDsError) {
  testing::ScopedEnv psExit("VOSTREL_FAKE_PS_UUID_EXIT", "1");
  testing::ScopedEnv wmicExit("VOSTREL_FAKE_WMIC_EXIT", "2");
  auto got = platform_->GetUUID(Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "unable to determine BIOS UUID: failed to get UUID from WMIC: exit status 2");
  EXPECT_EQ(ExitCodeOf(got.error()), 2);
  // When the BIOS UUID fails, the MAC is never queried, and wmic's exit code is kept in the error.
  EXPECT_EQ(Calls().find("powershell mac"), std::string::npos);
}

}  // namespace
}  // namespace vostrel::platform
