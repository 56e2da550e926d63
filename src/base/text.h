// The program's texts use the conventional forms of its peers: durations such
// as "5m0s", double-quoted escaped strings, "[a b c]" lists, RFC 3339 times
// and the type names of decoded JSON values. They are produced here, once;
// messages are then built with fmt::format.
//
// Thread-safety: every function is reentrant.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel {

// Wall-clock instants (RFC 3339 texts, log lines, file times).
using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class Zone { kUTC, kLocal };

// "1h0m0s", "5m0s", "1.5s", "250ms", "12.5µs", "0s", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A double-quoted text with Go-style escapes: \a \b \f \n \r \t \v \\ \",
// other control and non-printable characters as \x.., \u.... or \U........,
// bytes that are not valid UTF-8 as \x...
std::string Quote(std::string_view s);

// "[a b c]".
std::string List(const std::vector<std::string>& items);

// RFC 3339 with seconds: 2026-12-14T11:48:18+01:00, or ...Z in UTC.
std::string FormatRFC3339(SysTime t, Zone zone);
// RFC 3339 with up to nine fractional digits, trailing zeros dropped.
std::string FormatRFC3339Nano(SysTime t, Zone zone);
// The zero time, as written for an instant that was never set.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
// FormatRFC3339Nano, or the zero time when unset.
std::string FormatRFC3339NanoOrZero(const std::optional<SysTime>& t, Zone zone);
// Parses RFC 3339 (fraction optional, "Z" or a numeric offset). The zero time
// parses as none; an instant SysTime cannot hold (before 1678 or after 2261)
// fails.
std::optional<std::optional<SysTime>> ParseRFC3339(std::string_view text);

// The short lower-case name of a signal: "interrupt", "terminated", "killed".
std::string SignalName(int signal);

// The type name of a decoded JSON value as the peers print it: "string",
// "float64", "bool", "map[string]interface {}", "[]interface {}", "<nil>".
std::string TypeName(const nlohmann::json& value);

// The default text form of a decoded JSON value: 0.5, 5000, 1e+06, true,
// text without quotes, [a b], map[k:v], <nil>.
std::string FormatValue(const nlohmann::json& value);
// The shortest text of a floating value in that form.
std::string FormatFloat(double v);

}  // namespace vostrel
