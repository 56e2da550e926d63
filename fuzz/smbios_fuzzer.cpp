// Feeds arbitrary bytes to the SMBIOS decoding as raw firmware data (header
// and structure table). Whatever it yields must be a 36-character lower-case
// UUID text; the structure walk must never read outside the table.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/identity.h"
#include "platform/windows_platform.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const RE2 pattern(vostrel::platform::kUUIDPattern);
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto uuid = vostrel::platform::uuidFromRawSMBIOS(pattern, raw);
  if (uuid) {
    Check(uuid->size() == 36);
    for (char c : *uuid)
      Check(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  // The table walk on its own, without the header checks.
  (void)vostrel::platform::parseSMBIOSSystemUUID(std::span<const std::uint8_t>(data, size));
  return 0;
}
