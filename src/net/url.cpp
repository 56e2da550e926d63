/*
 * Parses URL text into a Url and renders it back. ParseURL cuts off the fragment, and parseInto
 * rejects control bytes, peels off scheme and query, then stores an opaque part or parses
 * authority and path. parseAuthority splits user information from the host, parseHost checks the
 * port and any IPv6 zone, and unescape validates percent escapes under each part's Mode, using
 * shouldEscape for which literal bytes that part allows. The accessors split the stored host text
 * on demand; EscapedRequestTarget escapes path and query again for the wire.
 */
#include "net/url.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vostrel::net {
namespace {

enum class Mode { kHost, kZone, kUserPassword, kPath, kQuery, kFragment };

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// True when `c` may not appear literally in the given part. Letters, digits and "-_.~" always
// pass, and host and zone also allow sub-delimiters, ":", brackets, "<", ">" and '"'. Reserved
// characters depend on the part: a path escapes only "?", user information escapes "@", "/", "?"
// and ":", a query escapes all of them, and a fragment escapes none. Example: "@" gives false for
// kPath and true for kUserPassword.
bool shouldEscape(char c, Mode mode) {
  if (isAlpha(c) || isDigit(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQuery:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Checks the escapes of `s` and decodes them.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two hex digits after "%". "%4" at the end fails, and the quoted excerpt is
      // then shorter than three bytes.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Fail(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      // In a host, an escape whose first digit is 0-7 would decode to ASCII and is refused unless
      // it is "%25". So "%41" fails while "%C3" is accepted.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
      continue;
    }
    // Literal ASCII that the host rules forbid, such as a space or "/", is refused; bytes of 0x80
    // or more are not checked here.
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        shouldEscape(c, mode)) {
      return Fail(fmt::format("invalid character {} in host name", Quote(s.substr(i, 1))));
    }
    out.push_back(c);
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Fail(fmt::format("invalid port {} after host", Quote(colonPort)));
    }
    // An IPv6 zone runs from "%25" to "]" and is unescaped under the looser zone rules, while the
    // rest stays under host rules. Example: "[fe80::1%25en0]:8080" becomes "[fe80::1%en0]:8080".
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto before = unescape(host.substr(0, zone), Mode::kHost);
      if (!before) return before;
      auto zonePart = unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!zonePart) return zonePart;
      auto after = unescape(host.substr(close), Mode::kHost);
      if (!after) return after;
      return *before + *zonePart + *after;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Fail(fmt::format("invalid port {} after host", Quote(colonPort)));
    }
  }
  return unescape(host, Mode::kHost);
}

Status parseAuthority(std::string_view authority, Url& url) {
  // The last "@" splits user information from host, so "a@b@c" has user "a@b" and host "c". The
  // host is parsed first, so its errors take precedence.
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  // The first ":" splits name from password, so a password may contain ":". Without one, password
  // stays unset, while an empty name, as in "@h", is still set.
  size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!user) return Fail(user.error());
  url.username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return Fail(pass.error());
    url.password = std::move(*pass);
  }
  return {};
}

Status parseInto(std::string_view raw, Url& url) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("net/url: invalid control character in URL");
    }
  }
  if (raw == "*") {
    url.path.assign(1, '*');
    return {};
  }
  std::string_view rest = raw;
  // A scheme is a letter followed by letters, digits, "+", "-" or ".", ended by ":".
  // "localhost:8080" gets scheme "localhost" and rest "8080", while "1a:b" gets no scheme.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      url.scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // A lone trailing "?" is dropped without a query. Otherwise the first "?" starts rawQuery, so
  // "/a?b?c" keeps "b?c".
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // After a scheme, text not starting with "/" is stored as opaque and no host is parsed. Without
  // a scheme, a colon in the first segment is refused, as in "1a:b".
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return {};
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  // An authority follows "//", but without a scheme "///x" stays a path. The authority runs to the
  // next "/", which begins the path.
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto st = parseAuthority(authority, url); !st) return st;
  }
  // The path is only validated here; the stored path keeps its escapes.
  if (auto path = unescape(rest, Mode::kPath); !path) return Fail(path.error());
  url.path = std::string(rest);
  return {};
}

// "host:port" into its parts, brackets of an IPv6 address removed.
std::pair<std::string, std::string> splitHostPort(std::string_view host) {
  // A port is taken only when digits follow the last ":". "[::1]:443" gives "::1" and "443"; in
  // "[::1]" the text after the last ":" is "1]", so the whole text is the name and only the
  // brackets are removed.
  std::string_view name = host, port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  return {std::string(name), std::string(port)};
}

}  // namespace

Result<Url> ParseURL(std::string_view text) {
  // Everything after the first "#" is the fragment. It is validated only when the rest parsed, and
  // it is never stored.
  std::string_view raw = text.substr(0, text.find('#'));
  Url url;
  Status st = parseInto(raw, url);
  if (st && raw.size() < text.size()) {
    if (auto frag = unescape(text.substr(raw.size() + 1), Mode::kFragment); !frag) {
      st = Fail(frag.error());
    }
  }
  if (!st) {
    return Fail(fmt::format("parse {}: {}", Quote(RedactUserInfo(text)), st.error().Text()));
  }
  return url;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string RedactUserInfo(std::string_view text) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t sep = text.find("://");
  size_t start = (sep != std::string_view::npos && sep < at) ? sep + 3 : 0;
  return fmt::format("{}***{}", text.substr(0, start), text.substr(at));
}

std::string Url::Hostname() const {
  return splitHostPort(host).first;
}

std::string Url::Port() const {
  return splitHostPort(host).second;
}

std::string Url::PortOrDefault() const {
  std::string port = Port();
  if (!port.empty()) return port;
  if (EqualFold(scheme, "https")) return "443";
  if (EqualFold(scheme, "http")) return "80";
  if (EqualFold(scheme, "socks5") || EqualFold(scheme, "socks5h")) return "1080";
  return "";
}

std::string EscapedRequestTarget(const Url& url) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  auto escapeByte = [&](std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  std::string out;
  std::string_view path = url.path.empty() ? std::string_view("/") : std::string_view(url.path);
  for (size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    // A valid existing escape is kept; a "%" without two hex digits after it becomes "%25". Other
    // bytes outside the allowed set become uppercase escapes: "/a b" gives "/a%20b", and UTF-8 "é"
    // gives "%C3%A9".
    bool escaped = c == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2]);
    bool allowed =
        isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (escaped || allowed) {
      out += static_cast<char>(c);
    } else {
      escapeByte(out, c);
    }
  }
  if (!url.rawQuery.empty()) {
    out += '?';
    for (char ch : url.rawQuery) {
      auto c = static_cast<unsigned char>(ch);
      // Only spaces, control bytes and bytes of 0x7f or more are escaped in the query; "&", "="
      // and "%" pass unchanged.
      if (c <= 0x20 || c >= 0x7f) {
        escapeByte(out, c);
      } else {
        out += ch;
      }
    }
  }
  return out;
}

std::string Url::Redacted() const {
  if (!opaque.empty()) return fmt::format("{}:{}", scheme, opaque);
  return fmt::format("{}://{}{}", scheme, host, EscapedRequestTarget(*this));
}

}  // namespace vostrel::net
