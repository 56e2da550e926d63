/*
 * Typed lookups into a JSON configuration object. Each returns an empty string, null, nullopt, an
 * empty list or the caller's fallback when the config is not an object, the key is absent or the
 * value has another type; none of them fails. GetNumber returns integers as double. GetStringList
 * skips non-string items, so ["a",1,"b"] gives ["a","b"].
 */
#include "actions/input.h"

namespace vostrel::actions {

const Json* Find(const Json& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  return it == config.end() ? nullptr : &*it;
}

std::string GetString(const Json& config, std::string_view key) {
  const Json* v = Find(config, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool GetBool(const Json& config, std::string_view key, bool fallback) {
  const Json* v = Find(config, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

std::optional<double> GetNumber(const Json& config, std::string_view key) {
  const Json* v = Find(config, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

const Json* GetObject(const Json& config, std::string_view key) {
  const Json* v = Find(config, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

std::vector<std::string> GetStringList(const Json& config, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = Find(config, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace vostrel::actions
