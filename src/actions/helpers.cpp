/*
 * Implements the shared action helpers: a diagnostic command under its own deadline, JSON values
 * turned into execution results, loosely typed configuration values coerced to integers, comma
 * lists, and "since" periods converted to hours. ParseDecimal underlies both toInt and
 * parseSinceHours. Its errors are worded as strconv.Atoi errors. No state is shared between calls.
 */
#include "actions/helpers.h"

#include <cmath>
#include <limits>

#include "base/strings.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/logger.h"

namespace vostrel::actions {
namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

Error NumError(std::string_view text, std::string_view reason) {
  return Errorf("strconv.Atoi: parsing {}: {}", Quote(text), reason);
}

// A decimal integer with an optional sign, digits only.
Result<std::int64_t> ParseDecimal(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(NumError(text, "invalid syntax"));
  // Magnitudes up to 2^63 fit: that is the most negative value.
  const std::uint64_t limit = static_cast<std::uint64_t>(kMaxInt) + (negative ? 1 : 0);
  std::uint64_t n = 0;
  for (char c : s) {
    // There is no trimming: " 5", "1_000" and "5 " are all invalid syntax.
    if (c < '0' || c > '9') return Fail(NumError(text, "invalid syntax"));
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Equivalent to n*10+digit > limit without overflowing. With n=922337203685477580 and the
    // positive limit, digit 7 passes ((…800)/10 = …580) and gives the maximum, while digit 8 fails
    // ((…799)/10 = …579 < n).
    if (n > (limit - digit) / 10) return Fail(NumError(text, "value out of range"));
    n = n * 10 + digit;
  }
  // Negating n directly would overflow for n = 2^63. -(n-1)-1 stays in range, and n==0 ("-0") is
  // handled separately because n-1 would wrap.
  if (negative) return n == 0 ? 0 : -static_cast<std::int64_t>(n - 1) - 1;
  return static_cast<std::int64_t>(n);
}

// Casting a double outside the int64 range is undefined, hence the clamps. The lower test is
// strict because -2^63 itself is exact and fits.
std::int64_t TruncateFloat(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; values at or beyond it do not fit.
  if (v >= 9223372036854775808.0) return kMaxInt;
  if (v < -9223372036854775808.0) return kMinInt;
  return static_cast<std::int64_t>(v);
}

ExecutionResult Success(std::string text, Json data) {
  ExecutionResult r;
  r.Success = true;
  r.Stdout = std::move(text);
  r.OutputData = std::move(data);
  return r;
}

}  // namespace

// timedOut is read before cancel(), because cancelling afterwards would make child.Err() report
// cancellation instead of the deadline. When the caller's context has also ended, the run is not
// counted as this limit's timeout and its output passes through unchanged.
platform::CommandOutput diagExec(platform::Platform& platform, const Context& ctx, Duration limit,
                                 const std::string& name, const std::vector<std::string>& args) {
  auto [child, cancel] = Context::WithTimeout(ctx, limit);
  platform::CommandOutput out = platform.ExecuteCommandWithOutput(child, name, args);
  std::optional<Error> childErr = child.Err();
  bool timedOut = childErr && IsDeadlineExceeded(*childErr) && !ctx.Err();
  cancel();
  if (!timedOut) return out;
  std::string period = FormatDuration(limit);
  logger::LogInfof("[actions] Diagnostic command timed out after {}: {}", period, name);
  return {"", "", Errorf("command {} timed out after {}", Quote(name), period)};
}

ExecutionResult diagOutputResult(const Json& value) {
  // Checked before encoding so that NaN or infinity gives a failure result rather than text.
  if (auto err = UnsupportedJSONValue(value)) return ExecutionResult::Failure(*err);
  std::string text = EncodeJSON(value, JsonOptions::Indented());
  if (value.is_object()) return Success(std::move(text), value);
  // Only an object reads back as a map; anything else leaves the data empty.
  return Success(std::move(text), Json::object());
}

ExecutionResult diagOutputResult(Json&& value) {
  if (auto err = UnsupportedJSONValue(value)) return ExecutionResult::Failure(*err);
  std::string text = EncodeJSON(value, JsonOptions::Indented());
  if (value.is_object()) return Success(std::move(text), std::move(value));
  return Success(std::move(text), Json::object());
}

// OutputData is an unordered Json, so the ordered value is read back from its own text. Stdout
// keeps the declared key order, and a list gives empty data.
ExecutionResult diagOutputResult(const OrderedJson& value) {
  if (auto err = UnsupportedJSONValue(value)) return ExecutionResult::Failure(*err);
  std::string text = EncodeJSON(value, JsonOptions::Indented());
  auto back = ParseJSON(text);
  Json data = back && back->is_object() ? std::move(*back) : Json::object();
  return Success(std::move(text), std::move(data));
}

// No error means 0, whatever the fallback.
int extractExitCode(const std::optional<Error>& err, int fallback) {
  if (!err) return 0;
  if (auto code = ExitCodeOf(*err)) return *code;
  return fallback;
}

Result<std::int64_t> toInt(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // Unsigned values above the int64 range saturate, like floats do.
    return u > static_cast<std::uint64_t>(kMaxInt) ? kMaxInt : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return TruncateFloat(value.get<double>());
  if (value.is_string()) return ParseDecimal(value.get_ref<const std::string&>());
  return Fail(Errorf("not a number: {}", TypeName(value)));
}

// Stops after the last comma-free piece: "a, ,b," gives ["a","b"], and empty text gives an empty
// list.
std::vector<std::string> splitAndTrim(std::string_view text) {
  std::vector<std::string> items;
  for (;;) {
    std::size_t comma = text.find(',');
    std::string_view item = TrimSpace(text.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

// The last character is the unit and must be a lower-case d, h or m; "2H" and "2 h" both give "1".
// A leading "+" is accepted. Minutes are divided down, so "90m" gives "1" and "150m" gives "2".
// The day case checks against kMaxInt/24 before multiplying.
std::string parseSinceHours(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.size() < 2) return "1";
  auto n = ParseDecimal(s.substr(0, s.size() - 1));
  if (!n || *n <= 0) return "1";
  switch (s.back()) {
    case 'd':
      return *n > kMaxInt / 24 ? "1" : std::to_string(*n * 24);
    case 'h':
      return std::to_string(*n);
    case 'm':
      return *n >= 60 ? std::to_string(*n / 60) : "1";
    default:
      return "1";
  }
}

namespace detail {

template <>
Status ReadPSElement<Json>(const OrderedJson& j, Json& out) {
  if (!j.is_object() && !j.is_null()) return Fail("a JSON object is required");
  // null becomes an empty object. Converting to Json drops the key order.
  out = j.is_null() ? Json::object() : Json(j);
  return {};
}

Error CannotParseJSON(std::string_view text) {
  // The first 100 characters; an invalid byte counts as one.
  std::size_t end = 0;
  // Counts characters rather than bytes, so the cut never splits a multi-byte character.
  for (int runes = 0; runes < 100 && end < text.size(); ++runes)
    end += DecodeRune(text.substr(end)).second;
  return Errorf("cannot parse JSON: {}", text.substr(0, end));
}

std::string_view TrimOutput(std::string_view output) {
  return TrimSpace(output);
}

}  // namespace detail
}  // namespace vostrel::actions
