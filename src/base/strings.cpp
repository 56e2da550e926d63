#include "base/strings.h"

#include "base/utf8.h"

namespace vostrel {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, size] = DecodeRune(s.substr(i));
    bool valid = !(r == kRuneError && size == 1);
    if (!(valid && IsSpace(r))) {
      if (start == s.size()) start = i;
      end = i + size;
    }
    i += size;
  }
  if (start == s.size()) return {};
  return s.substr(start, end - start);
}

}  // namespace vostrel
