// Text helpers with the conventional meanings of the program's peers: white
// space is Unicode white space (ASCII blanks, U+0085, U+00A0 and the
// White_Space characters above Latin-1).
//
// Thread-safety: reentrant.
#pragma once

#include <string_view>

namespace vostrel {

bool IsSpace(char32_t r);

// `s` without leading and trailing white space. Bytes that are not valid
// UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace vostrel
