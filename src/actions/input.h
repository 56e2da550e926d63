// Readers of an action's configuration object. A value of the wrong JSON type
// counts as absent: GetString of a number gives "", GetBool of a text gives
// the default. Numbers arrive as JSON numbers; integer readers (toInt) live
// with the shared helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vostrel::actions {

// The member `key` when `config` is an object holding it, else nullptr.
const Json* Find(const Json& config, std::string_view key);

// The text under `key`, or "" when absent or not a text.
std::string GetString(const Json& config, std::string_view key);
// The boolean under `key`, or `fallback` when absent or not a boolean.
bool GetBool(const Json& config, std::string_view key, bool fallback = false);
// The number under `key`, or none when absent or not a number.
std::optional<double> GetNumber(const Json& config, std::string_view key);
// The object under `key`, or nullptr.
const Json* GetObject(const Json& config, std::string_view key);
// The texts of the list under `key`; members that are not texts are skipped.
// Absent or not a list: empty.
std::vector<std::string> GetStringList(const Json& config, std::string_view key);

}  // namespace vostrel::actions
