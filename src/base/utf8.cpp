/*
 * Decodes, encodes, checks and repairs UTF-8. DecodeRune reads one rune, and ValidUTF8 and
 * ToValidUTF8 walk a string with it, treating a (kRuneError, 1) result as one bad byte. AppendRune
 * writes the replacement rune.
 */
#include "base/utf8.h"

namespace vostrel {

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t r;
  char32_t min;
  // The lead byte sets the sequence length, its payload bits and the smallest rune that length may
  // carry. An overlong C0 80 decodes to 0, falls below 0x80 and is refused.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A bad or truncated sequence always consumes exactly one byte, so callers resume at the next
  // byte.
  if (s.size() < len) return {kRuneError, 1};
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, len};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    // Each bad byte is replaced on its own: a cut-off E2 82 becomes two U+FFFD.
    if (r == kRuneError && n == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace vostrel
