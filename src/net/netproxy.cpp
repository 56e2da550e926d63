/*
 * Chooses a proxy for each outgoing request. The proxy variables are parsed once into Rules, which
 * holds a proxy URL per scheme and the NO_PROXY list split into address-prefix and domain-suffix
 * entries. Copies of a ProxyChoice share one Rules, and ProxyFor consults it. Resolve checks
 * configured proxy text and gives either a fixed choice or the environment choice plus an error.
 * An atomic cell holds the process-wide setting text.
 */
#include "net/netproxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace vostrel::net::netproxy {
namespace {

// An address in its 16-byte form; IPv4 addresses are mapped.
using IP = std::array<unsigned char, 16>;

std::optional<IP> parseIP(std::string_view text) {
  std::string s(text);
  IP ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isV4(const IP& ip) {
  static constexpr IP kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(ip.begin(), ip.begin() + 12, kPrefix.begin());
}

// For IPv4, any 127.x.x.x address counts; for IPv6, only ::1 does.
bool isLoopback(const IP& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static constexpr IP kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kLoopback6;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// "host:port" split; false when the text is not of that form.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  // The split is at the last colon, so "[::1]:8080" gives host "::1" and port "8080". An
  // unbracketed host that still contains a colon, as in a bare "::1", is rejected, and the caller
  // then treats the whole entry as a host.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  return true;
}

std::optional<Url> parseEnvProxy(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto url = ParseURL(text);
  if (!url || url->scheme.empty() || url->host.empty()) {
    // A value without a scheme, such as "proxy:3128", means an HTTP proxy.
    if (auto withScheme = ParseURL("http://" + text)) return *withScheme;
  }
  if (!url) return std::nullopt;
  return *url;
}

// The upper-case variable wins only when it is set and non-empty. The lower-case one is used even
// when empty, and when both are absent the result is an empty string.
std::string getEnvAny(const char* upper, const char* lowerName) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lowerName); v != nullptr) return v;
  return "";
}

}  // namespace

struct ProxyChoice::Rules {
  struct IPMatch {
    IP ip;
    int prefixBits = 128;  // 128: the address itself
    std::string port;
  };
  struct DomainMatch {
    std::string suffix;  // ".example.com"
    bool matchHost = false;
    std::string port;
  };
  std::optional<Url> httpProxy;
  std::optional<Url> httpsProxy;
  bool matchAll = false;
  std::vector<IPMatch> ips;
  std::vector<DomainMatch> domains;

  // Entries are split at commas, trimmed and lower-cased, and empty entries are skipped. A "*"
  // ends parsing because nothing after it can change the outcome.
  explicit Rules(const EnvironmentConfig& config) {
    httpProxy = parseEnvProxy(config.httpProxy);
    httpsProxy = parseEnvProxy(config.httpsProxy);
    std::string_view list = config.noProxy;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string entry = lower(trimSpace(list.substr(0, comma)));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!entry.empty()) addEntry(entry);
      if (matchAll) return;
    }
  }

  void addEntry(const std::string& entry) {
    if (entry == "*") {
      matchAll = true;
      return;
    }
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto ip = parseIP(std::string_view(entry).substr(0, slash));
      int bits = std::atoi(entry.c_str() + slash + 1);
      if (ip && bits >= 0) ips.push_back({*ip, isV4(*ip) ? 96 + std::min(bits, 32) : bits, ""});
      return;
    }
    std::string host, port;
    if (splitHostPort(entry, host, port)) {
      if (host.empty()) return;
    } else {
      host = entry;
      port.clear();
      if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    }
    if (auto ip = parseIP(host)) {
      ips.push_back({*ip, 128, port});
      return;
    }
    // Domain entries become suffixes. "*.example.com" and ".example.com" match only subdomains,
    // while "example.com" becomes ".example.com" with matchHost set, so it also matches the domain
    // itself.
    if (host.starts_with("*.")) host = host.substr(1);
    bool matchHost = false;
    if (!host.starts_with('.')) {
      matchHost = true;
      host = "." + host;
    }
    domains.push_back({host, matchHost, port});
  }

  // Whole bytes are compared first, then the top bits of one byte. With bits = 100, bytes 0 to 11
  // must be equal and byte 12 is masked with 0xf0; bits of 0 match everything.
  static bool prefixMatch(const IP& a, const IP& b, int bits) {
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
      if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
  }

  // Returns false when the target must bypass the proxy. localhost and loopback addresses are
  // bypassed even before "*" is checked, address rules apply only to IP-literal hosts, and ports
  // compare as text.
  bool useProxy(const std::string& hostIn, const std::string& port) const {
    std::string host = lower(trimSpace(hostIn));
    if (host == "localhost") return false;
    auto ip = parseIP(host);
    if (ip && isLoopback(*ip)) return false;
    if (matchAll) return false;
    if (ip) {
      for (const auto& m : ips) {
        if (prefixMatch(m.ip, *ip, m.prefixBits) && (m.port.empty() || m.port == port)) {
          return false;
        }
      }
    }
    for (const auto& m : domains) {
      // With suffix ".example.com", "api.example.com" hits by suffix and "example.com" hits only
      // through matchHost. "badexample.com" misses, because the dot is part of the suffix.
      bool hit = host.ends_with(m.suffix) || (m.matchHost && host == m.suffix.substr(1));
      if (hit && (m.port.empty() || m.port == port)) return false;
    }
    return true;
  }
};

