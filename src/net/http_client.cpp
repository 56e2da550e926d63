/*
 * Runs HTTP requests through libcurl and returns them as HttpResponse values or wrapped errors. Do
 * checks the request and may bound the context with the client timeout. Impl::run then follows
 * redirects one hop at a time. Each hop builds a curl header list, borrows a Slot from the idle
 * pool and configures its easy handle. It then drives the slot's multi handle in a loop that
 * enforces the dial and TLS handshake deadlines and wakes when the context ends, and turns curl's
 * result into a response or an error. All slots share one curl share handle for DNS and, where
 * allowed, TLS sessions; each kind of shared data has its own mutex, and the idle pool is guarded
 * by `mu`.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "net/rootcerts.h"
#include "net/tls_verify.h"
#include "net/transfer_error.h"
#include "net/url.h"

namespace vostrel::net {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// libcurl's global state is set up once, before any handle exists.
void globalInit() {
  // A function-local static is initialized exactly once, even when several threads make the first
  // call at the same moment.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Rejects the empty string, control bytes, space, DEL, every byte above ASCII and the listed
// separators. For example, "GET" passes, but "GE T" and "GET:" fail.
bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// CR, LF or NUL inside a value would split or cut the "Name: value" line that hop hands to curl.
bool validHeaderValue(std::string_view value) {
  return std::ranges::none_of(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Keeps the first character and lowercases the ASCII capitals after it, so "POST" becomes "Post"
// and "GET" becomes "Get". An empty method gives "".
std::string methodOp(std::string_view method) {
  std::string op(method.substr(0, 1));
  for (char c : method.substr(std::min<size_t>(1, method.size()))) {
    op += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return op;
}

// EVP_EncodeBlock writes four characters for each started group of three bytes plus a NUL, and
// returns the count without the NUL. For "u:pw" (4 bytes) the buffer is 4*2+1=9 and n is 8, so the
// resize drops the NUL.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Case-insensitive. For from "example.com" (11 chars) and to "api.example.com" (15), index
// 15-11-1=3 holds '.' and the tail matches, so this is true; "badexample.com" has 'd' at index 2,
// so it is false.
bool sameHostOrSubdomain(const std::string& from, const std::string& to) {
  return EqualFold(from, to) ||
         (to.size() > from.size() && to[to.size() - from.size() - 1] == '.' &&
          EqualFold(std::string_view(to).substr(to.size() - from.size()), from));
}

// One easy handle in a multi handle of its own: a transfer runs on it while
// the owning thread waits in curl_multi_poll, which a context end can wake.
// The multi handle keeps the slot's connections between requests.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Sockets opened for the current transfer, to tell when TCP got
  // connected: curl records its connect time only once TLS is done too.
  // They live here because curl closes a connection's socket long after the
  // transfer that opened it.
  std::vector<int> fresh;
  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    // The multi handle keeps at most four idle connections for this slot.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L);
  }
  ~Slot() {
    // The easy handle is always removed from the multi handle in hop before a slot reaches the
    // pool, so the two can be freed separately.
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct SlistDeleter {
  // Frees the whole list, so the header strings outlive the transfer only as long as the Slist
  // does.
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The state of one request on the wire (one hop of a redirect chain).
struct Transfer {
  HttpResponse response;
  // When set, onBody stores at most this many body bytes.
  std::optional<std::size_t> limit;
  bool overLimit = false;
  // Set once curl reports that the connection, including any TLS handshake, is ready to carry the
  // request.
  bool prereqDone = false;
  std::optional<TimePoint> connectedAt;
  TimePoint start;
  // Left at its default value if the blank line that ends the headers never arrives.
  TimePoint headersAt;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

// A status line clears the headers, so only the last response's headers are kept (for example
// after a 100 Continue). The blank line stamps headersAt. Lines with no colon are dropped.
// Returning the full size tells curl the data was taken.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
  } else if (line == "\r\n" || line == "\n") {
    t->headersAt = Clock::now();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    auto trim = [](std::string_view s) {
      size_t b = s.find_first_not_of(" \t\r\n");
      if (b == std::string_view::npos) return std::string_view();
      return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
    };
    t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

// With limit 100, 90 bytes stored and a 20-byte chunk, 10 bytes are appended and overLimit is set.
// Returning 0 makes curl end with CURLE_WRITE_ERROR, which hop treats as a limit hit.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->limit && t->response.body.size() + n > *t->limit) {
    t->response.body.append(data, *t->limit - t->response.body.size());
    t->overLimit = true;
    return 0;  // stops the transfer
  }
  t->response.body.append(data, n);
  return n;
}

// curl calls this after connecting and before sending the request; from then on hop stops applying
// the dial and handshake deadlines.
int onPrereq(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->prereqDone = true;
  return CURL_PREREQFUNC_OK;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  // SOCK_CLOEXEC keeps the socket out of child processes. The fd is recorded so checkConnected can
  // probe it.
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd >= 0) static_cast<Slot*>(user)->fresh.push_back(fd);
  return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  // The fd leaves `fresh` before it is closed, so checkConnected never probes a number that the
  // system may already have given to another file.
  std::erase(static_cast<Slot*>(user)->fresh, fd);
  return ::close(fd);
}

// Notes the moment one of the transfer's sockets got connected.
void checkConnected(const Slot& slot, Transfer& t) {
  // The first observed connection time stays fixed; the loop polls at most about once per second,
  // so the time is when the loop noticed, not the exact moment.
  if (t.connectedAt) return;
  for (int fd : slot.fresh) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // getpeername succeeds only on a connected socket, so a pending non-blocking connect is
    // skipped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      t.connectedAt = Clock::now();
      return;
    }
  }
}

CURLcode onSslContext(CURL*, void* sslctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  const auto* pool = static_cast<const rootcerts::RootPool*>(user);
  // With a root pool, the pool sets up the context. Without one, VerifyPeerChain replaces
  // OpenSSL's default chain check. configure installs this callback only when verifyPeer is on.
  if (pool != nullptr) {
    pool->Configure(ctx);
  } else {
    SSL_CTX_set_cert_verify_callback(ctx, detail::VerifyPeerChain, nullptr);
  }
  return CURLE_OK;
}

// Before 8.10, libcurl with OpenSSL hands one session object to connections
// running on different threads, which OpenSSL does not allow: a data race in
// the session's certificate list that can corrupt memory. With such a
// libcurl each handle keeps its own sessions (a new connection on another
// handle makes a full handshake; pooled connections are unaffected).
bool canShareTlsSessions() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // A null version record counts as an old libcurl, so sessions stay per handle.
  return info != nullptr && info->version_num >= 0x080a00;
}

}  // namespace

// Returns the first case-insensitive match. An empty value comes back as "", which callers can
// tell apart from an absent header.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

void SetHeader(Headers& headers, std::string_view name, std::string value) {
  // Every case-insensitive duplicate is removed first, so the header ends up once, at the end,
  // spelled as `name`.
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

struct HttpClient::Impl {
  TransportOptions transport;
  ClientOptions options;
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data value, indexed by that value in lock and unlock.
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;

  Impl(TransportOptions t, ClientOptions o) : transport(std::move(t)), options(o) {
    globalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (canShareTlsSessions()) {
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    // The callbacks find the mutexes through `this`. Impl lives behind a shared_ptr, so its
    // address never changes.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  }
  ~Impl() {
    // Pooled easy handles still point at the share handle (they are reset only when next used), so
    // they go first; curl refuses to free a share that is still in use.
    idle.clear();
    curl_share_cleanup(share);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // The access mode is ignored: reads take the same exclusive lock as writes.
    static_cast<Impl*>(user)->shareLocks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->shareLocks[data].unlock();
  }

  std::unique_ptr<Slot> acquire() {
    std::lock_guard lock(mu);
    // Reuses the most recently released slot, whose connections are likeliest to still be open.
    // Callers own the slot until they release it.
    if (idle.empty()) return std::make_unique<Slot>();
    auto slot = std::move(idle.back());
    idle.pop_back();
    return slot;
  }
  void release(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mu);
    // A maxIdleConns of 0 still keeps one slot. A slot over the cap is destroyed on return, which
    // closes its connections.
    if (idle.size() < std::max<std::size_t>(transport.maxIdleConns, 1))
      idle.push_back(std::move(slot));
  }

  struct Hop {
    std::string method;
    Url url;
    Headers headers;
    std::string body;
    // Bodies are sent with a length, even an empty one for the methods that
    // conventionally carry one.
    bool SendsBody() const {
      // A DELETE with no body sends none, while a POST with an empty body sends Content-Length 0.
      return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    }
  };

  Result<HttpResponse> run(const Context& ctx, const HttpRequest& request, const Url& target,
                           TimePoint start);
  // `redirectTo` receives the absolute Location of a redirect response.
  Result<HttpResponse> hop(const Context& ctx, const Hop& hop, const HttpRequest& request,
                           TimePoint start, std::string& redirectTo);
  void configure(CURL* easy, const Hop& hop, Transfer& t, curl_slist* headers,
                 const std::optional<Url>& proxy) const;
};

HttpClient::HttpClient(TransportOptions transport, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(transport), options)) {}

HttpClient::~HttpClient() = default;

// Errors about the method are not wrapped in "op url:", while scheme, host, header and context
// errors are. A context that has already ended fails before any network work.
Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) const {
  TimePoint start = Clock::now();
  auto url = ParseURL(request.url);
  if (!url) return Fail(url.error());
  std::string op = methodOp(request.method);
  auto wrap = [&](const Error& cause) {
    return Error::WithCause(fmt::format("{} {}: {}", op, Quote(url->Redacted()), cause.Text()),
                            cause);
  };
  if (!EqualFold(url->scheme, "http") && !EqualFold(url->scheme, "https")) {
    return Fail(wrap(Errorf("unsupported protocol scheme {}", Quote(url->scheme))));
  }
  if (url->host.empty()) return Fail(wrap(Error("http: no Host in request URL")));
  if (!isToken(request.method))
    return Fail(Errorf("net/http: invalid method {}", Quote(request.method)));
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name))
      return Fail(wrap(Errorf("net/http: invalid header field name {}", Quote(name))));
    if (!validHeaderValue(value)) {
      return Fail(wrap(Errorf("net/http: invalid header field value for {}", Quote(name))));
    }
  }
  if (auto err = ctx.Err()) return Fail(wrap(*err));
  std::shared_ptr<Impl> impl = impl_;  // keeps the pool for this request
  // A timeout of zero or less means the caller's context is the only limit.
  if (impl->options.timeout <= Duration::zero()) return impl->run(ctx, request, *url, start);

  auto [limited, cancel] = Context::WithTimeout(ctx, impl->options.timeout);
  auto result = impl->run(limited, request, *url, start);
  // Releases the timer the limited context holds, whatever the result.
  cancel();
  // A deadline hit while the caller's own context is still live can only come from the client
  // timeout, so it gets the client timeout text. If the caller's context ended, its own error
  // passes through.
  if (!result && !ctx.Done() && IsDeadlineExceeded(result.error())) {
    return Fail(wrap(Error::Timeout(
        "context deadline exceeded (Client.Timeout exceeded while awaiting headers)")));
  }
  return result;
}

Result<HttpResponse> HttpClient::Impl::run(const Context& ctx, const HttpRequest& request,
                                           const Url& target, TimePoint start) {
  Hop current{request.method, target, request.headers, request.body};
  // URL credentials yield a Basic header only when the caller set none. Username "u" with no
  // password encodes "u:".
  if (target.username && !FindHeader(current.headers, "Authorization")) {
    SetHeader(current.headers, "Authorization",
              "Basic " + base64(*target.username + ":" + target.password.value_or("")));
  }
  // By default, a request that carries Authorization follows redirects only to the same scheme,
  // host and port.
  bool sameOrigin = options.sameOriginRedirects.value_or(
      FindHeader(current.headers, "Authorization").has_value());
  // `requests` counts hops. With maxRedirects 2, the first redirect is followed, and a redirect
  // from the second hop fails with "stopped after 2 redirects". A limit of 0 or 1 fails on the
  // first redirect.
  for (int requests = 1;; ++requests) {
    std::string redirectTo;
    auto response = hop(ctx, current, request, start, redirectTo);
    if (!response) return response;
    int status = response->status;
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A redirect with no Location, or one that does not parse, comes back to the caller as an
    // ordinary response, not as an error.
    if (!redirect || redirectTo.empty()) return response;
    auto next = ParseURL(redirectTo);
    if (!next) return response;
    if (sameOrigin && !(EqualFold(next->scheme, current.url.scheme) &&
                        EqualFold(next->Hostname(), current.url.Hostname()) &&
                        next->PortOrDefault() == current.url.PortOrDefault())) {
      // A redirect that leaves the origin under the same-origin rule is also returned as a plain
      // response.
      return response;
    }
    if (requests >= options.maxRedirects) {
      Error cause(
          fmt::format("stopped after {} redirects: too many redirects", options.maxRedirects));
      return Fail(Error::WithCause(
          fmt::format("{} {}: {}", methodOp(current.method), Quote(next->Redacted()), cause.Text()),
          cause));
    }
    // 301, 302 and 303 turn any method other than GET or HEAD into GET and drop the body and its
    // headers. 307 and 308 resend the same method and body.
    if (status != 307 && status != 308) {
      if (current.method != "GET" && current.method != "HEAD") current.method = "GET";
      current.body.clear();
      std::erase_if(current.headers, [](const auto& h) {
        return EqualFold(h.first, "Content-Type") || EqualFold(h.first, "Content-Length");
      });
    }
    // The check is always against the first target, and erased headers are never restored. So
    // example.com to api.example.com keeps credentials, while a hop to other.org drops them for
    // that hop and every later one.
    if (!sameHostOrSubdomain(target.Hostname(), next->Hostname())) {
      std::erase_if(current.headers, [](const auto& h) {
        return EqualFold(h.first, "Authorization") || EqualFold(h.first, "Www-Authenticate") ||
               EqualFold(h.first, "Cookie") || EqualFold(h.first, "Cookie2");
      });
    }
    current.url = std::move(*next);
  }
}

void HttpClient::Impl::configure(CURL* easy, const Hop& hop, Transfer& t, curl_slist* headers,
                                 const std::optional<Url>& proxy) const {
  // Userinfo is left out of the wire URL; it has already become an Authorization header in run.
  std::string wireURL =
      fmt::format("{}://{}{}", hop.url.scheme, hop.url.host, EscapedRequestTarget(hop.url));
  curl_easy_setopt(easy, CURLOPT_URL, wireURL.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Stops curl from using signals for its timeouts, which matters when many threads run transfers.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorBuffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  // curl does not copy this list. hop's Slist keeps it alive until the transfer has ended.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  if (hop.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (hop.SendsBody()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      // The body is passed by pointer, not copied. It belongs to the Hop, which outlives the
      // transfer inside hop.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body.data());
    }
  }

  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   transport.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (transport.compression && !FindHeader(hop.headers, "Accept-Encoding")) {
    // curl decodes gzip only when it asked for it. When the caller sets Accept-Encoding, the body
    // comes back as the server sent it.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  }
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  // Pooled connections idle longer than idleConnTimeout are not reused.
  curl_easy_setopt(
      easy, CURLOPT_MAXAGE_CONN,
      static_cast<long>(duration_cast<std::chrono::seconds>(transport.idleConnTimeout).count()));
  // The dial and handshake limits are enforced by the request loop with their
  // own error texts; curl's limit is only a backstop behind them.
  auto backstop = transport.dialTimeout + transport.tlsHandshakeTimeout + std::chrono::seconds(1);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(duration_cast<milliseconds>(backstop).count()));

  for (CURLoption version : {CURLOPT_SSLVERSION, CURLOPT_PROXY_SSLVERSION}) {
    // TLS 1.2 is the lowest version allowed, both to the server and to an HTTPS proxy.
    curl_easy_setopt(easy, version, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  }
  long verify = transport.verifyPeer ? 1L : 0L;
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify);
  // A value of 2 makes curl check the certificate's host name, and 0 turns that check off.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify * 2);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
  if (transport.verifyPeer) {
    if (transport.roots) {
      // Our pool replaces curl's CA file; nothing is loaded per connection.
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    // A null pool pointer makes onSslContext install VerifyPeerChain instead.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA,
                     const_cast<rootcerts::RootPool*>(transport.roots.get()));
  }

  // The proxy is always chosen here; curl must not consult the environment.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  // The proxy's CONNECT response headers never reach onHeader.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (proxy) {
    // socks5h makes the proxy, not this process, resolve the target host name.
    std::string scheme = EqualFold(proxy->scheme, "socks5") ? "socks5h" : proxy->scheme;
    std::string proxyURL = fmt::format("{}://{}", scheme, proxy->host);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxyURL.c_str());
    if (proxy->username) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy->username->c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy->password.value_or("").c_str());
    }
  } else {
    // An empty proxy string turns proxying off for this handle, even when a proxy environment
    // variable is set.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
}

Result<HttpResponse> HttpClient::Impl::hop(const Context& ctx, const Hop& h,
                                           const HttpRequest& request, TimePoint start,
                                           std::string& redirectTo) {
  // The proxy is chosen again for each hop, because a redirect can change the host.
  std::optional<Url> proxy = transport.proxy.ProxyFor(h.url);
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : h.headers) {
    // "Name;" is curl's way of sending a header with an empty value; "Name:" alone would remove
    // that header.
    raw = curl_slist_append(raw, (value.empty() ? name + ";" : name + ": " + value).c_str());
  }
  // curl adds these on its own; the request carries only what the caller set.
  for (const char* drop : {"Accept:", "Expect:"}) {
    // strlen minus one drops the colon, so "Accept:" is looked up as "Accept".
    if (!FindHeader(h.headers, std::string_view(drop, std::strlen(drop) - 1)))
      raw = curl_slist_append(raw, drop);
  }
  if (h.SendsBody() && !FindHeader(h.headers, "Content-Type"))
    raw = curl_slist_append(raw, "Content-Type:");
  Slist headers(raw);

  // The callbacks point at this local Transfer, so it must outlive the poll loop and the
  // CollectFacts call below it.
  Transfer t;
  t.limit = request.bodyLimit;
  t.start = Clock::now();
  auto slot = acquire();
  // Clears the last hop's options, including the callback data that pointed at an earlier
  // Transfer.
  curl_easy_reset(slot->easy);
  configure(slot->easy, h, t, headers.get(), proxy);
  // Sockets of pooled connections are forgotten here. A reused connection then reaches prereq at
  // once, which ends the deadline checks without connectedAt being set.
  slot->fresh.clear();
  curl_easy_setopt(slot->easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(slot->easy, CURLOPT_OPENSOCKETDATA, slot.get());
  curl_easy_setopt(slot->easy, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(slot->easy, CURLOPT_CLOSESOCKETDATA, slot.get());
  detail::ResetVerifyNote();

  CURLM* multi = slot->multi;
  curl_multi_add_handle(multi, slot->easy);
  // Wakes curl_multi_poll as soon as the context ends, so cancellation is not held up by the poll
  // wait. `wake` is released before the slot goes back to the pool.
  CallbackRegistration wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  bool isTLS = EqualFold(h.url.scheme, "https") || (proxy && EqualFold(proxy->scheme, "https"));
  std::optional<Error> stopped;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    if (running == 0) break;
    if (auto err = ctx.Err()) {
      stopped = *err;
      break;
    }
    TimePoint now = Clock::now();
    checkConnected(*slot, t);
    Duration wait = milliseconds(1000);
    // Before connect and prereq, the dial limit applies from t.start. After connect, HTTPS gets
    // the handshake limit from connectedAt until prereq. For example, with a 30 s dial limit and
    // 29.6 s gone, the wait shrinks to 400 ms.
    if (!t.connectedAt && !t.prereqDone) {
      if (now - t.start >= transport.dialTimeout) {
        stopped = DialTimeout(h.url, proxy);
        break;
      }
      wait = std::min<Duration>(wait, transport.dialTimeout - (now - t.start));
    } else if (isTLS && !t.prereqDone) {
      TimePoint connected = *t.connectedAt;
      if (now - connected >= transport.tlsHandshakeTimeout) {
        stopped = Error::Timeout("net/http: TLS handshake timeout");
        break;
      }
      wait = std::min<Duration>(wait, transport.tlsHandshakeTimeout - (now - connected));
    }
    // A wait that rounds down to 0 ms becomes 1 ms, so the loop never spins without blocking.
    int waitMs = static_cast<int>(std::max<long>(1, duration_cast<milliseconds>(wait).count()));
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
  wake.Reset();

  CURLcode code = CURLE_OK;
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
    // Drains every message, and the last DONE result wins. If none arrived, as after an early
    // stop, `code` stays CURLE_OK.
    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  }
  TransferFacts facts =
      CollectFacts(slot->easy, code, t.errorBuffer, h.url, proxy, t.connectedAt.has_value());
  long status = 0;
  curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  // FOLLOWLOCATION is never set, so curl only reports the absolute Location here and leaves the
  // following to run.
  if (curl_easy_getinfo(slot->easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    redirectTo = location;
  }
  // Removing the easy handle lets the next owner add it again; its connections stay cached in the
  // slot's multi handle.
  curl_multi_remove_handle(multi, slot->easy);
  release(std::move(slot));

  std::string op = methodOp(h.method);
  auto wrap = [&](const Error& cause) {
    return Error::WithCause(fmt::format("{} {}: {}", op, Quote(h.url.Redacted()), cause.Text()),
                            cause);
  };
  // A stop from the context or from a deadline outranks whatever code curl reported.
  if (stopped) return Fail(wrap(*stopped));
  if (code == CURLE_WRITE_ERROR && t.overLimit) {
    if (request.failOverLimit) {
      return Fail(wrap(Errorf("http: response body larger than {} bytes", *request.bodyLimit)));
    }
    // Without failOverLimit, the response keeps exactly bodyLimit bytes and is marked truncated.
    t.response.truncated = true;
  } else if (code != CURLE_OK) {
    return Fail(wrap(MapTransferError(facts)));
  }
  t.response.status = static_cast<int>(status);
  // Measured from Do's start, so it covers earlier redirect hops as well.
  t.response.timeToHeaders = duration_cast<Duration>(t.headersAt - start);
  t.response.url = h.url.Redacted();
  return std::move(t.response);
}

}  // namespace vostrel::net
