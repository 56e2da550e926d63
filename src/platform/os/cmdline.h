// Windows command lines. A Windows program receives one command-line text and
// splits it itself, by the rules of CommandLineToArgvW and the C runtime:
// blanks separate arguments unless inside double quotes; 2n backslashes
// before a quote stand for n and the quote delimits; 2n+1 backslashes before
// a quote stand for n and a literal quote; other backslashes are literal. The
// program name (first word) is split more simply: quotes only group.
//
// This is pure text work, kept apart from the process backend so that it is
// tested on every system.
//
// Thread-safety: reentrant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vostrel::os {

// `arg` in a form that the rules above read back as exactly `arg`.
std::string QuoteWindowsArg(std::string_view arg);

// The program name (quoted when it holds a blank; Windows file names hold no
// double quotes) followed by every argument quoted by QuoteWindowsArg.
std::string BuildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace vostrel::os
