/*
 * Splits a JSON object into a flat list of top-level keys, each paired with its value's raw text,
 * so typed getters can convert single members on demand. Parse first has the JSON library validate
 * the whole text. The hand-written scanners then walk only well-formed input, and each stored
 * value is a view into the caller's text. Every getter looks up the last member with its key,
 * leaves its output untouched when the member is absent or null, and reports a wrong JSON type as
 * an error naming the record and the field.
 */
#include "ipc/record_reader.h"

#include <fmt/core.h>

#include <limits>

#include "base/json.h"

namespace vostrel::ipc {
namespace {

// The scanners below run only over text the JSON parser has accepted, so
// they need not report errors; the bounds checks only keep them safe.

bool IsSpace(char c) {
  // Only the four whitespace characters JSON allows.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(s[i]))
    ++i;
  return i;
}

// `i` is at an opening quote; returns the index after the closing one.
std::size_t SkipString(std::string_view s, std::size_t i) {
  // A backslash skips the following character as well, so an escaped quote never ends the string.
  // The min keeps the result within the text.
  ++i;
  while (i < s.size() && s[i] != '"')
    i += s[i] == '\\' ? 2 : 1;
  return std::min(i + 1, s.size());
}

std::size_t SkipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One depth counter serves both braces and brackets. Strings are skipped whole, so in
    // {"a":"}"} the quoted brace is never counted, and depth returns to zero only at the final
    // brace.
    std::size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  // Numbers, true, false and null run up to whitespace, a comma or a closing bracket.
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']')
    ++i;
  return i;
}

// The JSON kind of a value as the type errors name it.
std::string_view KindOf(std::string_view value) {
  // The first character decides the kind; anything not listed, including an empty value, counts as
  // a number.
  switch (value.empty() ? '\0' : value.front()) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

std::string Unquote(std::string_view quoted) {
  // Without a backslash, the text between the quotes is the string itself. Escaped strings are
  // decoded by the JSON parser, and anything that fails that yields an empty string.
  if (quoted.find('\\') == std::string_view::npos) {
    return std::string(quoted.substr(1, quoted.size() - 2));
  }
  auto parsed = ParseJSON(quoted);
  return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string();
}

}  // namespace

Result<RecordReader> RecordReader::Parse(std::string_view text, std::string_view record) {
  // The parser below would skip a byte-order mark; the agent's decoder does
  // not accept one.
  if (text.starts_with("\xef\xbb\xbf")) return Fail("invalid character '\\xef' at offset 0");
  // accept validates without building a tree. On failure, the text is parsed again only to obtain
  // the parser's own error message.
  if (!Json::accept(text.begin(), text.end())) {
    auto parsed = ParseJSON(text);
    return Fail(parsed ? Error("invalid JSON") : parsed.error());
  }
  RecordReader reader(record);
  std::size_t i = SkipSpace(text, 0);
  std::string_view whole = text.substr(i, SkipValue(text, i) - i);
  // A top-level null gives a reader with no members, so every getter leaves its field as it is.
  if (whole == "null") return reader;
  if (whole.front() != '{') {
    // For example, "[1]" read as StopRequest fails with "json: cannot unmarshal array into value
    // of type StopRequest".
    return Fail(Errorf("json: cannot unmarshal {} into value of type {}", KindOf(whole), record));
  }
  i = SkipSpace(text, i + 1);
  // After each key, skipping space and then one more byte steps over the colon. Nested values are
  // skipped whole, so only top-level keys are recorded. Duplicate keys are all kept, and the
  // reverse search in Find makes the last one win.
  while (i < text.size() && text[i] == '"') {
    std::size_t keyEnd = SkipString(text, i);
    std::string key = Unquote(text.substr(i, keyEnd - i));
    std::size_t valueStart = SkipSpace(text, SkipSpace(text, keyEnd) + 1);
    std::size_t valueEnd = SkipValue(text, valueStart);
    reader.members_.push_back({std::move(key), text.substr(valueStart, valueEnd - valueStart)});
    i = SkipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return reader;
}

std::optional<std::string_view> RecordReader::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) {
      // A null member is treated exactly like an absent one.
      if (it->value == "null") return std::nullopt;
      return it->value;
    }
  }
  return std::nullopt;
}

Error RecordReader::TypeError(std::string_view key, std::string_view value,
                              std::string_view type) const {
  std::string kind(KindOf(value));
  // A number's own text is added, as in "cannot unmarshal number 1.5 into field
  // StopRequest.timeout of type duration".
  if (kind == "number") kind += " " + std::string(value);
  return Errorf("json: cannot unmarshal {} into field {}.{} of type {}", kind, record_, key, type);
}

Status RecordReader::String(std::string_view key, std::string& out) const {
  auto value = Find(key);
  if (!value) return {};
  if (value->front() != '"') return Fail(TypeError(key, *value, "string"));
  out = Unquote(*value);
  return {};
}

Status RecordReader::Bool(std::string_view key, bool& out) const {
  auto value = Find(key);
  if (!value) return {};
  if (*value != "true" && *value != "false") return Fail(TypeError(key, *value, "bool"));
  out = *value == "true";
  return {};
}

Status RecordReader::Integer(std::string_view key, std::string_view type, std::int64_t& out) const {
  auto value = Find(key);
  if (!value) return {};
  // The value is parsed on its own. Anything the parser does not store as an integer is rejected,
  // as are unsigned values above the int64 maximum, such as 9223372036854775808.
  auto parsed = ParseJSON(*value);
  if (!parsed || !parsed->is_number_integer() ||
      (parsed->is_number_unsigned() &&
       parsed->get<std::uint64_t>() >
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    return Fail(TypeError(key, *value, type));
  }
  out = parsed->get<std::int64_t>();
  return {};
}

Status RecordReader::Int64(std::string_view key, std::int64_t& out) const {
  return Integer(key, "int64", out);
}

Status RecordReader::Duration(std::string_view key, std::chrono::nanoseconds& out) const {
  // ns starts from the current value, and out is assigned only on success. So an absent, null or
  // mistyped member leaves out unchanged.
  std::int64_t ns = out.count();
  auto ok = Integer(key, "duration", ns);
  if (ok) out = std::chrono::nanoseconds(ns);
  return ok;
}

Status RecordReader::Time(std::string_view key, std::optional<SysTime>& out) const {
  auto value = Find(key);
  if (!value) return {};
  if (value->front() != '"') return Fail(TypeError(key, *value, "time"));
  std::string text = Unquote(*value);
  auto parsed = ParseRFC3339(text);
  // Any text that ParseRFC3339 rejects fails the read, and the error quotes that text.
  if (!parsed) return Fail(Errorf("parsing time {}: not an RFC 3339 time in range", Quote(text)));
  out = *parsed;
  return {};
}

Status RecordReader::Raw(std::string_view key, std::string& out) const {
  // Unlike Find, this search does not filter out null, so a null member yields the text "null". An
  // absent member leaves out as it is.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) {
      out = std::string(it->value);
      return {};
    }
  }
  return {};
}

}  // namespace vostrel::ipc
