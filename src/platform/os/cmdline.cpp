#include "platform/os/cmdline.h"

namespace vostrel::os {

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; before
    // anything else they stand as they are.
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: trailing backslashes must not escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string BuildWindowsCommandLine(std::string_view program,
                                    const std::vector<std::string>& args) {
  std::string line;
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line = "\"" + std::string(program) + "\"";
  } else {
    line = program;
  }
  for (const auto& arg : args) {
    line += ' ';
    line += QuoteWindowsArg(arg);
  }
  return line;
}

}  // namespace vostrel::os
