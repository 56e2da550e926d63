/*
 * Finds the machine's firmware (BIOS) UUID and a per-machine UUID derived from it for
 * WindowsPlatform. GetBiosUUID tries four sources in turn: the raw SMBIOS table, a WMI query, a
 * PowerShell script and the wmic command. It keeps the first value that normalizeUUID accepts
 * against uuidPattern. GetUUID hashes that UUID together with the default-route adapter's MAC into
 * a version 5 UUID, and falls back to the BIOS UUID when no MAC is usable. Both results are cached
 * in the object once found, so later calls run nothing.
 */
#include "platform/identity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "base/text.h"
#include "log/logger.h"
#include "platform/os/firmware.h"
#include "platform/os/wmi.h"
#include "platform/powershell.h"
#include "platform/windows_platform.h"

namespace vostrel::platform {
namespace {

// It is compared after lower-casing, so upper-case all-F input is rejected too.
constexpr std::string_view kAllF = "ffffffff-ffff-ffff-ffff-ffffffffffff";
constexpr std::string_view kSeedPrefix = "vostrel-local-vm-uuid|";

// Reads the firmware UUID through CIM where it exists, else through the
// older WMI cmdlet; prints nothing when there is no value.
constexpr std::string_view kBiosUUIDScript = R"ps($ErrorActionPreference = 'Stop'
if (Get-Command Get-CimInstance -ErrorAction SilentlyContinue) {
    $uuid = (Get-CimInstance -ClassName Win32_ComputerSystemProduct).UUID
} else {
    $uuid = (Get-WmiObject -Class Win32_ComputerSystemProduct).UUID
}
if ($uuid) { Write-Output $uuid }
)ps";

// The MAC of the adapter behind the best IPv4 default route; failing that,
// the first IP-enabled adapter configuration with a gateway. A failure of
// either step leaves the MAC unset rather than ending the script.
constexpr std::string_view kDefaultRouteMACScript = R"ps($ErrorActionPreference = 'Stop'
$mac = $null
if (Get-Command Get-NetRoute -ErrorAction SilentlyContinue) {
    try {
        $routes = Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object -Property RouteMetric, InterfaceMetric
        if (Get-Command Get-NetAdapter -ErrorAction SilentlyContinue) {
            foreach ($route in $routes) {
                try {
                    $adapter = Get-NetAdapter -InterfaceIndex $route.InterfaceIndex
                    if ($adapter.MacAddress -and $adapter.MacAddress -ne '00-00-00-00-00-00') {
                        $mac = $adapter.MacAddress
                        break
                    }
                } catch { }
            }
        }
    } catch { }
}
if (-not $mac) {
    try {
        if (Get-Command Get-CimInstance -ErrorAction SilentlyContinue) {
            $configs = Get-CimInstance -ClassName Win32_NetworkAdapterConfiguration
        } else {
            $configs = Get-WmiObject -Class Win32_NetworkAdapterConfiguration
        }
        $config = $configs | Where-Object { $_.IPEnabled -and $_.DefaultIPGateway -and $_.MACAddress } | Select-Object -First 1
        if ($config) { $mac = $config.MACAddress }
    } catch { }
}
if ($mac) { Write-Output $mac }
)ps";

// Each char is cast to unsigned char before std::tolower, because a negative char value is
// undefined behaviour there.
std::string ToLower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isAllUUIDBytes(const UUIDBytes& bytes, std::uint8_t value) {
  return std::ranges::all_of(bytes, [value](std::uint8_t b) { return b == value; });
}

// Each byte becomes two lower-case hex digits, with a dash before bytes 4, 6, 8 and 10. So 16
// bytes give 32 digits plus 4 dashes, the 36-character 8-4-4-4-12 form.
std::string uuidBytesToString(const UUIDBytes& b) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// Each line of `output` in turn; the first that normalises wins.
std::optional<std::string> firstValidLine(const RE2& pattern, std::string_view output) {
  // A last line without a newline makes find return npos; substr then takes the rest and
  // remove_prefix empties the view, which ends the loop.
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    if (auto uuid = normalizeUUID(pattern, output.substr(0, end))) return uuid;
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
  }
  return std::nullopt;
}

Result<std::string> getUUIDViaFirmwareTable(const RE2& pattern) {
  auto raw = os::ReadRawSMBIOS();
  // A read failure is passed on unwrapped; decoding errors come from uuidFromRawSMBIOS.
  if (!raw) return Fail(raw.error());
  return uuidFromRawSMBIOS(pattern, *raw);
}

Result<std::string> getUUIDViaWMI(const RE2& pattern) {
  auto rows = os::QueryWMIColumn("SELECT UUID FROM Win32_ComputerSystemProduct", "UUID");
  if (!rows) return Fail(Error::Wrap("failed to get UUID via WMI query", rows.error()));
  // An empty result gets its own error, apart from rows that all fail the pattern.
  if (rows->empty()) return Fail("WMI query returned no UUID");
  for (const std::string& row : *rows) {
    if (auto uuid = normalizeUUID(pattern, row)) return *uuid;
  }
  return Fail("WMI UUID output invalid");
}

