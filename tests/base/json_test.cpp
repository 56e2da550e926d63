/*
 * Checks JSON encoding and parsing: key order of Json versus OrderedJson, string escaping under
 * the default and log options, number formatting, indented layout, and ParseJSON reporting
 * failures as error values.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace vostrel {
namespace {

TEST(JsonTest, MapsAreSortedAndRecordsKeepTheirOrder) {
  // The nested object is sorted too, so "mid" encodes with "a" before "b".
  Json map = {{"zeta", 1}, {"alpha", 2}, {"mid", {{"b", 1}, {"a", 2}}}};
  EXPECT_EQ(EncodeJSON(map), R"({"alpha":2,"mid":{"a":2,"b":1},"zeta":1})");
  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = 2;
  EXPECT_EQ(EncodeJSON(record), R"({"zeta":1,"alpha":2})");
}

TEST(JsonTest, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
    const char* wantLog;
  } cases[] = {
      {"<a>&b", R"("\u003ca\u003e\u0026b")", R"("<a>&b")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")", R"("bad\ufffd\ufffd!")"},
      {"q\"b\\\n\r\t\b\f\x01", R"("q\"b\\\n\r\t\b\f\u0001")", R"("q\"b\\\n\r\t\b\f\u0001")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJSON(Json(c.in)), c.want) << c.in;
    EXPECT_EQ(EncodeJSON(Json(c.in), JsonOptions::ForLog()), c.wantLog) << c.in;
  }
}

TEST(JsonTest, Numbers) {
  struct Case {
    Json in;
    const char* want;
  } cases[] = {
      {Json(5.0), "5"},
      {Json(0.5), "0.5"},
      {Json(-3), "-3"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(0.0000001), "1e-7"},
      {Json(0.000001), "0.000001"},
      {Json(1.5e-10), "1.5e-10"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(0.1), "0.1"},
  };
  // Integral doubles print without a fraction. The exponent form appears from 1e21 upward and
  // below 0.000001, so 1e20 prints all 21 digits and 1e-7 does not.
  for (const auto& c : cases)
    EXPECT_EQ(EncodeJSON(c.in), c.want);
}

TEST(JsonTest, Indentation) {
  Json v = {{"a", {1, 2}}, {"b", Json::object()}, {"c", Json::array()}, {"d", nullptr}};
  // Empty containers stay on one line, and each level indents two spaces.
  EXPECT_EQ(EncodeJSON(v, JsonOptions::Indented()),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": null\n}");
}

TEST(JsonTest, ParseErrorsAreValues) {
  EXPECT_EQ(ParseJSON("{\"a\":").error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJSON("").error().Text(), "unexpected end of JSON input");
  // The offset counts bytes from zero, so the 'x' right after '{' is at offset 1.
  EXPECT_EQ(ParseJSON("{x}").error().Text(), "invalid character 'x' at offset 1");
  auto ok = ParseJSON(R"({"k":[1,2.5,"s"]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["k"][2], "s");
}

}  // namespace
}  // namespace vostrel
