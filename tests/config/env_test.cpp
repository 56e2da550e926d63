/*
 * Tests that GetConfig fills its fields from the VOSTREL_ environment variables, and that the
 * feature configuration comes either inline or from a file whose path passes IsValidConfigPath. It
 * also tests how paths derives directories from ProgramFiles and ProgramData. The fixture clears
 * every variable the code reads and maps drive paths into a temporary directory through
 * VOSTREL_DRIVES_ROOT, so C:\X\y is read from <temp>/drives/C/X/y. Each Set adds a ScopedEnv that
 * is held until the test ends, and a later Set of the same name takes over.
 */
#include "config/env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "config/paths.h"
#include "support/temp_dir.h"

namespace vostrel::env {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// These are cleared before each test, ProgramFiles and ProgramData included, so path prefixes
// start from their defaults.
constexpr const char* kVariables[] = {
    "VOSTREL_AGENT_UUID",
    "VOSTREL_APPLIANCE_URL",
    "VOSTREL_AGENT_KEY",
    "VOSTREL_PROXY_URL",
    "VOSTREL_UPDATES_BASE_URL",
    "VOSTREL_DATA_DIR",
    "VOSTREL_COMPONENTS_DIR",
    "VOSTREL_ETC_DIR",
    "VOSTREL_IPC_SOCKET",
    "VOSTREL_DEBUG",
    "VOSTREL_FEATURE_CONFIG",
    "VOSTREL_FEATURE_CONFIG_FILE",
    "ProgramFiles",
    "ProgramData",
};

// A clean environment with the drives root in a temp directory.
class EnvTest : public ::testing::Test {
 protected:
  EnvTest() {
    for (const char* v : kVariables)
      Set(v, nullptr);
    // Files under drives/<letter> stand for that drive's root.
    Set("VOSTREL_DRIVES_ROOT", (dir_.Path() / "drives").c_str());
  }

