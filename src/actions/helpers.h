// Helpers shared by every action family: diagnostic commands under a time
// limit, JSON results, integers and lists from the loosely typed action
// configuration, exit codes out of command errors, "since" periods and the
// JSON that PowerShell's ConvertTo-Json prints (a bare value for one item, an
// array otherwise).
//
// None of them throws or logs an error; diagExec writes one INFO line when
// its command times out. Thread-safety: all are reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "actions/json_record.h"
#include "actions/result.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/platform.h"

namespace vostrel::actions {

// Runs the program through ExecuteCommandWithOutput under a child context
// ending after `limit`. When that limit (not the caller's context) ended the
// run: no output and "command %q timed out after %s". Otherwise the
// platform's results unchanged, also when the caller's context was
// cancelled. There is no default limit and no output bound of its own.
platform::CommandOutput diagExec(platform::Platform& platform, const Context& ctx, Duration limit,
                                 const std::string& name, const std::vector<std::string>& args);

// A successful result whose Stdout is the value as JSON indented by two
// spaces and whose OutputData is the value itself when it is an object (a
// map), else the JSON read back as an object, else an empty object. A value
// JSON cannot represent (a NaN or infinite number) gives a failure result.
ExecutionResult diagOutputResult(const Json& value);
// The same, moving the value into OutputData (large outputs are not copied).
ExecutionResult diagOutputResult(Json&& value);
// Records and lists of records, keys in declared order.
ExecutionResult diagOutputResult(const OrderedJson& value);
template <typename T>
requires(!std::is_same_v<std::remove_cvref_t<T>, Json> &&
         !std::is_same_v<std::remove_cvref_t<T>, OrderedJson>) ExecutionResult
    diagOutputResult(const T& value) {
  return diagOutputResult(OrderedJson(value));
}

// 0 without an error; the exit code of a process that ran and ended, found
// through any wrapping (-1 when it died by a signal); else `fallback`.
int extractExitCode(const std::optional<Error>& err, int fallback);

// A configuration value as an integer: integers as they are, floating
// numbers truncated toward zero (saturating beyond the 64-bit range), text
// parsed as a decimal integer with an optional sign ("strconv.Atoi: parsing
// %q: invalid syntax" or "...: value out of range"); anything else (null for
// an absent value) is "not a number: %T".
Result<std::int64_t> toInt(const Json& value);

// The comma-separated items of `text`, trimmed, empty ones dropped.
std::vector<std::string> splitAndTrim(std::string_view text);

// "2d" -> "48", "6h" -> "6", "120m" -> "2"; anything else, and periods under
// one hour or beyond the integer range, -> "1".
std::string parseSinceHours(std::string_view text);

namespace detail {
// Reads one element: a record through its JSON fields; a dynamic object
// (Json) must be an object or null.
template <typename T>
Status ReadPSElement(const OrderedJson& j, T& out) {
  return ReadJsonRecord(j, out);
}
template <>
Status ReadPSElement<Json>(const OrderedJson& j, Json& out);

Error CannotParseJSON(std::string_view text);
std::string_view TrimOutput(std::string_view output);
}  // namespace detail

// PowerShell JSON as a list of T: blank output or "null" is an empty list,
// an array gives its elements, a single value one element. Anything else is
// "cannot parse JSON: %.100s" showing the first 100 characters.
template <typename T>
Result<std::vector<T>> parsePSJsonArray(std::string_view output) {
  std::string_view text = detail::TrimOutput(output);
  std::vector<T> items;
  if (text.empty() || text == "null") return items;
  auto parsed = ParseOrderedJSON(text);
  if (!parsed) return Fail(detail::CannotParseJSON(text));
  if (parsed->is_array()) {
    for (const auto& element : *parsed) {
      T item{};
      if (!detail::ReadPSElement(element, item)) return Fail(detail::CannotParseJSON(text));
      items.push_back(std::move(item));
    }
    return items;
  }
  T item{};
  if (!detail::ReadPSElement(*parsed, item)) return Fail(detail::CannotParseJSON(text));
  items.push_back(std::move(item));
  return items;
}

}  // namespace vostrel::actions