Result<std::string> getUUIDViaPowerShell(const RE2& pattern) {
  CommandStdout run = powershell::Run(std::string(kBiosUUIDScript));
  if (run.Err) return Fail(Error::Wrap("failed to get UUID via PowerShell", *run.Err));
  if (auto uuid = firstValidLine(pattern, run.Stdout)) return *uuid;
  return Fail("PowerShell UUID output invalid");
}

Result<std::string> getUUIDViaWMIC(CommandExecutor& exec, const RE2& pattern, const Context& ctx) {
  CommandStdout run =
      exec.ExecuteCommand(ctx, "wmic", {"csproduct", "get", "uuid", "/format:value"});
  if (run.Err) return Fail(Error::Wrap("failed to get UUID from WMIC", *run.Err));
  std::string_view output = run.Stdout;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    // Only lines beginning exactly with "UUID=" count, so a line with leading blanks is skipped.
    // The five key characters are cut off and the rest goes to normalizeUUID.
    if (!line.starts_with("UUID=")) continue;
    if (auto uuid = normalizeUUID(pattern, line.substr(5))) return *uuid;
  }
  return Fail("WMIC UUID output invalid");
}

Result<std::string> getDefaultRouteInterfaceMAC(WindowsPlatformExtended& platform) {
  CommandStdout run = platform.ExecutePowerShell(std::string(kDefaultRouteMACScript));
  if (run.Err) return Fail(*run.Err);
  std::string_view output = run.Stdout;
  // The first non-blank trimmed line is taken as the MAC without checking its form.
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = TrimSpace(output.substr(0, end));
    if (!line.empty()) return std::string(line);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
  }
  return Fail("default-route interface MAC not found");
}

std::string normalizeSeedMAC(std::string_view mac) {
  std::string out = ToLower(TrimSpace(mac));
  // Example: " AA:BB-cc:dd:ee:FF " becomes "aabbccddeeff"; a value holding only separators becomes
  // empty.
  std::erase_if(out, [](char c) { return c == ':' || c == '-'; });
  return out;
}

}  // namespace

std::optional<std::string> normalizeUUID(const RE2& pattern, std::string_view text) {
  std::string uuid = ToLower(TrimSpace(text));
  // Empty text is rejected before the pattern runs. The pattern must match the whole lower-cased
  // text, not a part of it.
  if (uuid.empty() || uuid == kAllF || !RE2::FullMatch(uuid, pattern)) return std::nullopt;
  return uuid;
}

std::string uuidV5(std::string_view name, const UUIDBytes& ns) {
  // The hash input is the 16 namespace bytes followed by the name's bytes, in that order.
  std::string input(ns.begin(), ns.end());
  input += name;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-1 cannot fail on a memory buffer short of running out of memory.
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  UUIDBytes out;
  // SHA-1 yields 20 bytes; only the first 16 are kept.
  std::copy_n(digest, out.size(), out.begin());
  // Byte 6's high nibble becomes 5, the version, and byte 8's top two bits become 10, the variant.
  // For example, 0x3c turns into 0x5c and 0xfe into 0xbe.
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x50);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
  return uuidBytesToString(out);
}

std::optional<std::string> deriveLocalVMUUID(std::string_view biosUUID, std::string_view mac) {
  const std::string seedUUID = ToLower(TrimSpace(biosUUID));
  const std::string seedMAC = normalizeSeedMAC(mac);
  // The BIOS text is only trimmed and lower-cased here, not pattern-checked.
  if (seedUUID.empty() || seedMAC.empty()) return std::nullopt;
  // The same BIOS UUID and normalised MAC always give the same result.
  return uuidV5(fmt::format("{}{}|{}", kSeedPrefix, seedUUID, seedMAC), kURLNamespace);
}

std::optional<UUIDBytes> parseSMBIOSSystemUUID(std::span<const std::uint8_t> table) {
  std::size_t offset = 0;
  // Each structure needs a 4-byte header. offset only moves to just past a found double zero, so
  // it never exceeds the size and the subtraction cannot wrap.
  while (table.size() - offset >= 4) {
    const std::uint8_t type = table[offset];
    const std::size_t length = table[offset + 1];
    // A length shorter than the header or running past the table means a malformed table. Type 127
    // is the SMBIOS end-of-table marker. Either way the search ends as not found.
    if (length < 4 || length > table.size() - offset || type == 127) return std::nullopt;
    // The UUID sits at offset 8 and runs to 8 + 16 = 24. A shorter type 1 is skipped like any
    // other type, and the bound keeps the copy inside the table.
    if (type == 1 && length >= 24) {
      UUIDBytes uuid;
      std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(offset + 8), uuid.size(),
                  uuid.begin());
      return uuid;
    }
    // The string set ends with two zero bytes; the next structure follows.
    std::size_t at = offset + length;
    // Example: a structure of length 0x10 with no strings has zero bytes at offset+16 and
    // offset+17, so the next structure starts at offset+18.
    while (at + 1 < table.size() && (table[at] != 0 || table[at + 1] != 0))
      ++at;
    // No double zero before the end means the table was cut short.
    if (at + 1 >= table.size()) return std::nullopt;
    offset = at + 2;
  }
  return std::nullopt;
}

