/*
 * Tests shared helpers for diagnostic actions. They cover diagExec's timeout handling,
 * diagOutputResult's conversion of maps, records and lists into output, exit-code extraction,
 * loose integer parsing, list splitting, period parsing and reading JSON text into records.
 * CapturedLog installs a logger that writes into a string so a test can check which log lines a
 * call produced. HangingPlatform overrides command execution to block until its context ends. The
 * real-process test re-runs this binary as the helper registered with VOSTREL_TEST_HELPER.
 */
#include "actions/helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "actions/diag_records.h"
#include "base/text.h"
#include "log/logger.h"
#include "platform/windows_platform.h"
#include "support/helper_mode.h"

namespace vostrel::actions {
namespace {

using namespace std::chrono_literals;
using testing::HelperArgs;
using testing::SelfPath;

// Writes "out" and "err" to the two streams and exits with the code given as its first argument. n
// only takes write's return value.
VOSTREL_TEST_HELPER(diag_exit) {
  [[maybe_unused]] ssize_t n = write(1, "out", 3);
  n = write(2, "err", 3);
  return std::stoi(args.at(0));
}

// Installs a console-only logger whose lines the test can read.
class CapturedLog {
 public:
  CapturedLog() {
    logger::Options o;
    o.serviceName = "test";
    o.console = [this](std::string_view text) {
      // The mutex guards text_ between the logger's callback and Text().
      std::lock_guard lock(mu_);
      text_ += text;
    };
    logger::SetDefault(*logger::Logger::New(o));
  }
  // The default logger is cleared so nothing writes into this object after it is gone.
  ~CapturedLog() { logger::SetDefault(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A command that runs until its context ends and then reports what it
// wrote, as a killed process does.
class HangingPlatform : public platform::WindowsPlatform {
 public:
  platform::CommandOutput ExecuteCommandWithOutput(const Context& ctx, const std::string&,
                                                   const std::vector<std::string>&) override {
    // Blocks until the context ends, then reports partial output and a kill by signal 9.
    ctx.Wait();
    platform::CommandOutput out;
    out.Stdout = "partial";
    out.Stderr = "warn";
    out.Err = Error::Exited({.code = -1, .signal = 9});
    return out;
  }
};

// The 50ms limit is diagExec's own and fires first. The output is dropped, the error is replaced
// by a timeout message naming the command, and an INFO line is logged. The new error is no process
// exit, so extractExitCode returns the fallback.
TEST(DiagExecTest, OwnLimitIsATimeOutWithoutOutput) {
  CapturedLog log;
  HangingPlatform p;
  platform::CommandOutput r = diagExec(p, Context::Background(), 50ms, "net stat", {});
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(), R"(command "net stat" timed out after 50ms)");
  EXPECT_EQ(extractExitCode(r.Err, 1), 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_NE(log.Text().find("[INFO] [actions] Diagnostic command timed out after 50ms: net stat\n"),
            std::string::npos)
      << log.Text();
}

// The caller's 50ms context ends before diagExec's own 30s limit. The command's own result then
// passes through untouched, with its kill error and partial output, and nothing is logged.
TEST(DiagExecTest, CallerEndingFirstGivesTheCommandsOwnResultsAndNoLog) {
  CapturedLog log;
  HangingPlatform p;
  auto [action, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  platform::CommandOutput r = diagExec(p, action, 30s, "ping", {});
  // cancel only releases the timeout context after the call.
  cancel();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(), "signal: killed");
  EXPECT_EQ(r.Stdout, "partial");
  EXPECT_EQ(r.Stderr, "warn");
  EXPECT_EQ(log.Text().find("[actions]"), std::string::npos) << log.Text();
}

TEST(DiagExecTest, FinishedCommandsComeBackUnchanged) {
  auto p = platform::WindowsPlatform::New();
  platform::CommandOutput r =
      diagExec(*p, Context::Background(), 30s, SelfPath(), HelperArgs("diag_exit", {"3"}));
  EXPECT_EQ(r.Stdout, "out");
  EXPECT_EQ(r.Stderr, "err");
  EXPECT_EQ(extractExitCode(r.Err, 1), 3);
}

// Map keys come out sorted with two-space indentation. Records keep their field order and leave
// out an empty User. A list is written to Stdout, but OutputData stays an empty object.
TEST(DiagOutputResultTest, MapsRecordsAndListsBecomeIndentedJSONAndData) {
  ExecutionResult map = diagOutputResult(Json{{"b", 1}, {"a", "x"}});
  EXPECT_TRUE(map.Success);
  EXPECT_EQ(map.ExitCode, 0);
  EXPECT_EQ(map.Stdout, "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
  EXPECT_EQ(map.OutputData, (Json{{"a", "x"}, {"b", 1}}));

  diagProcess proc{.Name = "svc", .PID = 7, .CPUPct = 1.5, .MemMB = 20, .User = ""};
  ExecutionResult record = diagOutputResult(proc);
  EXPECT_EQ(record.Stdout,
            "{\n  \"name\": \"svc\",\n  \"pid\": 7,\n  \"cpu_pct\": 1.5,\n  \"mem_mb\": 20\n}");
  EXPECT_EQ(record.OutputData,
            (Json{{"name", "svc"}, {"pid", 7}, {"cpu_pct", 1.5}, {"mem_mb", 20}}));

  ExecutionResult list = diagOutputResult(std::vector<diagIISAppPool>{{"a", "Started"}});
  EXPECT_TRUE(list.Success);
  EXPECT_EQ(list.Stdout, "[\n  {\n    \"name\": \"a\",\n    \"state\": \"Started\"\n  }\n]");
  EXPECT_EQ(list.OutputData, Json::object());
}

// NaN has no JSON form. Encoding fails, the result fails with exit code 1, and Stdout stays empty.
TEST(DiagOutputResultTest, NumbersJSONCannotHoldFailTheResult) {
  diagPartition part{.Mount = "C:", .FSType = "NTFS", .PctUsed = std::nan("")};
  ExecutionResult r = diagOutputResult(part);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.ExitCode, 1);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Error->Text(), "json: unsupported value: NaN");
  EXPECT_EQ(r.Stdout, "");
}

// No error gives 0. An exit code is found through Wrapf layers, and a kill reports -1. Any other
// error gives the supplied fallback.
TEST(ExtractExitCodeTest, CodesComeFromProcessesOnly) {
  Error exited = Error::Exited({.code = 3});
  EXPECT_EQ(extractExitCode(std::nullopt, 1), 0);
  EXPECT_EQ(extractExitCode(Wrapf(Wrapf(exited, "step"), "action"), 1), 3);
  EXPECT_EQ(extractExitCode(Error::Exited({.code = -1, .signal = 9}), 1), -1);
  EXPECT_EQ(extractExitCode(Error(R"(exec: "x": executable file not found in $PATH)"), 1), 1);
  EXPECT_EQ(extractExitCode(Error("anything"), 5), 5);
}

// Numbers are cut toward zero, and values outside int64 clamp to its limits. Text is parsed
// strictly: an optional sign, digits only, with overflow as a range error. Other JSON types fail
// with "not a number" and a type name.
TEST(ToIntTest, NumbersTextsAndOtherValues) {
  struct Case {
    Json in;
    std::optional<std::int64_t> want;
    std::string error;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {12.9, 12, ""},
      {-12.9, -12, ""},
      {5, 5, ""},
      {1e30, kMax, ""},
      {-1e30, kMin, ""},
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-9223372036854775808", kMin, ""},
      {"4x", std::nullopt, R"(strconv.Atoi: parsing "4x": invalid syntax)"},
      {"", std::nullopt, R"(strconv.Atoi: parsing "": invalid syntax)"},
      {" 4", std::nullopt, R"(strconv.Atoi: parsing " 4": invalid syntax)"},
      {"-", std::nullopt, R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {"4.0", std::nullopt, R"(strconv.Atoi: parsing "4.0": invalid syntax)"},
      {"9223372036854775808", std::nullopt,
       R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {true, std::nullopt, "not a number: bool"},
      {nullptr, std::nullopt, "not a number: <nil>"},
      {Json::array({1}), std::nullopt, "not a number: []interface {}"},
      {Json::object(), std::nullopt, "not a number: map[string]interface {}"},
  };
  for (const auto& c : cases) {
    auto got = toInt(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in.dump() << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.in.dump();
    } else {
      ASSERT_FALSE(got) << c.in.dump();
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Splits on commas and trims whitespace, including newline and U+00A0. Spaces inside an item stay,
// and blank items are dropped.
TEST(SplitAndTrimTest, DropsBlankItems) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitAndTrim("a, ,b,"), (V{"a", "b"}));
  EXPECT_EQ(splitAndTrim(""), V{});
  EXPECT_EQ(splitAndTrim(" \t "), V{});
  EXPECT_EQ(splitAndTrim(" x y ,,\u00a0z\n"), (V{"x y", "z"}));
}

// From the cases: a count with 'd', 'h' or 'm' gives hours, so 2d is 48 and 90m rounds down to 1,
// with at least 1. A missing or unknown unit, an uppercase unit, a minus sign, an inner space or
// overflow give "1". A leading '+', leading zeros and surrounding spaces are accepted.
TEST(ParseSinceHoursTest, PeriodsInHours) {
  const std::pair<std::string, std::string> cases[] = {
      {"2d", "48"}, {"6h", "6"},
      {"90m", "1"}, {"120m", "2"},
      {"30m", "1"}, {"0h", "1"},
      {"5", "1"},   {"", "1"},
      {"3w", "1"},  {" 2d ", "48"},
      {"2D", "1"},  {"-2d", "1"},
      {"+3h", "3"}, {"007h", "7"},
      {"1 h", "1"}, {"999999999999999999d", "1"},  // hours beyond the integer range
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(parseSinceHours(in), want) << in;
}

TEST(ParsePSJsonArrayTest, BareValuesArraysAndNothing) {
  // Whitespace alone and "null" both give an empty list, not an error.
  auto blank = parsePSJsonArray<diagIISAppPool>(" \r\n");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  auto null = parsePSJsonArray<Json>("null\n");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());

  // A bare object is read as a one-element list.
  auto one = parsePSJsonArray<diagIISAppPool>(R"({"name":"a","state":"Started"})");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].State, "Started");

  auto two = parsePSJsonArray<Json>(R"([{"a":1},{"b":[2]}])");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1], (Json{{"b", {2}}}));
}

TEST(ParsePSJsonArrayTest, RecordReadingRules) {
  // Unknown keys ignored, missing and null fields zero, keys matched
  // ignoring case.
  auto r = parsePSJsonArray<diagProcess>(
      R"([{"Name":"svc","pid":4,"cpu_pct":1,"extra":true,"user":null}])");
  ASSERT_TRUE(r) << r.error().Text();
  const diagProcess& p = (*r)[0];
  EXPECT_EQ(p.Name, "svc");
  EXPECT_EQ(p.PID, 4);
  EXPECT_EQ(p.CPUPct, 1.0);
  EXPECT_EQ(p.MemMB, 0.0);
  EXPECT_EQ(p.User, "");

  // Any one field of the wrong type fails the whole parse, and the message quotes the input.
  const std::string wrongTypes[] = {
      R"({"mount":5})",                         // number into text
      R"({"total_bytes":1.5})",                 // fraction into an integer
      R"({"total_bytes":1e3})",                 // exponent form is no integer
      R"({"used_bytes":9223372036854775808})",  // beyond the signed range
      R"([{"free_bytes":"7"}])",                // text into an integer
      R"([{"pct_used":true}])",                 // boolean into a number
      R"([{"mount":"C:"}, 3])",                 // an element that is no object
  };
  for (const auto& text : wrongTypes) {
    auto bad = parsePSJsonArray<diagPartition>(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().Text(), "cannot parse JSON: " + text);
  }
  // Even with Json as the element type, each element must be an object.
  auto notObjects = parsePSJsonArray<Json>("[1,2]");
  ASSERT_FALSE(notObjects);
  EXPECT_EQ(notObjects.error().Text(), "cannot parse JSON: [1,2]");
}

// The quoted text is trimmed first and cut after 100 characters, not bytes. 150 characters shrink
// to the first 100.
TEST(ParsePSJsonArrayTest, ErrorShowsTheFirstHundredCharacters) {
  std::string text;
  for (int i = 0; i < 150; ++i)
    text += (i % 2 == 0) ? "\u00e9" : "x";  // two-byte characters count once
  auto r = parsePSJsonArray<Json>("  " + text + "\n");
  ASSERT_FALSE(r);
  std::string first100;
  for (int i = 0; i < 100; ++i)
    first100 += (i % 2 == 0) ? "\u00e9" : "x";
  EXPECT_EQ(r.error().Text(), "cannot parse JSON: " + first100);
}

// port is always written, while pid and process are left out when zero or empty. diagFailedService
// writes its fields even when empty.
TEST(DiagRecordsTest, OmitEmptyFieldsAreLeftOut) {
  EXPECT_EQ(EncodeJSON(OrderedJson(diagListeningPort{.Port = 443, .PID = 0, .Process = ""})),
            R"({"port":443})");
  EXPECT_EQ(EncodeJSON(OrderedJson(diagListeningPort{.Port = 0, .PID = 9, .Process = "w3wp"})),
            R"({"port":0,"pid":9,"process":"w3wp"})");
  EXPECT_EQ(EncodeJSON(OrderedJson(diagFailedService{})),
            R"({"name":"","display_name":"","status":""})");
}

}  // namespace
}  // namespace vostrel::actions
