/*
 * Produces and parses the program's conventional texts: durations, Go-style quoted strings,
 * bracketed lists, RFC 3339 times, signal names, and the text and type names of decoded JSON
 * values. FormatDuration and FormatTime share FormatFraction, which puts a trimmed decimal
 * fraction in front of whatever unit or suffix the output already holds. Quote walks its input
 * with DecodeRune and uses IsPrintableRune to choose between copying a rune and escaping it.
 * FormatValue recurses through arrays and objects and ends in FormatFloat or List. No state is
 * shared, so the functions may be called in any order.
 */
#include "base/text.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <ctime>

#include "base/utf8.h"

namespace vostrel {
namespace {

// Writes the fraction of v / 10^prec (".125") without trailing zeros, and
// nothing when it is zero; returns v / 10^prec.
std::uint64_t FormatFraction(std::string& out, std::uint64_t v, int prec) {
  // Digits are read least significant first, and print stays false until the first non-zero digit,
  // so the fraction's trailing zeros are skipped. Example: v = 1250 with prec 3 reads 0, 5 and 2,
  // builds "25", sets out to ".25" + out and returns 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  // The fraction goes in front of what `out` already holds, which is the unit or nothing.
  if (print) out = "." + digits + out;
  return v;
}

bool IsPrintableRune(char32_t r) {
  // Decides which runes Quote copies unchanged: ASCII 0x20 to 0x7e is printable, and every range
  // refused below is escaped instead.
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r <= 0xa0) return false;  // C1 controls and no-break space
  if (r == 0xad || r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x180e || r == 0x1680)
    return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;  // spaces and format characters
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r == 0xfffe || r == 0xffff) return false;
  if (r >= 0xf0000) return false;  // private use planes
  return true;
}

struct Civil {
  int year, month, day, hour, minute, second;
  long offsetSeconds;  // east of UTC
};

Civil ToCivil(SysTime t, Zone zone) {
  // floor rather than a cast, so an instant before 1970 gets the second at or before it, and
  // FormatTime's remainder stays non-negative.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (zone == Zone::kUTC) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  return Civil{tm.tm_year + 1900,
               tm.tm_mon + 1,
               tm.tm_mday,
               tm.tm_hour,
               tm.tm_min,
               tm.tm_sec,
               zone == Zone::kUTC ? 0L : tm.tm_gmtoff};
}

std::string ZoneSuffix(long offset) {
  // A zero offset is always written as Z, even for local time in a zone at UTC. An offset of 3600
  // gives "+01:00" and -19800 gives "-05:30".
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

std::string FormatTime(SysTime t, Zone zone, bool nanos) {
  Civil c = ToCivil(t, zone);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (nanos) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    // Nanoseconds past the floored second, from 0 to 999999999; FormatFraction drops trailing
    // zeros, so 500000000 becomes ".5".
    auto ns = static_cast<std::uint64_t>((t - secs).count());
    std::string frac;
    FormatFraction(frac, ns, 9);
    out += frac;
  }
  return out + ZoneSuffix(c.offsetSeconds);
}

bool ParseDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Reads exactly n decimal digits starting at pos. A sign, a space or input that is too short
  // fails, and `out` may then already hold a partial value.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t raw = d.count();
  bool neg = raw < 0;
  // Negating raw + 1 and then adding 1 keeps the most negative count from overflowing:
  // -9223372036854775808 becomes 9223372036854775808 as an unsigned value.
  std::uint64_t u =
      neg ? static_cast<std::uint64_t>(-(raw + 1)) + 1 : static_cast<std::uint64_t>(raw);
  std::string out;
  constexpr std::uint64_t kSecond = 1000000000;
  // Below one second a single unit is used, with the digits of the next smaller unit as its
  // fraction. 12500 ns uses prec 3, which leaves 12 and ".5", so "12.5µs". 250000000 ns uses prec
  // 6 and has no fraction, so "250ms".
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000) {
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xc2\xb5s";  // micro sign
    } else {
      prec = 6;
      out = "ms";
    }
    u = FormatFraction(out, u, prec);
    out = std::to_string(u) + out;
  } else {
    // From one second up, the text is built from the right. 300000000000 ns leaves 300 s, which is
    // written as "0s" with 5 carried, giving "5m0s". Hours appear only once the minutes carry
    // over, so 3600 s gives "1h0m0s".
    out = "s";
    u = FormatFraction(out, u, 9);
    out = std::to_string(u % 60) + out;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    auto [rune, size] = DecodeRune(s.substr(i));
    // Only a one-byte kRuneError marks an invalid byte. A real U+FFFD in the input decodes with
    // size 3 and is copied as a printable rune.
    if (rune == kRuneError && size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (IsPrintableRune(rune)) {
      out.append(s.substr(i, size));
    } else {
      switch (rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // The remaining controls below space, and DEL, take the \x form. Other non-printable
          // runes take four hex digits if they fit in 16 bits and eight otherwise.
          if (rune < ' ' || rune == 0x7f) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
          } else if (rune < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
          }
      }
    }
    i += size;
  }
  return out + "\"";
}

