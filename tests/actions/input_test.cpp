/*
 * Checks that the input readers treat a key of the wrong JSON type like a missing key: empty
 * string, the default or false, no number, null object, and lists without their non-string items.
 */
#include "actions/input.h"

#include <gtest/gtest.h>

namespace vostrel::actions {
namespace {

TEST(InputTest, WrongTypesCountAsAbsent) {
  Json config = Json::parse(R"({"s":"text","n":5,"b":true,"o":{"k":1},"l":["a",1,"b"],"z":null})");
  EXPECT_EQ(GetString(config, "s"), "text");
  EXPECT_EQ(GetString(config, "n"), "");
  EXPECT_EQ(GetString(config, "missing"), "");
  EXPECT_TRUE(GetBool(config, "b"));
  // "s" holds a string, not a bool, so the passed default true comes back.
  EXPECT_TRUE(GetBool(config, "s", true));
  EXPECT_FALSE(GetBool(config, "z"));
  EXPECT_EQ(GetNumber(config, "n"), 5.0);
  EXPECT_FALSE(GetNumber(config, "s").has_value());
  ASSERT_NE(GetObject(config, "o"), nullptr);
  EXPECT_EQ(GetObject(config, "l"), nullptr);
  EXPECT_EQ(GetStringList(config, "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(GetStringList(config, "s").empty());
  EXPECT_EQ(GetString(Json::array(), "s"), "");
}

}  // namespace
}  // namespace vostrel::actions
