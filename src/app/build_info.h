// Constants fixed when the program is built.
#pragma once

#include <string_view>

namespace vostrel::app {

inline constexpr std::string_view kVersion = "v4.0.0";
inline constexpr std::string_view kBuildID = "501228c1";
inline constexpr std::string_view kFeatureName = "vostrel-actions";
// kVersion, "-", kBuildID.
inline constexpr std::string_view kFeatureVersion = "v4.0.0-501228c1";

static_assert(kFeatureVersion.starts_with(kVersion) && kFeatureVersion[kVersion.size()] == '-' &&
              kFeatureVersion.substr(kVersion.size() + 1) == kBuildID);

}  // namespace vostrel::app
