// UTF-8 decoding and repair, shared by the text forms and the JSON encoder.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vostrel {

inline constexpr char32_t kRuneError = 0xFFFD;

// The first rune of `s` and its length in bytes. An invalid or truncated
// sequence, an overlong form or a surrogate decodes as (kRuneError, 1); an
// empty input as (kRuneError, 0).
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s);

// Appends the UTF-8 form of `r`.
void AppendRune(std::string& out, char32_t r);

// Whether `s` is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// `s` with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace vostrel