EnvironmentConfig EnvironmentConfig::FromProcess() {
  return {.httpProxy = getEnvAny("HTTP_PROXY", "http_proxy"),
          .httpsProxy = getEnvAny("HTTPS_PROXY", "https_proxy"),
          .noProxy = getEnvAny("NO_PROXY", "no_proxy")};
}

ProxyChoice::ProxyChoice() : ProxyChoice(FromEnvironment()) {}

ProxyChoice ProxyChoice::None() {
  return ProxyChoice(Kind::kNone);
}

ProxyChoice ProxyChoice::Fixed(Url proxy) {
  ProxyChoice c(Kind::kFixed);
  c.fixed_ = std::move(proxy);
  return c;
}

ProxyChoice ProxyChoice::FromEnvironment() {
  // Built on the first call, so later changes to the environment are not seen, and every returned
  // copy shares the same Rules.
  static const ProxyChoice process = FromConfig(EnvironmentConfig::FromProcess());
  return process;
}

ProxyChoice ProxyChoice::FromConfig(const EnvironmentConfig& config) {
  ProxyChoice c(Kind::kEnvironment);
  c.rules_ = std::make_shared<const Rules>(config);
  return c;
}

// A fixed proxy is returned for every target, whatever its scheme. The environment choice picks
// the HTTPS or HTTP proxy by a case-insensitive scheme match. It gives none for any other scheme
// or for an excluded host.
std::optional<Url> ProxyChoice::ProxyFor(const Url& target) const {
  switch (kind_) {
    case Kind::kNone:
      return std::nullopt;
    case Kind::kFixed:
      return fixed_;
    case Kind::kEnvironment:
      break;
  }
  const std::optional<Url>* proxy = nullptr;
  if (EqualFold(target.scheme, "https")) {
    proxy = &rules_->httpsProxy;
  } else if (EqualFold(target.scheme, "http")) {
    proxy = &rules_->httpProxy;
  }
  if (proxy == nullptr || !proxy->has_value()) return std::nullopt;
  if (!rules_->useProxy(target.Hostname(), target.PortOrDefault())) return std::nullopt;
  return *proxy;
}

// Blank text selects the environment choice with no error. Each rejection also returns the
// environment choice, and its message names at most the scheme, never the rest of the URL.
Resolution Resolve(std::string_view proxyURL) {
  std::string_view text = trimSpace(proxyURL);
  if (text.empty()) return {ProxyChoice::FromEnvironment(), std::nullopt};
  auto url = ParseURL(text);
  if (!url) return {ProxyChoice::FromEnvironment(), url.error()};
  if (url->scheme.empty()) {
    return {ProxyChoice::FromEnvironment(), Error("proxy URL missing scheme")};
  }
  std::string scheme = lower(url->scheme);
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return {ProxyChoice::FromEnvironment(),
            Errorf("unsupported proxy scheme {}", Quote(url->scheme))};
  }
  if (url->host.empty()) {
    return {ProxyChoice::FromEnvironment(), Error("proxy URL missing host")};
  }
  return {ProxyChoice::Fixed(std::move(*url)), std::nullopt};
}

namespace {
// Readers load the shared pointer atomically and copy the immutable string, so a concurrent store
// never exposes a half-written value. The cell is null until the first store, which
// LoadProxySetting reports as an empty string.
std::atomic<std::shared_ptr<const std::string>>& settingCell() {
  static std::atomic<std::shared_ptr<const std::string>> cell;
  return cell;
}
}  // namespace

void StoreProxySetting(std::string value) {
  settingCell().store(std::make_shared<const std::string>(std::move(value)));
}

std::string LoadProxySetting() {
  auto value = settingCell().load();
  return value ? *value : std::string();
}

}  // namespace vostrel::net::netproxy
