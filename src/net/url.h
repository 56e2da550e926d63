// URL parsing with the rules and error texts of the program's peers: a
// scheme is letters first, then letters, digits, "+", "-" or "."; an authority
// follows "//"; a port is digits only; percent escapes are checked; a bare
// "host:port" is read as an opaque URL whose scheme is the host. Parse errors
// read `parse "<url>": <reason>` with any user information of the URL masked,
// so that proxy credentials never reach a log line through an error.
//
// Thread-safety: reentrant. Nothing blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::net {

struct Url {
  std::string scheme;                   // as written; compare with EqualFold
  std::string opaque;                   // "8080" in "localhost:8080"
  std::optional<std::string> username;  // decoded; set when the URL has "user@"
  std::optional<std::string> password;  // decoded; set when the URL has "user:pass@"
  std::string host;                     // host and port as written: "[::1]:443", "a.b"
  std::string path;                     // as written (escapes kept)
  std::string rawQuery;                 // after "?", without it

  // The host without port or IPv6 brackets.
  std::string Hostname() const;
  // The port digits, empty when none.
  std::string Port() const;
  // The port, or the scheme's default (80 for http, 443 for https, 1080 for
  // socks5) when none was written.
  std::string PortOrDefault() const;
  // scheme://host... without user information, path escaped for the wire.
  std::string Redacted() const;
};

Result<Url> ParseURL(std::string_view text);

// Case-insensitive ASCII comparison.
bool EqualFold(std::string_view a, std::string_view b);

// `text` with everything between "scheme://" and the last "@" of the
// authority replaced by "***"; unchanged when there is no "@". Works on texts
// that do not parse.
std::string RedactUserInfo(std::string_view text);

// The request target to put on the wire: the path with characters that may
// not appear in it percent-escaped (existing escapes kept), then "?" and the
// query with spaces and control bytes escaped.
std::string EscapedRequestTarget(const Url& url);

}  // namespace vostrel::net
