// Small text helpers with the conventional Unicode meaning of white space.
//
// Thread-safety: every function is reentrant.
#pragma once

#include <string_view>

namespace vostrel {

// Whether the rune is white space: '\t', '\n', '\v', '\f', '\r', ' ', U+0085,
// U+00A0 and the Unicode space separators (U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// `s` without its leading and trailing white space. Bytes that are not valid
// UTF-8 are never trimmed.
std::string_view TrimSpace(std::string_view s);

}  // namespace vostrel
