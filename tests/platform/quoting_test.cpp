/*
 * Tests the two quoting helpers by parsing their output back. psQuote is checked against a local
 * reader of PowerShell single-quoted literals. BuildWindowsCommandLine and QuoteWindowsArg are
 * checked against a local splitter that follows the C runtime's argument rules. A case passes when
 * the reader recovers the exact input and consumes the whole quoted string.
 */
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "platform/os/cmdline.h"
#include "platform/ps_quote.h"

namespace vostrel {
namespace {

// The ASCII apostrophe and U+2018 through U+201B all count as quote characters.
bool IsPSQuote(char32_t r) {
  return r == '\'' || (r >= 0x2018 && r <= 0x201B);
}

// Reads a PowerShell single-quoted literal as PowerShell does: any quote
// character ends it unless another quote character follows, which stands for
// one. Returns the value and how many bytes the literal took.
std::pair<std::string, std::size_t> ReadPSLiteral(std::string_view s) {
  std::string value;
  std::size_t i = 1;  // past the opening quote
  while (i < s.size()) {
    // DecodeRune yields the character and its length in bytes, so multi-byte quotes advance i by
    // their full width.
    auto [r, n] = DecodeRune(s.substr(i));
    if (IsPSQuote(r)) {
      auto [next, m] = DecodeRune(s.substr(i + n));
      // A lone quote closes the literal. The returned length counts the closing quote, so a
      // complete literal gives the whole string's size.
      if (!IsPSQuote(next)) return {value, i + n};
      value += s.substr(i + n, m);
      i += n + m;
      continue;
    }
    value += s.substr(i, n);
    i += n;
  }
  // npos marks an unterminated literal, which fails the used == size check.
  return {value, std::string_view::npos};  // never closed
}

TEST(PSQuoteTest, AsciiTextGetsItsQuotesDoubled) {
  EXPECT_EQ(powershell::psQuote(""), "''");
  EXPECT_EQ(powershell::psQuote("C:\\Temp\\x y"), "'C:\\Temp\\x y'");
  EXPECT_EQ(powershell::psQuote("it's"), "'it''s'");
  EXPECT_EQ(powershell::psQuote("'; Remove-Item C:\\ -Recurse; '"),
            "'''; Remove-Item C:\\ -Recurse; '''");
}

// used equal to quoted.size() shows that no input text ended up after the literal's closing quote.
TEST(PSQuoteTest, EveryQuoteCharacterStaysInsideTheLiteral) {
  const std::string inputs[] = {
      "\u2018",
      "\u2019",
      "\u201a",
      "\u201b",
      "a\u2019; Stop-Computer; \u2018b",  // typographic quotes alone would end the string
      "'\u2018'\u201b",
      "trailing quote '",
      "$(whoami) `n \"x\"",
      "\xe2\x80",  // a cut-off sequence is left as it is
  };
  for (const auto& in : inputs) {
    std::string quoted = powershell::psQuote(in);
    auto [value, used] = ReadPSLiteral(quoted);
    EXPECT_EQ(used, quoted.size()) << quoted;
    EXPECT_EQ(value, in) << quoted;
  }
  EXPECT_EQ(powershell::psQuote("\u2019"), "'\u2019\u2019'");
}

// Splits the arguments after the program name by the C runtime's rules.
std::vector<std::string> SplitWindowsArgs(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    if (i >= line.size()) return args;
    std::string arg;
    bool quoted = false;
    // Inside quotes, spaces and tabs belong to the argument. Outside quotes, they end it.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // 2n backslashes before a quote give n backslashes and toggle quoting. 2n+1 give n
        // backslashes and a literal quote. For example, a\\\"b gives a\"b.
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        // Backslashes that are not followed by a quote are kept as they are. The next character is
        // re-checked, since the run may have ended at a separator or at the end.
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    // Even an argument that was only "" is pushed, so empty arguments survive.
    args.push_back(arg);
  }
}

TEST(WindowsCommandLineTest, SplitterFollowsTheDocumentedExamples) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitWindowsArgs(R"("a b c" d e)"), (V{"a b c", "d", "e"}));
  EXPECT_EQ(SplitWindowsArgs(R"("ab\"c" "\\" d)"), (V{"ab\"c", "\\", "d"}));
  // Quote toggling joins pieces: d"e f"g becomes the single argument "de fg".
  EXPECT_EQ(SplitWindowsArgs(R"(a\\\b d"e f"g h)"), (V{"a\\\\\\b", "de fg", "h"}));
  EXPECT_EQ(SplitWindowsArgs(R"(a\\\"b c d)"), (V{"a\\\"b", "c", "d"}));
  EXPECT_EQ(SplitWindowsArgs(R"(a\\\\"b c" d e)"), (V{"a\\\\b c", "d", "e"}));
}

// Covers empty arguments, trailing backslashes and embedded quotes, all of which have to split
// back into the same list.
TEST(WindowsCommandLineTest, ArgumentsSurviveTheTrip) {
  const std::vector<std::string> args = {"",
                                         "plain",
                                         "two words",
                                         "tab\there",
                                         "quote\"inside",
                                         "\"",
                                         "\\",
                                         "trailing\\",
                                         "C:\\Program Files\\Vostrel\\",
                                         "\\\\server\\share\\",
                                         "back\\\"slash quote",
                                         "\\\\\"",
                                         "-Command",
                                         "'single'"};
  std::string line = os::BuildWindowsCommandLine("C:\\Program Files\\x.exe", args);
  ASSERT_TRUE(line.starts_with("\"C:\\Program Files\\x.exe\" "));
  // The splitter is fed the text after the first `" `, which is just past the quoted program path.
  EXPECT_EQ(SplitWindowsArgs(line.substr(line.find("\" ") + 2)), args);
  EXPECT_EQ(os::QuoteWindowsArg("plain"), "plain");
  // The trailing backslash is doubled before the closing quote so it does not escape that quote.
  EXPECT_EQ(os::QuoteWindowsArg("a b\\"), "\"a b\\\\\"");
}

}  // namespace
}  // namespace vostrel
