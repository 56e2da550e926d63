// The configuration the supervising agent hands over in environment
// variables, plus the optional feature-configuration document (inline in
// VOSTREL_FEATURE_CONFIG or in the file named by VOSTREL_FEATURE_CONFIG_FILE).
//
// Nothing here fails or reports: a missing, oversized, unreadable or rejected
// value yields its default. Nothing is written back.
// Thread-safety: reentrant (the environment must not change concurrently).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vostrel::env {

inline constexpr std::string_view kDefaultIPCSocket = "\\\\.\\pipe\\vostrel-agent";
// The largest feature document taken, inline or from a file.
inline constexpr std::size_t kMaxFeatureConfigSize = 1048576;

struct Config {
  std::string AgentUUID;
  std::string ApplianceURL;
  std::string AgentKey;  // secret: never logged
  std::string ProxyURL;
  std::string UpdatesBase;
  std::string DataDir;
  std::string ComponentsDir;
  std::string EtcDir;
  std::string IPCSocket;
  bool DebugMode = false;
  std::string Config;  // the raw feature document; empty when absent
};

// The value of an environment variable; empty when unset.
std::string Get(const char* name);

Config GetConfig();

// Whether a feature-configuration file may be read from `path`: non-empty,
// no ".." anywhere, and starting byte for byte with one of
// paths::ValidConfigPrefixes().
bool IsValidConfigPath(std::string_view path);

}  // namespace vostrel::env
