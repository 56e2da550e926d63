// An HTTP(S) client on libcurl.
//
// A client owns a pool of connections shared by all its requests; requests
// may run concurrently from any threads. Each request runs under a Context:
// cancellation or a deadline interrupts it at once, in any phase, even when
// the peer sends nothing. Redirects are followed by the client itself (at most
// `maxRedirects` requests in a chain); a request that carries an Authorization
// header follows redirects only to the same scheme, host and port unless told
// otherwise, and any other redirect response is returned as it is.
//
// Errors. A transport failure reads `<Method> "<url>": <cause>` with the URL
// stripped of user information and the cause in the conventional wording of
// the program's peers: "dial tcp 127.0.0.1:1: connect: connection refused",
// "dial tcp: lookup bad.host: no such host", "read tcp A->B: read: connection
// reset by peer", "EOF" (nothing received), "unexpected EOF" (closed inside a
// response), "net/http: TLS handshake timeout", "dial tcp A: i/o timeout",
// "write tcp A->B: write: broken pipe", "context canceled", "context deadline
// exceeded", "stopped after 10 redirects: too many redirects", "x509: ..."
// for refused certificates. Context ends keep their kinds (IsCanceled,
// IsDeadlineExceeded); I/O time-outs have the kind timeout; "EOF" the kind end
// of stream. A status other than 2xx is not an error.
//
// Copies of a client share its pool; the pool lives until the last copy and
// the last request in flight are gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/netproxy.h"

namespace vostrel::net {

namespace rootcerts {
class RootPool;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared without regard to case.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);
// Replaces every value of the header by one.
void SetHeader(Headers& headers, std::string_view name, std::string value);

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  // Reading stops after this many body bytes; the response is then marked
  // truncated, or the request fails when failOverLimit is set.
  std::optional<std::size_t> bodyLimit{};
  bool failOverLimit = false;
};

struct HttpResponse {
  int status = 0;
  Headers headers{};
  std::string body{};
  bool truncated = false;  // the body was cut at the request's limit
  // From the start of the request until the final response's headers had
  // all arrived (redirects included).
  Duration timeToHeaders{};
  std::string url{};  // the URL that gave this response, after redirects
};

// How connections are made. rootcerts::Transport() gives the program's
// standard settings.
struct TransportOptions {
  netproxy::ProxyChoice proxy = netproxy::ProxyChoice::FromEnvironment();
  // Trusted roots; none means OpenSSL's default verify paths.
  std::shared_ptr<const rootcerts::RootPool> roots{};
  bool verifyPeer = true;  // host names are verified whenever this is on
  Duration dialTimeout = std::chrono::seconds(30);
  Duration tlsHandshakeTimeout = std::chrono::seconds(10);
  Duration idleConnTimeout = std::chrono::seconds(90);
  std::size_t maxIdleConns = 100;
  bool http2 = true;        // used when the server offers it
  bool compression = true;  // asks for gzip and decodes it
};

struct ClientOptions {
  // Whole-request limit, redirects and body included; zero means none. Its
  // expiry reads "context deadline exceeded (Client.Timeout exceeded ...)".
  Duration timeout{0};
  int maxRedirects = 10;  // requests in one chain
  // Follow redirects only to the same scheme, host and port. Unset: on for
  // requests that carry an Authorization header.
  std::optional<bool> sameOriginRedirects{};
};

class HttpClient {
 public:
  explicit HttpClient(TransportOptions transport = {}, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = default;
  HttpClient& operator=(const HttpClient&) = default;
  HttpClient(HttpClient&&) noexcept = default;
  HttpClient& operator=(HttpClient&&) noexcept = default;

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vostrel::net
