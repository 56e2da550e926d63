/*
 * Rebuilds the raw SMBIOS layout from the DMI table directory. The entry point file gives the
 * version bytes and the DMI file gives the table, and an 8-byte header is put in front of that
 * table.
 */
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "platform/os/firmware.h"
#include "platform/os/fs.h"

namespace vostrel::os {
namespace {

// Larger than either entry point structure (31 and 24 bytes).
constexpr std::size_t kMaxEntryPoint = 64;

std::string DMIDir() {
  const char* dir = std::getenv("VOSTREL_DMI_DIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(kDefaultDMIDir);
}

struct Version {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t dmiRevision = 0;
};

// The size checks come before any byte is read, so a short entry point gives nullopt instead of a
// read past its end.
std::optional<Version> EntryPointVersion(std::string_view ep) {
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(ep[at]); };
  // SMBIOS 3.x: anchor "_SM3_", versions at 7 and 8, document revision at 9.
  if (ep.starts_with("_SM3_") && ep.size() >= 10) return Version{byte(7), byte(8), byte(9)};
  // SMBIOS 2.x: anchor "_SM_", versions at 6 and 7, the "_DMI_" part's BCD
  // revision at 0x1E.
  if (ep.starts_with("_SM_") && ep.size() >= 0x1F) return Version{byte(6), byte(7), byte(0x1E)};
  return std::nullopt;
}

}  // namespace

Result<std::string> ReadRawSMBIOS() {
  const std::string dir = DMIDir();
  auto ep = ReadFileBounded(dir + "/smbios_entry_point", kMaxEntryPoint);
  if (!ep) return Fail(Error::Wrap("GetSystemFirmwareTable size query failed", ep.error()));
  auto version = EntryPointVersion(*ep);
  if (!version) {
    return Fail("GetSystemFirmwareTable size query failed: unrecognised SMBIOS entry point");
  }
  auto table = ReadFileBounded(dir + "/DMI", kMaxSMBIOSTable);
  if (!table) return Fail(Error::Wrap("GetSystemFirmwareTable read failed", table.error()));
  // An empty DMI file is refused as a zero-size table.
  if (table->empty()) return Fail("GetSystemFirmwareTable size query returned 0");

  // kMaxSMBIOSTable keeps the size within 32 bits. The length goes out little-endian: 0x00012345
  // gives the bytes 45 23 01 00.
  const auto length = static_cast<std::uint32_t>(table->size());
  std::string raw;
  raw.reserve(8 + table->size());
  raw.push_back('\0');  // calling method: not used
  raw.push_back(static_cast<char>(version->major));
  raw.push_back(static_cast<char>(version->minor));
  raw.push_back(static_cast<char>(version->dmiRevision));
  for (int shift = 0; shift < 32; shift += 8)
    raw.push_back(static_cast<char>((length >> shift) & 0xFF));
  raw += *table;
  return raw;
}

}  // namespace vostrel::os
