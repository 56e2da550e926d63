// The one JSON encoder for everything that leaves the process: bodies sent to
// the appliance and the agent, action output, files. It writes what the
// program's peers write: object members of a map in sorted key order (records
// built as ordered_json keep their declared order), "<", ">" and "&" escaped
// as \u003c \u003e \u0026, U+2028 and U+2029 escaped, bytes that are not valid
// UTF-8 replaced by \ufffd, floating values in the shortest form (integral ones
// without a fraction), optional two-space indentation.
//
// Thread-safety: reentrant.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel {

using Json = nlohmann::json;                 // maps: members in sorted key order
using OrderedJson = nlohmann::ordered_json;  // records: members in declared order

struct JsonOptions {
  bool indent = false;  // two spaces per level, members on their own lines
  // false for log text, which is written for people: no \u003c or \u2028.
  bool escapeHTML = true;

  static JsonOptions Indented() { return {.indent = true}; }
  static JsonOptions ForLog() { return {.indent = false, .escapeHTML = false}; }
};

std::string EncodeJSON(const Json& value, JsonOptions options = {});
std::string EncodeJSON(const OrderedJson& value, JsonOptions options = {});

// What the encoder cannot represent: "json: unsupported value: NaN" (or
// "+Inf", "-Inf") for the first non-finite number in `value`, none when every
// number is finite. EncodeJSON itself writes such a number as null, so callers
// that must refuse it ask here first.
std::optional<Error> UnsupportedJSONValue(const Json& value);
std::optional<Error> UnsupportedJSONValue(const OrderedJson& value);

// Appends `s` as a JSON string literal (quotes included).
void AppendJSONString(std::string& out, std::string_view s, JsonOptions options = {});

// Parses a JSON document. Errors read "unexpected end of JSON input" or
// "invalid character 'x' at offset N"; nothing is thrown.
Result<Json> ParseJSON(std::string_view text);
Result<OrderedJson> ParseOrderedJSON(std::string_view text);

}  // namespace vostrel