std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string FormatRFC3339(SysTime t, Zone zone) {
  return FormatTime(t, zone, false);
}

std::string FormatRFC3339Nano(SysTime t, Zone zone) {
  return FormatTime(t, zone, true);
}

std::string FormatRFC3339NanoOrZero(const std::optional<SysTime>& t, Zone zone) {
  return t ? FormatRFC3339Nano(*t, zone) : std::string(kZeroTimeText);
}

// The outer optional is empty on any syntax or range error. An empty inner value stands for the
// zero time, so kZeroTimeText round-trips through FormatRFC3339NanoOrZero.
std::optional<std::optional<SysTime>> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Each field before the fraction sits at a fixed offset. The size check of 20 leaves room for at
  // least a one-character zone such as "Z" after the 19 fixed characters.
  if (!ParseDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, month) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, hour) || s[13] != ':' || !ParseDigits(s, 14, 2, minute) ||
      s[16] != ':' || !ParseDigits(s, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    // Every digit of the fraction is consumed, but only the first nine count; any further digits
    // are dropped, not rounded. ".5" reads 5, which is scaled to 500000000 below.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i)
      nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // A numeric offset must be a sign, two digits, a colon and two digits. "+01:30" gives 5400
    // seconds, and "-" makes the offset negative.
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone is refused, as is any field outside month 1 to 12, day 1 to 31,
  // hour up to 23, minute up to 59 or second up to 60.
  if (pos != s.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  // The zero instant counts as unset only with a zero offset, written as Z or as a zero numeric
  // offset.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
      nanos == 0 && offset == 0) {
    return std::optional<SysTime>{};
  }
  using namespace std::chrono;
  sys_days days{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                std::chrono::day{static_cast<unsigned>(day)}};
  // Whole seconds cannot overflow for any four-digit year; nanoseconds can,
  // so instants that SysTime cannot hold are refused before converting.
  sys_seconds secs = days + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
  // Both bounds are strict, so secs plus up to 999999999 ns still lies within SysTime after the
  // cast.
  if (secs <= floor<seconds>(SysTime::min()) || secs >= floor<seconds>(SysTime::max())) {
    return std::nullopt;
  }
  return std::optional<SysTime>{time_point_cast<nanoseconds>(secs) + nanoseconds(nanos)};
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", signal);
  }
}

std::string TypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "float64";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    default:
      return "<nil>";
  }
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest digits that round-trip, then the %g layout: an exponent below -4
  // or from 6 up is written in e-notation (1e+06).
  char buf[64];
  // to_chars in scientific form with no precision yields the shortest digits that round-trip, such
  // as "1.2345e+02". The sign, point and exponent are then taken apart and laid out again.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto ePos = sci.find('e');
  std::string digits = sci.substr(0, ePos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp = std::stoi(sci.substr(ePos + 1));
  std::string out;
  // 1e6 gives digits "1" with exp 6 and so "1e+06"; 0.00001 gives "1e-05".
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  } else if (exp < 0) {
    // 0.5 has exp -1 and needs no padding zeros, giving "0.5"; 0.001 has exp -3, giving "0.001".
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // 123.45 is "12345" with exp 2, split after three digits into "123.45".
    out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." +
          digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return neg ? "-" + out : out;
}

std::string FormatValue(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      // Strings are written without quotes or escapes, so ["a b"] and ["a","b"] both print as "[a
      // b]".
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return FormatFloat(value.get<double>());
    case nlohmann::json::value_t::array: {
      std::vector<std::string> items;
      for (const auto& item : value)
        items.push_back(FormatValue(item));
      return List(items);
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::string> items;
      // nlohmann::json keeps object members in sorted key order, so {"b":1,"a":true} prints as
      // "map[a:true b:1]".
      for (const auto& [k, v] : value.items())
        items.push_back(k + ":" + FormatValue(v));
      return "map" + List(items);
    }
    default:
      return "<nil>";
  }
}

}  // namespace vostrel
