/*
 * Checks the text helpers: duration and RFC 3339 formatting, RFC 3339 parsing with its range
 * limits, quoting, list and signal names, and the type names and printed forms of nlohmann::json
 * values.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <csignal>

#include "support/temp_dir.h"

namespace vostrel {
namespace {

using namespace std::chrono;

TEST(TextTest, Durations) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {30s, "30s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {2s, "2s"},
      {1ns, "1ns"},
      {12500ns, "12.5\xc2\xb5s"},
      {90min + 1s, "1h30m1s"},
      {-2s, "-2s"},
      {100h, "100h0m0s"},
      {1001ms, "1.001s"},
  };
  // Once a duration reaches a minute, every smaller unit is printed, even as zero (5m0s). Below a
  // second, one unit with a trimmed fraction is used, so 1500ms becomes 1.5s and 12500ns becomes
  // 12.5 microseconds.
  for (const auto& c : cases)
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(TextTest, Quote) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("line\nfeed\ttab\x01"), R"("line\nfeed\ttab\x01")");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("bad\xff"), R"("bad\xff")");
  EXPECT_EQ(Quote("\xe2\x80\xa8"), R"("\u2028")");
  EXPECT_EQ(Quote(""), "\"\"");
}

TEST(TextTest, ListAndSignals) {
  EXPECT_EQ(List({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(List({}), "[]");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

TEST(TextTest, RFC3339InUTCAndLocalZones) {
  SysTime t = sys_days{2026y / December / 14} + 10h + 48min + 18s + 120ms;
  EXPECT_EQ(FormatRFC3339(t, Zone::kUTC), "2026-12-14T10:48:18Z");
  // The nanosecond form trims trailing zeros, so 120ms shows as .12 and a single nanosecond keeps
  // all nine digits.
  EXPECT_EQ(FormatRFC3339Nano(t, Zone::kUTC), "2026-12-14T10:48:18.12Z");
  EXPECT_EQ(FormatRFC3339Nano(sys_days{2026y / December / 14} + 1ns, Zone::kUTC),
            "2026-12-14T00:00:00.000000001Z");
  EXPECT_EQ(FormatRFC3339NanoOrZero(std::nullopt, Zone::kUTC), "0001-01-01T00:00:00Z");

  testing::ScopedEnv tz("TZ", "CET-1");
  // tzset makes the C library reread TZ; without it, local time would keep the zone it read
  // earlier.
  tzset();
  // POSIX TZ offsets are inverted, so CET-1 is one hour ahead of UTC and 10:48 becomes
  // 11:48+01:00.
  EXPECT_EQ(FormatRFC3339(t, Zone::kLocal), "2026-12-14T11:48:18+01:00");
  testing::ScopedEnv tz2("TZ", "<-0330>3:30");
  tzset();
  // Here the zone is 3:30 behind UTC, so 10:48 becomes 07:18.
  EXPECT_EQ(FormatRFC3339(t, Zone::kLocal), "2026-12-14T07:18:18-03:30");
}

TEST(TextTest, ParseRFC3339) {
  auto t = ParseRFC3339("2026-12-14T11:48:18.5+01:00");
  // The outer optional reports whether parsing worked, and the inner one is empty for the zero
  // time.
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(FormatRFC3339Nano(**t, Zone::kUTC), "2026-12-14T10:48:18.5Z");
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(zero->has_value());
  EXPECT_FALSE(ParseRFC3339("2026-12-14 11:48:18Z").has_value());
  EXPECT_FALSE(ParseRFC3339("2026-12-14T11:48:18").has_value());
  // Outside the range of SysTime: refused instead of overflowing.
  EXPECT_FALSE(ParseRFC3339("1013-03-04T05:06:07Z").has_value());
  EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z").has_value());
  auto late = ParseRFC3339("2262-01-01T00:00:00.5Z");
  ASSERT_TRUE(late && *late);
  EXPECT_EQ(FormatRFC3339Nano(**late, Zone::kUTC), "2262-01-01T00:00:00.5Z");
}

TEST(TextTest, TypeNamesAndValues) {
  using nlohmann::json;
  EXPECT_EQ(TypeName(json("x")), "string");
  // Integers report float64, just as fractions do.
  EXPECT_EQ(TypeName(json(1)), "float64");
  EXPECT_EQ(TypeName(json(0.5)), "float64");
  EXPECT_EQ(TypeName(json::object()), "map[string]interface {}");
  EXPECT_EQ(TypeName(json::array()), "[]interface {}");
  EXPECT_EQ(TypeName(json(nullptr)), "<nil>");
  EXPECT_EQ(TypeName(json(true)), "bool");

  EXPECT_EQ(FormatValue(json(0.5)), "0.5");
  EXPECT_EQ(FormatValue(json(5000.0)), "5000");
  // The exponent form starts at 1e6 and below 0.0001, with a two-digit exponent.
  EXPECT_EQ(FormatValue(json(1000000.0)), "1e+06");
  EXPECT_EQ(FormatValue(json(0.0001)), "0.0001");
  EXPECT_EQ(FormatValue(json(0.00001)), "1e-05");
  EXPECT_EQ(FormatValue(json(-2.5)), "-2.5");
  EXPECT_EQ(FormatValue(json("text")), "text");
  EXPECT_EQ(FormatValue(json::parse(R"({"b":[1,"x"],"a":true})")), "map[a:true b:[1 x]]");
  EXPECT_EQ(FormatValue(json(nullptr)), "<nil>");
}

}  // namespace
}  // namespace vostrel
