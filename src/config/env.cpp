/*
 * Reads the agent's settings from environment variables, each through Get, and reads the feature
 * document through featureDocument. featureDocument takes the inline variable first and consults
 * the file variable only when the inline one is empty or unset.
 */
#include "config/env.h"

#include <cstdlib>

#include "config/paths.h"
#include "platform/os/fs.h"

namespace vostrel::env {
namespace {

std::string featureDocument() {
  if (std::string doc = Get("VOSTREL_FEATURE_CONFIG"); !doc.empty()) {
    // An inline document decides alone, even when it is too large to use.
    return doc.size() <= kMaxFeatureConfigSize ? doc : std::string();
  }
  const std::string file = Get("VOSTREL_FEATURE_CONFIG_FILE");
  // The file is read only from a path that IsValidConfigPath accepts; a rejected path or a failed
  // read yields an empty document.
  if (file.empty() || !IsValidConfigPath(file)) return {};
  auto content = os::ReadFileBounded(file, kMaxFeatureConfigSize);
  return content ? std::move(*content) : std::string();
}

}  // namespace

std::string Get(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : std::string();
}

Config GetConfig() {
  Config c;
  c.AgentUUID = Get("VOSTREL_AGENT_UUID");
  c.ApplianceURL = Get("VOSTREL_APPLIANCE_URL");
  c.AgentKey = Get("VOSTREL_AGENT_KEY");
  c.ProxyURL = Get("VOSTREL_PROXY_URL");
  c.UpdatesBase = Get("VOSTREL_UPDATES_BASE_URL");
  c.DataDir = Get("VOSTREL_DATA_DIR");
  c.ComponentsDir = Get("VOSTREL_COMPONENTS_DIR");
  c.EtcDir = Get("VOSTREL_ETC_DIR");
  c.IPCSocket = Get("VOSTREL_IPC_SOCKET");
  if (c.IPCSocket.empty()) c.IPCSocket = kDefaultIPCSocket;
  // Only the exact text "true" turns debug mode on; "1" or "TRUE" leave it off.
  c.DebugMode = Get("VOSTREL_DEBUG") == "true";
  c.Config = featureDocument();
  return c;
}

bool IsValidConfigPath(std::string_view path) {
  if (path.empty() || path.find("..") != std::string_view::npos) return false;
  for (const std::string& prefix : paths::ValidConfigPrefixes()) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace vostrel::env
