// The one way operator values enter PowerShell text built by the program: as
// a single-quoted string literal. Inside such a literal PowerShell ends the
// string at any of five quote characters, the ASCII apostrophe and the
// typographic U+2018, U+2019, U+201A and U+201B, and reads a doubled one as
// the character itself; every one of them is therefore doubled. Nothing else
// is special in a single-quoted string, so the result is always one literal
// holding exactly `text`. Values are still validated before they get here.
//
// Thread-safety: reentrant.
#pragma once

#include <string>
#include <string_view>

namespace vostrel::powershell {

// "'" + text with every quote character doubled + "'".
std::string psQuote(std::string_view text);

}  // namespace vostrel::powershell
