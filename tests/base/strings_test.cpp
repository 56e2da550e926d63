#include "base/strings.h"

#include <gtest/gtest.h>

namespace vostrel {
namespace {

TEST(StringsTest, TrimSpace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b \n", "a b"},
      {"\u00a0\u3000x\u2009\u0085", "x"},
      {"\u200bx", "\u200bx"},  // zero width space is not white space
      {" \xff ", "\xff"},      // invalid bytes stay
      {"\xe3\x80 ", "\xe3\x80"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(TrimSpace(in), want) << in;
}

}  // namespace
}  // namespace vostrel
