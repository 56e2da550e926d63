/*
 * Encodes nlohmann JSON values, both the default and the insertion-ordered type, with this file's
 * own rules for string escaping, float text and indentation. It also parses text into them,
 * turning library exceptions into Error values, and finds non-finite numbers that JSON cannot
 * carry. Encode recurses through arrays and objects, handing strings to AppendJSONString and
 * floats to AppendFloat; JsonOptions selects indentation and HTML escaping throughout.
 */
#include "base/json.h"

#include <fmt/core.h>

#include <array>
#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace vostrel {
namespace {

void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // Not representable in JSON; never produced by parsing.
    out += "null";
    return;
  }
  double a = std::fabs(v);
  char buf[64];
  // Zero and magnitudes in [1e-6, 1e21) use fixed notation, others scientific; with no precision
  // given, to_chars writes the shortest text that reads back to the same double.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // e-07 -> e-7, as the peers write it; positive exponents keep two digits.
    auto e = text.find('e');
    // Only a negative exponent with a leading zero and two digits is shortened: in 1e-07
    // text.size() - e is 4, so it becomes 1e-7, while 1e-100 and 1e+21 stay.
    if (e != std::string::npos && text.size() - e == 4 && text[e + 1] == '-' &&
        text[e + 2] == '0') {
      text.erase(e + 2, 1);
    }
  }
  out += text;
}

void Newline(std::string& out, JsonOptions options, int depth) {
  if (!options.indent) return;
  out += '\n';
  // Two spaces per nesting level.
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// One template body serves Json and OrderedJson; object members come out in the iteration order of
// the type.
template <typename J>
void Encode(std::string& out, const J& v, JsonOptions options, int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    // Discarded values, like binary ones below, have no JSON text and are written as null.
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      AppendJSONString(out, v.template get_ref<const std::string&>(), options);
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      // Empty containers are written as [] and {} with no line break inside, even when indenting.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        Newline(out, options, depth + 1);
        Encode(out, item, options, depth + 1);
      }
      // The closing bracket goes on its own line at the parent's depth.
      Newline(out, options, depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        Newline(out, options, depth + 1);
        AppendJSONString(out, it.key(), options);
        out += options.indent ? ": " : ":";
        Encode(out, it.value(), options, depth + 1);
      }
      Newline(out, options, depth);
      out += '}';
      break;
    }
  }
}

Error ParseError(const nlohmann::json::parse_error& e, std::string_view text) {
  // The code reads e.byte as the one-based position of the offending byte; 0 or a position past
  // the text means the input ran out.
  if (e.byte >= text.size() + 1 || e.byte == 0) {
    return Error("unexpected end of JSON input");
  }
  char c = text[e.byte - 1];
  // Input stopping right after an opening bracket, quote, comma or colon, as in {"a":, also counts
  // as an end of input rather than a bad character.
  if (e.byte == text.size() && (c == '"' || c == ',' || c == ':' || c == '{' || c == '[')) {
    return Error("unexpected end of JSON input");
  }
  // Printable ASCII is shown quoted, other bytes as a two-digit hex escape; the offset is
  // zero-based.
  return Errorf("invalid character {} at offset {}",
                static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f
                    ? fmt::format("'{}'", c)
                    : fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c)),
                e.byte - 1);
}

template <typename J>
Result<J> Parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(ParseError(e, text));
  } catch (const nlohmann::json::exception& e) {
    // Any other nlohmann exception keeps its own message.
    return Fail(Error(e.what()));
  }
}

// The first non-finite number in `value`, which JSON cannot carry.
template <typename J>
std::optional<double> FindNonFinite(const J& value) {
  if (value.is_number_float()) {
    double d = value.template get<double>();
    if (!std::isfinite(d)) return d;
    return std::nullopt;
  }
  // Recurses into array elements and object values depth-first, returning the first hit.
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (auto bad = FindNonFinite(item)) return bad;
    }
  }
  return std::nullopt;
}

template <typename J>
std::optional<Error> Unsupported(const J& value) {
  auto bad = FindNonFinite(value);
  if (!bad) return std::nullopt;
  std::string text = std::isnan(*bad) ? "NaN" : (*bad > 0 ? "+Inf" : "-Inf");
  return Error("json: unsupported value: " + text);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, JsonOptions options) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that are copied as they are; most text is made of them, and runs of
  // them are appended at once.
  static constexpr auto kPlain = [](bool escapeHTML) {
    std::array<bool, 256> table{};
    for (int b = 0x20; b < 0x80; ++b) {
      table[b] = b != '"' && b != '\\' && !(escapeHTML && (b == '<' || b == '>' || b == '&'));
    }
    return table;
  };
  static constexpr std::array<bool, 256> kPlainHTML = kPlain(true);
  static constexpr std::array<bool, 256> kPlainText = kPlain(false);
  const std::array<bool, 256>& plainTable = options.escapeHTML ? kPlainHTML : kPlainText;
  auto plain = [&plainTable](unsigned char b) { return plainTable[b]; };
  // Reserves room for the unescaped text and both quotes; escapes may still grow the string.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
      std::size_t end = i + 1;
      while (end < s.size() && plain(static_cast<unsigned char>(s[end])))
        ++end;
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || (options.escapeHTML && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [rune, size] = DecodeRune(s.substr(i));
    if (rune == kRuneError && size == 1) {
      out += "\\ufffd";
    } else if (options.escapeHTML && (rune == 0x2028 || rune == 0x2029)) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

std::string EncodeJSON(const Json& value, JsonOptions options) {
  std::string out;
  Encode(out, value, options, 0);
  return out;
}

std::string EncodeJSON(const OrderedJson& value, JsonOptions options) {
  std::string out;
  Encode(out, value, options, 0);
  return out;
}

std::optional<Error> UnsupportedJSONValue(const Json& value) {
  return Unsupported(value);
}

std::optional<Error> UnsupportedJSONValue(const OrderedJson& value) {
  return Unsupported(value);
}

Result<Json> ParseJSON(std::string_view text) {
  return Parse<Json>(text);
}

Result<OrderedJson> ParseOrderedJSON(std::string_view text) {
  return Parse<OrderedJson>(text);
}

}  // namespace vostrel
