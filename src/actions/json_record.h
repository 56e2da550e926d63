// JSON binding of the action families' plain records. A record lists its
// fields once, in declared order, with their JSON keys:
//
//   struct diagIISAppPool { std::string Name; std::string State; };
//   constexpr auto jsonFields(std::type_identity<diagIISAppPool>) {
//     return std::tuple{JsonField("name", &diagIISAppPool::Name),
//                       JsonField("state", &diagIISAppPool::State)};
//   }
//
// and then converts to JSON (nlohmann's to_json, found by argument-dependent
// lookup) with keys in that order, leaving out the fields marked omit-empty
// when they hold "", 0 or false, and is read from JSON by ReadJsonRecord.
//
// Reading follows the conventions of the program's peers: keys the record
// does not define are ignored, a key matches its field exactly or else
// ignoring ASCII case, missing fields and fields given null keep their zero
// value, and a value of the wrong JSON type fails the read (an integer field
// takes only integral JSON numbers within range).
//
// Supported field types: std::string, std::int64_t, int, double, bool.
// Thread-safety: reentrant.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/error.h"
#include "base/json.h"

namespace vostrel::actions {

template <typename R, typename M>
struct JsonFieldSpec {
  std::string_view key;
  M R::*member;
  bool omitEmpty;
};

template <typename R, typename M>
constexpr JsonFieldSpec<R, M> JsonField(std::string_view key, M R::*member,
                                        bool omitEmpty = false) {
  return {key, member, omitEmpty};
}

template <typename R>
concept JsonRecord = requires {
  jsonFields(std::type_identity<R>{});
};

namespace detail {

template <typename M>
bool IsZero(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return v.empty();
  } else {
    return v == M{};
  }
}

bool EqualFoldASCII(std::string_view a, std::string_view b);

Status ReadJsonValue(const OrderedJson& j, std::string& out);
Status ReadJsonValue(const OrderedJson& j, std::int64_t& out);
Status ReadJsonValue(const OrderedJson& j, int& out);
Status ReadJsonValue(const OrderedJson& j, double& out);
Status ReadJsonValue(const OrderedJson& j, bool& out);

// The field for `key`: an exact match, else one that matches ignoring case.
template <typename R>
Status ReadJsonMember(std::string_view key, const OrderedJson& value, R& out) {
  if (value.is_null()) return {};
  Status result;
  bool found = false;
  auto tryField = [&](const auto& f, bool exact) {
    if (found) return;
    if (exact ? f.key != key : !EqualFoldASCII(f.key, key)) return;
    found = true;
    result = ReadJsonValue(value, out.*(f.member));
  };
  std::apply([&](const auto&... f) { (tryField(f, true), ...); },
             jsonFields(std::type_identity<R>{}));
  std::apply([&](const auto&... f) { (tryField(f, false), ...); },
             jsonFields(std::type_identity<R>{}));
  return result;
}

}  // namespace detail

template <typename BasicJson, JsonRecord R>
void to_json(BasicJson& j, const R& record) {
  j = BasicJson::object();
  std::apply(
      [&](const auto&... f) {
        ((f.omitEmpty && detail::IsZero(record.*(f.member))
              ? void()
              : void(j[std::string(f.key)] = record.*(f.member))),
         ...);
      },
      jsonFields(std::type_identity<R>{}));
}

// Reads `j` into `out` (left at its zero value for null). Fails when `j` is
// neither an object nor null, or a field's value has the wrong type.
template <JsonRecord R>
Status ReadJsonRecord(const OrderedJson& j, R& out) {
  out = R{};
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail("cannot read a record from a non-object JSON value");
  for (const auto& [key, value] : j.items()) {
    if (auto s = detail::ReadJsonMember(key, value, out); !s) return s;
  }
  return {};
}

}  // namespace vostrel::actions
