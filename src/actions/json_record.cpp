/*
 * Converts single JSON values into the scalar field types a record binds, failing with a message
 * that names the JSON type found and the type wanted. The case-insensitive key comparison used by
 * field lookup also lives here.
 */
#include "actions/json_record.h"

#include <fmt/core.h>

namespace vostrel::actions::detail {
namespace {

Error WrongType(const OrderedJson& j, std::string_view want) {
  return Errorf("cannot read JSON {} into {}", j.type_name(), want);
}

}  // namespace

// Only A to Z are lowered before comparing byte by byte, so other bytes must match exactly; texts
// of different lengths never match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Status ReadJsonValue(const OrderedJson& j, std::string& out) {
  if (!j.is_string()) return Fail(WrongType(j, "text"));
  out = j.get<std::string>();
  return {};
}

// Unsigned JSON numbers are checked first, so one above the largest signed value, such as
// 9223372036854775808, fails instead of turning negative.
Status ReadJsonValue(const OrderedJson& j, std::int64_t& out) {
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(Errorf("JSON number {} overflows an integer", u));
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (!j.is_number_integer()) return Fail(WrongType(j, "an integer"));
  out = j.get<std::int64_t>();
  return {};
}

// Reads through the 64-bit reader and then narrows, so 3000000000 passes that step but fails here.
Status ReadJsonValue(const OrderedJson& j, int& out) {
  std::int64_t wide = 0;
  if (auto s = ReadJsonValue(j, wide); !s) return s;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Fail(Errorf("JSON number {} overflows an integer", wide));
  }
  out = static_cast<int>(wide);
  return {};
}

Status ReadJsonValue(const OrderedJson& j, double& out) {
  if (!j.is_number()) return Fail(WrongType(j, "a number"));
  out = j.get<double>();
  return {};
}

Status ReadJsonValue(const OrderedJson& j, bool& out) {
  if (!j.is_boolean()) return Fail(WrongType(j, "a boolean"));
  out = j.get<bool>();
  return {};
}

}  // namespace vostrel::actions::detail
