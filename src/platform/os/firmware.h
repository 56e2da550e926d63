// The raw SMBIOS data of the machine in the firmware-table service's RSMB
// layout: an 8-byte header (calling method, SMBIOS major version, minor
// version, DMI revision, little-endian 32-bit table length) followed by the
// structure table. The bytes are returned as the system hands them over; the
// header is not checked here.
//
// Windows asks GetSystemFirmwareTable. Linux builds the same layout from
// smbios_entry_point and DMI in the DMI table directory: VOSTREL_DMI_DIR when
// set and not empty (tests point it at synthetic tables), else
// /sys/firmware/dmi/tables. The versions come from the entry point ("_SM_":
// major at offset 6, minor at 7; "_SM3_": major at 7, minor at 8), the table
// is the DMI file, at most kMaxSMBIOSTable bytes.
//
// Errors use the Windows steps' texts on both systems:
//   "GetSystemFirmwareTable size query failed: %w" (on Linux: the entry point
//     cannot be read or is not an SMBIOS entry point),
//   "GetSystemFirmwareTable size query returned 0" (an empty table),
//   "GetSystemFirmwareTable read failed: %w" (the table cannot be read),
//   "GetSystemFirmwareTable buffer too small: need %d bytes, have %d" (the
//     table grew between the two calls; Windows only).
//
// Thread-safety: reentrant. Blocks only on the file system or the system call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::os {

inline constexpr std::string_view kDefaultDMIDir = "/sys/firmware/dmi/tables";
inline constexpr std::size_t kMaxSMBIOSTable = 4 * 1024 * 1024;

Result<std::string> ReadRawSMBIOS();

}  // namespace vostrel::os