  void Set(const char* name, const char* value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  void Set(const char* name, const std::string& value) { Set(name, value.c_str()); }

  // Writes the file of drive path C:\<rel> (rel with '/' separators).
  void WriteDriveFile(const std::string& rel, const std::string& content) {
    fs::path p = dir_.Path() / "drives" / "C" / rel;
    fs::create_directories(p.parent_path());
    // Binary mode writes the bytes unchanged, which the exact-content comparisons below rely on.
    std::ofstream(p, std::ios::binary) << content;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(EnvTest, FillsEveryFieldFromItsVariable) {
  // Member pointers let one loop set and check every field.
  const std::pair<const char*, std::string Config::*> fields[] = {
      {"VOSTREL_AGENT_UUID", &Config::AgentUUID},
      {"VOSTREL_APPLIANCE_URL", &Config::ApplianceURL},
      {"VOSTREL_AGENT_KEY", &Config::AgentKey},
      {"VOSTREL_PROXY_URL", &Config::ProxyURL},
      {"VOSTREL_UPDATES_BASE_URL", &Config::UpdatesBase},
      {"VOSTREL_DATA_DIR", &Config::DataDir},
      {"VOSTREL_COMPONENTS_DIR", &Config::ComponentsDir},
      {"VOSTREL_ETC_DIR", &Config::EtcDir},
      {"VOSTREL_IPC_SOCKET", &Config::IPCSocket},
      {"VOSTREL_FEATURE_CONFIG", &Config::Config},
  };
  for (const auto& [name, field] : fields)
    Set(name, std::string("value of ") + name);
  Config c = GetConfig();
  for (const auto& [name, field] : fields)
    EXPECT_EQ(c.*field, std::string("value of ") + name);
}

TEST_F(EnvTest, DefaultsWhenUnset) {
  Config c = GetConfig();
  EXPECT_EQ(c.AgentUUID, "");
  EXPECT_EQ(c.DataDir, "");
  EXPECT_EQ(c.IPCSocket, "\\\\.\\pipe\\vostrel-agent");
  EXPECT_FALSE(c.DebugMode);
  EXPECT_EQ(c.Config, "");
  // An empty value counts as unset and yields the default pipe.
  Set("VOSTREL_IPC_SOCKET", "");
  EXPECT_EQ(GetConfig().IPCSocket, "\\\\.\\pipe\\vostrel-agent");
}

TEST_F(EnvTest, DebugModeOnlyForExactlyTrue) {
  // Only the exact lowercase text true turns debug mode on; case changes, digits and surrounding
  // spaces do not.
  const std::pair<const char*, bool> cases[] = {
      {"true", true},   {"TRUE", false},  {"True", false}, {"1", false},
      {" true", false}, {"true ", false}, {"", false},
  };
  for (const auto& [value, want] : cases) {
    Set("VOSTREL_DEBUG", value);
    EXPECT_EQ(GetConfig().DebugMode, want) << '"' << value << '"';
  }
}

TEST_F(EnvTest, InlineDocumentUpToTheLimitDecidesAlone) {
  WriteDriveFile("ProgramData/Vostrel/actions.json", "{\"from\":\"file\"}");
  Set("VOSTREL_FEATURE_CONFIG_FILE", "C:\\ProgramData\\Vostrel\\actions.json");
  // The file is readable here, so the empty result further down shows it was skipped, not missing.
  EXPECT_EQ(GetConfig().Config, "{\"from\":\"file\"}");  // the file is readable

  // A value of exactly kMaxFeatureConfigSize bytes is kept; one byte more is dropped.
  const std::string exact(kMaxFeatureConfigSize, 'x');
  Set("VOSTREL_FEATURE_CONFIG", exact);
  EXPECT_EQ(GetConfig().Config, exact);

  Set("VOSTREL_FEATURE_CONFIG", exact + "x");
  EXPECT_EQ(GetConfig().Config, "");  // dropped, and the file is not consulted
}

TEST_F(EnvTest, FeatureFileReadThroughTheDrivesRoot) {
  const std::string exact(kMaxFeatureConfigSize, 'y');
  WriteDriveFile("ProgramData/ok.json", "not json \xff\n");
  WriteDriveFile("ProgramData/exact.json", exact);
  WriteDriveFile("ProgramData/over.json", exact + "y");
  WriteDriveFile("ProgramData/empty.json", "");
  WriteDriveFile("Program Files (x86)/v.json", "{}");
  WriteDriveFile("programdata/lower.json", "{}");
  WriteDriveFile("ProgramData/a..b.json", "{}");
  fs::create_directories(dir_.Path() / "drives" / "D" / "ProgramData");
  std::ofstream(dir_.Path() / "drives" / "D" / "ProgramData" / "d.json") << "{}";

  // Path checks come before reading. Any .., lower-case prefixes and other drives are refused even
  // where the file exists, and a directory or an empty, missing or oversized file gives an empty
  // result.
  const std::pair<const char*, std::string> cases[] = {
      {"C:\\ProgramData\\ok.json", "not json \xff\n"},  // handed on unchanged
      {"C:\\ProgramData\\exact.json", exact},
      {"C:\\Program Files (x86)\\v.json", "{}"},
      {"C:\\ProgramData\\over.json", ""},
      {"C:\\ProgramData\\empty.json", ""},
      {"C:\\ProgramData\\missing.json", ""},
      {"C:\\ProgramData", ""},  // a directory
      {"C:\\ProgramData\\sub\\..\\ok.json", ""},
      {"C:\\ProgramData\\a..b.json", ""},
      {"c:\\programdata\\lower.json", ""},
      {"D:\\ProgramData\\d.json", ""},
  };
  for (const auto& [path, want] : cases) {
    Set("VOSTREL_FEATURE_CONFIG_FILE", path);
    EXPECT_EQ(GetConfig().Config, want) << path;
  }
}

TEST_F(EnvTest, ConfigPathRules) {
  const std::pair<const char*, bool> defaults[] = {
      {"C:\\ProgramData\\Vostrel\\actions.json", true},
      {"C:\\Program Files\\Vostrel\\etc\\actions.json", true},
      {"C:\\Program Files (x86)\\x.json", true},
      {"C:\\ProgramDataX", true},  // a prefix, not a directory check
      {"", false},
      {"C:\\ProgramData\\..\\Windows\\x.json", false},
      {"C:\\ProgramData\\x..json", false},
      {"c:\\programdata\\x.json", false},
      {"C:/ProgramData/x.json", false},
      {"D:\\ProgramData\\x.json", false},
      {"\\\\?\\C:\\ProgramData\\x.json", false},
  };
  for (const auto& [path, want] : defaults)
    EXPECT_EQ(IsValidConfigPath(path), want) << path;

  // Setting ProgramData replaces the C:\ProgramData prefix, while Program Files keeps its default.
  Set("ProgramData", "D:\\Data");
  EXPECT_TRUE(IsValidConfigPath("D:\\Data\\x.json"));
  EXPECT_FALSE(IsValidConfigPath("C:\\ProgramData\\x.json"));
  EXPECT_TRUE(IsValidConfigPath("C:\\Program Files\\x.json"));
}

TEST_F(EnvTest, WellKnownDirectories) {
  EXPECT_EQ(paths::DataDir(), "C:\\Program Files\\Vostrel\\data");
  EXPECT_EQ(paths::ValidConfigPrefixes(),
            (std::vector<std::string>{"C:\\Program Files", "C:\\ProgramData"}));
  // An empty ProgramFiles falls back to the default.
  Set("ProgramFiles", "");
  EXPECT_EQ(paths::DataDir(), "C:\\Program Files\\Vostrel\\data");
  Set("ProgramFiles", "D:\\Apps\\");
  Set("ProgramData", "E:\\Data");
  EXPECT_EQ(paths::DataDir(), "D:\\Apps\\Vostrel\\data");
  EXPECT_EQ(paths::ValidConfigPrefixes(), (std::vector<std::string>{"D:\\Apps\\", "E:\\Data"}));
}

}  // namespace
}  // namespace vostrel::env