UUIDBytes canonicalUUIDBytesFromSMBIOS(std::uint8_t major, std::uint8_t minor,
                                       const UUIDBytes& bytes) {
  UUIDBytes out = bytes;
  if (major > 2 || (major == 2 && minor >= 6)) {
    // Example at version 2.6: stored 33 22 11 00 55 44 77 66 becomes 00 11 22 33 44 55 66 77, and
    // bytes 8 to 15 stay unchanged.
    std::reverse(out.begin(), out.begin() + 4);
    std::swap(out[4], out[5]);
    std::swap(out[6], out[7]);
  }
  return out;
}

std::optional<std::string> formatUUIDFromSMBIOSBytes(std::uint8_t major, std::uint8_t minor,
                                                     const UUIDBytes& bytes) {
  // The check runs on the stored bytes; reordering would not change these two patterns anyway.
  if (isAllUUIDBytes(bytes, 0x00) || isAllUUIDBytes(bytes, 0xFF)) return std::nullopt;
  return uuidBytesToString(canonicalUUIDBytesFromSMBIOS(major, minor, bytes));
}

Result<std::string> uuidFromRawSMBIOS(const RE2& pattern, std::string_view raw) {
  // The 8-byte header carries the major version at byte 1, the minor at byte 2 and the table
  // length at bytes 4 to 7. Checking the size first keeps raw.size() - 8 from wrapping.
  if (raw.size() < 8) return Fail(Errorf("raw SMBIOS data too short: {}", raw.size()));
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(raw[at]); };
  const std::uint8_t major = byte(1);
  const std::uint8_t minor = byte(2);
  // Little-endian: the bytes 10 0f 00 00 give 0x0f10, that is 3856.
  const std::uint32_t length =
      static_cast<std::uint32_t>(byte(4)) | static_cast<std::uint32_t>(byte(5)) << 8 |
      static_cast<std::uint32_t>(byte(6)) << 16 | static_cast<std::uint32_t>(byte(7)) << 24;
  if (length == 0) return Fail("raw SMBIOS table length is zero");
  if (length > raw.size() - 8) {
    return Fail(Errorf("raw SMBIOS table length {} exceeds buffer size {}", length, raw.size()));
  }
  const auto* table = reinterpret_cast<const std::uint8_t*>(raw.data() + 8);
  // Only the declared length is parsed; any bytes after it are ignored.
  auto bytes = parseSMBIOSSystemUUID({table, length});
  if (!bytes) return Fail("system UUID not found in SMBIOS");
  auto text = formatUUIDFromSMBIOSBytes(major, minor, *bytes);
  if (!text) return Fail("SMBIOS UUID invalid");
  auto uuid = normalizeUUID(pattern, *text);
  if (!uuid) return Fail(Errorf("SMBIOS UUID formatted to invalid UUID: {}", Quote(*text)));
  return *uuid;
}

Result<std::string> WindowsPlatform::GetBiosUUID(const Context& ctx) {
  // An empty cache means no UUID has been found yet. Failures are not cached, so each failing call
  // tries every source again.
  if (!biosUUID.empty()) return biosUUID;
  // Only the last source runs under the caller's context; the earlier ones
  // are bounded by themselves (PowerShell by the runner's own limit).
  Result<std::string> uuid = getUUIDViaFirmwareTable(uuidPattern);
  if (!uuid) uuid = getUUIDViaWMI(uuidPattern);
  if (!uuid) uuid = getUUIDViaPowerShell(uuidPattern);
  if (!uuid) uuid = getUUIDViaWMIC(*this, uuidPattern, ctx);
  // Only the last source's error, from wmic, is wrapped; earlier errors are overwritten.
  if (!uuid) return Fail(Error::Wrap("unable to determine BIOS UUID", uuid.error()));
  biosUUID = *uuid;
  return biosUUID;
}

Result<std::string> WindowsPlatform::GetUUID(const Context& ctx) {
  if (!vmUUID.empty()) return vmUUID;
  Result<std::string> bios = GetBiosUUID(ctx);
  // A BIOS failure is returned as it is, and vmUUID stays empty.
  if (!bios) return bios;
  Result<std::string> mac = getDefaultRouteInterfaceMAC(*this);
  if (!mac) {
    logger::LogWarnf(
        "Failed to determine default-route interface MAC: {} (falling back to BIOS UUID)",
        mac.error().Text());
    // Caching the BIOS UUID here means later calls never retry reading the MAC.
    vmUUID = *bios;
    return vmUUID;
  }
  if (auto derived = deriveLocalVMUUID(*bios, *mac)) {
    vmUUID = *derived;
    logger::LogInfof("Local VM UUID derived from BIOS+MAC: {}", vmUUID);
    return vmUUID;
  }
  // Reached when the MAC normalises to empty; the BIOS UUID is cached in its place.
  vmUUID = *bios;
  return vmUUID;
}

}  // namespace vostrel::platform
