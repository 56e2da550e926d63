/*
 * Tests decoding of the system UUID from raw SMBIOS data, along with its normalisation and
 * derivation. Structure, Concat and Raw build the input byte by byte, and Raw prefixes the 8-byte
 * header carrying the version and the table length. uuidFromRawSMBIOS checks that header, walks
 * the structures within the stated length to the first usable type 1, and formats its UUID.
 * normalizeUUID matches text against kUUIDPattern, and the UUIDv5 tests pin uuidV5 and
 * deriveLocalVMUUID to values computed elsewhere.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/strings.h"
#include "platform/identity.h"
#include "platform/os/firmware.h"
#include "platform/windows_platform.h"
#include "support/temp_dir.h"

namespace vostrel::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every byte differs, so the expected text shows which byte order was used.
constexpr UUIDBytes kStored = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// One SMBIOS structure: a formatted area of `length` bytes (type, length,
// handle, then zeros, with `uuid` at offset 8 when given), its strings and
// the closing zero bytes.
Bytes Structure(std::uint8_t type, std::uint8_t length, const UUIDBytes* uuid = nullptr,
                const std::vector<std::string>& strings = {}) {
  Bytes s(length, 0);
  s[0] = type;
  s[1] = length;
  s[2] = 0x34;  // handle
  if (uuid != nullptr)
    std::copy_n(uuid->begin(), std::min<std::size_t>(16, length - 8), s.begin() + 8);
  for (const std::string& text : strings) {
    s.insert(s.end(), text.begin(), text.end());
    s.push_back(0);
  }
  // With no strings, the structure still ends in two zero bytes.
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Raw SMBIOS data: the 8-byte header, then the table. `length` overrides
// the table length the header states.
std::string Raw(std::uint8_t major, std::uint8_t minor, const Bytes& table,
                std::optional<std::uint32_t> length = std::nullopt) {
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(table.size()));
  std::string raw = {0, static_cast<char>(major), static_cast<char>(minor), 0};
  // The table length follows the version as four little-endian bytes.
  for (int shift = 0; shift < 32; shift += 8)
    raw.push_back(static_cast<char>((n >> shift) & 0xFF));
  raw.append(table.begin(), table.end());
  return raw;
}

// A table as firmware writes it: BIOS information with strings first.
Bytes TableWithUUID(const UUIDBytes& uuid, std::uint8_t type1Length = 27) {
  // The type 0 structure carries strings, so reaching type 1 requires skipping its string set.
  return Concat({Structure(0, 24, nullptr, {"Vendor Inc.", "1.2.3"}),
                 Structure(1, type1Length, &uuid, {"Maker", "Model"}), Structure(127, 4)});
}

class SMBIOSTest : public ::testing::Test {
 protected:
  RE2 pattern_{kUUIDPattern};
};

TEST_F(SMBIOSTest, FirstThreeFieldsAreLittleEndianFromVersion26On) {
  struct Case {
    std::uint8_t major, minor;
    std::string want;
  };
  // Versions from 2.6 on read the first three fields little-endian, so 00112233 prints as
  // 33221100. Earlier versions, 1.9 included, keep the stored order.
  const Case cases[] = {
      {2, 5, "00112233-4455-6677-8899-aabbccddeeff"},
      {2, 6, "33221100-5544-7766-8899-aabbccddeeff"},
      {2, 8, "33221100-5544-7766-8899-aabbccddeeff"},
      {3, 0, "33221100-5544-7766-8899-aabbccddeeff"},
      {1, 9, "00112233-4455-6677-8899-aabbccddeeff"},
  };
  for (const auto& c : cases) {
    auto uuid = uuidFromRawSMBIOS(pattern_, Raw(c.major, c.minor, TableWithUUID(kStored)));
    ASSERT_TRUE(uuid.has_value()) << uuid.error().Text();
    EXPECT_EQ(*uuid, c.want) << int(c.major) << "." << int(c.minor);
  }
}

TEST_F(SMBIOSTest, MalformedOrUnusableDataIsReported) {
  UUIDBytes allFF;
  allFF.fill(0xFF);
  const UUIDBytes allZero{};
  const Bytes type1 = Structure(1, 27, &kStored);
  struct Case {
    std::string name;
    std::string raw;
    std::string want;
  };
  // The message for a length past the data counts the header: 40 table bytes plus 8 make 48.
  // All-FF and all-zero UUIDs fail as invalid here, though normalizeUUID accepts the all-zero
  // text. A structure whose formatted length runs past the table, or whose strings never end,
  // stops the walk.
  const Case cases[] = {
      {"short data", std::string(5, '\0'), "raw SMBIOS data too short: 5"},
      {"zero length", Raw(3, 0, TableWithUUID(kStored), 0), "raw SMBIOS table length is zero"},
      {"length past the data", Raw(3, 0, Bytes(40, 0), 100),
       "raw SMBIOS table length 100 exceeds buffer size 48"},
      {"all FF", Raw(3, 0, TableWithUUID(allFF)), "SMBIOS UUID invalid"},
      {"all zero", Raw(3, 0, TableWithUUID(allZero)), "SMBIOS UUID invalid"},
      {"no type 1", Raw(3, 0, Concat({Structure(0, 24), Structure(127, 4)})),
       "system UUID not found in SMBIOS"},
      {"end marker first", Raw(3, 0, Concat({Structure(127, 4), type1})),
       "system UUID not found in SMBIOS"},
      {"formatted length below 4", Raw(3, 0, Concat({Structure(0, 3), type1})),
       "system UUID not found in SMBIOS"},
      {"formatted area past the table", Raw(3, 0, Bytes{1, 27, 0, 0, 0, 0, 0, 0, 0, 0}),
       "system UUID not found in SMBIOS"},
      {"strings never end", Raw(3, 0, Bytes{0, 4, 0, 0, 'a', 0, 'b', 0}),
       "system UUID not found in SMBIOS"},
      // The stated length, not the bytes that follow, bounds the search.
      {"type 1 beyond the stated length",
       Raw(3, 0, Concat({Structure(0, 24), type1}), static_cast<std::uint32_t>(26)),
       "system UUID not found in SMBIOS"},
  };
  // In the last case the first structure is 24 formatted bytes plus two closing zeros, so a stated
  // length of 26 ends the table just before type 1.
  for (const auto& c : cases) {
    auto uuid = uuidFromRawSMBIOS(pattern_, c.raw);
    ASSERT_FALSE(uuid.has_value()) << c.name << ": " << *uuid;
    EXPECT_EQ(uuid.error().Text(), c.want) << c.name;
  }
}

TEST_F(SMBIOSTest, ShortSystemInformationIsSkipped) {
  UUIDBytes other = kStored;
  other[0] = 0x99;
  const Bytes table = Concat(
      {Structure(1, 23, &other, {"too short"}), Structure(1, 24, &kStored), Structure(127, 4)});
  // This function takes the table alone, without the 8-byte header.
  auto found = parseSMBIOSSystemUUID(table);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, kStored);
}

TEST_F(SMBIOSTest, NormalisationAcceptsOnlyTheUUIDShape) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Only the dashed 8-4-4-4-12 hex form is accepted, trimmed and lowercased. The all-F value is
  // refused in either case, while all zeros pass.
  const Case cases[] = {
      {" 4C4C4544-0042-3510-8056-B4C04F4E4B32\r\n", "4c4c4544-0042-3510-8056-b4c04f4e4b32"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", std::nullopt},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", std::nullopt},
      {"  ", std::nullopt},
      {"4c4c45440042351080 56b4c04f4e4b32", std::nullopt},
      {"{4c4c4544-0042-3510-8056-b4c04f4e4b32}", std::nullopt},
      {"4c4c4544-0042-3510-8056-b4c04f4e4b3g", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalizeUUID(pattern_, c.in), c.want) << c.in;
}

TEST(UUIDv5Test, MatchesThePublishedVector) {
  // RFC 9562, appendix A.4: the DNS name www.example.com.
  const UUIDBytes dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(uuidV5("www.example.com", dns), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

TEST(UUIDv5Test, MachineUUIDIgnoresHowTheMACIsWritten) {
  // Computed apart from this program: uuid5(NAMESPACE_URL,
  // "vostrel-local-vm-uuid|4c4c4544-0042-3510-8056-b4c04f4e4b32|00155d0a0b0c").
  const std::string want = "dbaec355-7719-5dfb-9dea-edb370c5f30e";
  // The MAC's case, its separators and surrounding spaces do not change the result; both calls
  // match the value for 00155d0a0b0c.
  EXPECT_EQ(deriveLocalVMUUID("4c4c4544-0042-3510-8056-b4c04f4e4b32", "00:15:5D:0A:0B:0C"), want);
  EXPECT_EQ(deriveLocalVMUUID(" 4C4C4544-0042-3510-8056-B4C04F4E4B32 ", "00-15-5d-0a-0b-0c"), want);
  // An empty BIOS UUID, or a MAC with nothing but separators, gives no result.
  EXPECT_EQ(deriveLocalVMUUID("", "00-15-5d-0a-0b-0c"), std::nullopt);
  EXPECT_EQ(deriveLocalVMUUID("4c4c4544-0042-3510-8056-b4c04f4e4b32", " :-: "), std::nullopt);
}

// The kernel formats product_uuid itself, so it is an independent reading
// of the same firmware bytes.
TEST_F(SMBIOSTest, ThisMachinesTableDecodes) {
  // With VOSTREL_DMI_DIR unset, ReadRawSMBIOS reads from its default location.
  testing::ScopedEnv dir("VOSTREL_DMI_DIR", nullptr);
  auto raw = os::ReadRawSMBIOS();
  if (!raw) GTEST_SKIP() << "this machine's SMBIOS table is not readable: " << raw.error().Text();
  auto uuid = uuidFromRawSMBIOS(pattern_, *raw);
  if (!uuid && uuid.error().Text() == "SMBIOS UUID invalid") {
    GTEST_SKIP() << "this machine's firmware sets no UUID";
  }
  ASSERT_TRUE(uuid.has_value()) << uuid.error().Text();
  std::ifstream product("/sys/class/dmi/id/product_uuid");
  std::stringstream kernel;
  kernel << product.rdbuf();
  // If the kernel file cannot be read, the check falls back to the UUID's shape.
  if (product) {
    EXPECT_EQ(*uuid, normalizeUUID(pattern_, kernel.str()));
  } else {
    EXPECT_TRUE(normalizeUUID(pattern_, *uuid).has_value()) << *uuid;
  }
}

}  // namespace
}  // namespace vostrel::platform
