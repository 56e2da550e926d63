/*
 * Wraps text in single quotes for PowerShell, doubling the apostrophe and each three-byte UTF-8
 * typographic quote so that the literal holds the text unchanged.
 */
#include "platform/ps_quote.h"

namespace vostrel::powershell {
namespace {

// UTF-8 forms of the typographic quotes: E2 80 98..9B.
bool IsTypographicQuote(std::string_view s, std::size_t i) {
  // All three bytes must lie inside the text; a sequence cut off at the end is copied byte by
  // byte.
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
         static_cast<unsigned char>(s[i + 2]) <= 0x9B;
}

}  // namespace

std::string psQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (IsTypographicQuote(text, i)) {
      std::string_view quote = text.substr(i, 3);
      out += quote;
      out += quote;
      // Skips the two bytes already copied with the quote; for example, it’s becomes 'it’’s'.
      i += 2;
    } else {
      out += text[i];
    }
  }
  out += '\'';
  return out;
}

}  // namespace vostrel::powershell
