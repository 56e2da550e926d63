#include "base/strings.h"

#include <gtest/gtest.h>

namespace vostrel {
namespace {

TEST(StringsTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000x\u2009\u0085", "x"},
      {"\xff x \xfe", "\xff x \xfe"},      // invalid bytes are not blanks
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace vostrel
