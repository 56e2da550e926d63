/*
 * Tests ReadRawSMBIOS against a fake DMI directory named by VOSTREL_DMI_DIR, which holds an
 * smbios_entry_point file and a DMI table file. The result is a short header taken from the entry
 * point, then the table length as four little-endian bytes, then the table itself. Failures carry
 * GetSystemFirmwareTable-style messages that name whether the size query or the read failed.
 */
#include "platform/os/firmware.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace vostrel::os {
namespace {

class FirmwareTest : public ::testing::Test {
 protected:
  // Binary mode keeps embedded zero bytes and every byte value exactly as given.
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.Path() / name, std::ios::binary) << bytes;
  }

  testing::TempDir dir_;
  // Declared after dir_, so the directory exists before the variable points at it.
  testing::ScopedEnv env_{"VOSTREL_DMI_DIR", dir_.Str().c_str()};
};

TEST_F(FirmwareTest, HeaderCarriesTheEntryPointsVersionAndTheTableLength) {
  struct Case {
    std::string name;
    std::string entryPoint;
    std::string header;
  };
  // 2.x: "_SM_", checksum, length, major, minor, ..., "_DMI_" with its
  // revision at 0x1E. 3.x: "_SM3_", checksum, length, major, minor, docrev.
  std::string v2 = "_SM_";
  v2 += std::string{0x00, 0x1f, 2, 8};
  // Zero-pads the entry point up to the DMI revision at offset 0x1E.
  v2.resize(0x1E, '\0');
  v2 += std::string{0x28};
  std::string v3 = "_SM3_";
  v3 += std::string{0x00, 0x18, 3, 5, 1, 1};
  // Expected header: a zero byte, the major version, the minor version, then the DMI revision for
  // 2.x or the docrev for 3.x.
  const Case cases[] = {
      {"2.8", v2, std::string{0, 2, 8, 0x28}},
      {"3.5", v3, std::string{0, 3, 5, 1}},
  };
  // 300 bytes needs two length bytes, which exercises the little-endian encoding.
  std::string table(300, 'x');
  table[0] = 1;
  Write("DMI", table);
  // The DMI file is written once; only the entry point changes between cases.
  for (const auto& c : cases) {
    Write("smbios_entry_point", c.entryPoint);
    auto raw = ReadRawSMBIOS();
    ASSERT_TRUE(raw.has_value()) << c.name << ": " << raw.error().Text();
    const std::string length = {0x2c, 0x01, 0, 0};  // 300, little-endian
    EXPECT_EQ(*raw, c.header + length + table) << c.name;
  }
}

TEST_F(FirmwareTest, FailuresUseTheFirmwareServicesTexts) {
  const std::string ep = dir_.Str() + "/smbios_entry_point";
  const std::string dmi = dir_.Str() + "/DMI";
  // The entry point is read first, so its absence is reported as the size query failing.
  EXPECT_EQ(ReadRawSMBIOS().error().Text(), "GetSystemFirmwareTable size query failed: lstat " +
                                                ep + ": no such file or directory");

  Write("smbios_entry_point", "_DMI_ only, no SMBIOS anchor");
  EXPECT_EQ(ReadRawSMBIOS().error().Text(),
            "GetSystemFirmwareTable size query failed: unrecognised SMBIOS entry point");

  // A valid 3.x anchor with no DMI file moves the failure to the read step.
  Write("smbios_entry_point", "_SM3_" + std::string{0x00, 0x18, 3, 0, 0, 1});
  EXPECT_EQ(ReadRawSMBIOS().error().Text(),
            "GetSystemFirmwareTable read failed: lstat " + dmi + ": no such file or directory");

  // An empty table is reported as a zero size, not as a read error.
  Write("DMI", "");
  EXPECT_EQ(ReadRawSMBIOS().error().Text(), "GetSystemFirmwareTable size query returned 0");

  // A directory in place of the DMI file is refused as not a regular file.
  std::filesystem::remove(dmi);
  std::filesystem::create_directory(dmi);
  EXPECT_EQ(ReadRawSMBIOS().error().Text(),
            "GetSystemFirmwareTable read failed: read " + dmi + ": not a regular file");
}

}  // namespace
}  // namespace vostrel::os
