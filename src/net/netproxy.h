// Proxy selection for outgoing HTTP requests.
//
// A ProxyChoice maps a request URL to a proxy URL or to none. It is one of:
// no proxy; a fixed proxy (the same URL, credentials included, for every
// request, no exclusion list); or the environment-based choice, which reads
// HTTPS_PROXY, HTTP_PROXY and NO_PROXY (upper case first, then lower case),
// picks the variable by the request's scheme, honours the exclusion list and
// never proxies "localhost" or a loopback address.
//
// Resolve turns the configured proxy text into a choice; it always returns a
// usable choice, the environment-based one whenever it also returns an error.
// Error texts never contain the user information of the proxy URL.
//
// Thread-safety: ProxyChoice is immutable and may be shared between threads.
// The process-wide proxy setting is an atomically replaced cell: a reader sees
// either the old or the new text, never a mix. Nothing here blocks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/url.h"

namespace vostrel::net::netproxy {

// The proxy variables of an environment, as read.
struct EnvironmentConfig {
  std::string httpProxy{};   // HTTP_PROXY, else http_proxy
  std::string httpsProxy{};  // HTTPS_PROXY, else https_proxy
  std::string noProxy{};     // NO_PROXY, else no_proxy

  // Reads the process environment now.
  static EnvironmentConfig FromProcess();
};

class ProxyChoice {
 public:
  enum class Kind { kNone, kFixed, kEnvironment };

  // Environment-based, with the variables read once per process.
  ProxyChoice();
  static ProxyChoice None();
  static ProxyChoice Fixed(Url proxy);
  static ProxyChoice FromEnvironment();
  static ProxyChoice FromConfig(const EnvironmentConfig& config);

  Kind GetKind() const { return kind_; }

  // The proxy for a request to `target`, or none.
  std::optional<Url> ProxyFor(const Url& target) const;

  struct Rules;  // the parsed environment

 private:
  explicit ProxyChoice(Kind kind) : kind_(kind) {}
  Kind kind_ = Kind::kEnvironment;
  std::optional<Url> fixed_;
  std::shared_ptr<const Rules> rules_;
};

struct Resolution {
  ProxyChoice choice;
  std::optional<Error> error;
};

// Chooses the proxy for a configured proxy URL text.
Resolution Resolve(std::string_view proxyURL);

// The process-wide proxy setting, empty until stored.
void StoreProxySetting(std::string value);
std::string LoadProxySetting();

}  // namespace vostrel::net::netproxy
