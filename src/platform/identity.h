// Machine identity: the pieces behind WindowsPlatform::GetBiosUUID and
// GetUUID (whose sources and caching live in identity.cpp). UUID texts are 36
// characters, lower-case hexadecimal grouped 8-4-4-4-12.
//
// The SMBIOS decoders read untrusted firmware bytes: every read is bounded by
// the table given, and a malformed table ends the search as "not found".
//
// Thread-safety: every function here is reentrant.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::platform {

using UUIDBytes = std::array<std::uint8_t, 16>;

// RFC 4122's URL namespace, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
inline constexpr UUIDBytes kURLNamespace = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// The trimmed, lower-cased text when it has the UUID shape (`pattern`) and is
// not the all-F UUID; none otherwise. All zeros is accepted.
std::optional<std::string> normalizeUUID(const RE2& pattern, std::string_view text);

// The version 5 (SHA-1, name-based) UUID of `name` in `ns`.
std::string uuidV5(std::string_view name, const UUIDBytes& ns);

// The machine UUID derived from the BIOS UUID and a MAC address (any case,
// ':' or '-' separated); none when either is empty after normalising.
std::optional<std::string> deriveLocalVMUUID(std::string_view biosUUID, std::string_view mac);

// The 16 UUID bytes of the first System Information structure (type 1) of
// an SMBIOS structure table; none when the table has none or ends first.
std::optional<UUIDBytes> parseSMBIOSSystemUUID(std::span<const std::uint8_t> table);

// SMBIOS 2.6 and later store the first three UUID fields little-endian;
// the result is in the usual (big-endian) order.
UUIDBytes canonicalUUIDBytesFromSMBIOS(std::uint8_t major, std::uint8_t minor,
                                       const UUIDBytes& bytes);

// The UUID text of SMBIOS UUID bytes; none for all-00 or all-FF bytes.
std::optional<std::string> formatUUIDFromSMBIOSBytes(std::uint8_t major, std::uint8_t minor,
                                                     const UUIDBytes& bytes);

// The system UUID in raw SMBIOS data (header and table, as
// os::ReadRawSMBIOS returns it). Errors: "raw SMBIOS data too short: %d",
// "raw SMBIOS table length is zero", "raw SMBIOS table length %d exceeds
// buffer size %d", "system UUID not found in SMBIOS", "SMBIOS UUID invalid",
// "SMBIOS UUID formatted to invalid UUID: %q".
Result<std::string> uuidFromRawSMBIOS(const RE2& pattern, std::string_view raw);

}  // namespace vostrel::platform
