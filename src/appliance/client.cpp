/*
 * Implements the appliance HTTP client. New assembles a transport with proxy and trusted roots,
 * strips trailing slashes from the base URL and fixes the request timeout. retryableGet and
 * retryablePost both run through retrying, which calls get or request under a per-attempt deadline
 * and backs off with retryDelay. It stops on success, on a non-transient error, when attempts run
 * out, or when the caller's context ends. send turns any non-200 status into an "HTTP <status>:
 * <body>" error, and isTransientError parses that same text back to decide on a retry. The log
 * helpers blank secret-named JSON members recursively before a body is logged.
 */
#include "appliance/client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "base/text.h"
#include "log/logger.h"
#include "net/netproxy.h"
#include "net/rootcerts.h"
#include "net/url.h"
#include "telemetry/sentry.h"

namespace vostrel::appliance {
namespace {

namespace sentry = telemetry::sentry;
using namespace std::chrono_literals;

// Used when New is given a zero or negative timeout.
constexpr Duration kDefaultTimeout = 60s;
constexpr std::size_t kLogBodyLimit = 500;
// Far above any queue listing the appliance sends; a peer that streams more
// is cut off rather than allowed to fill memory.
constexpr std::size_t kMaxResponseBody = 32u << 20;

// Each phrase is matched as a substring of the lowercased error text, so "unexpected EOF" matches
// "eof".
constexpr std::array<std::string_view, 12> kTransientPhrases = {
    "connection refused",
    "connection reset",
    "no such host",
    "i/o timeout",
    "timeout awaiting response",
    "tls handshake timeout",
    "network is unreachable",
    "temporary failure",
    "context deadline exceeded",
    "eof",
    "broken pipe",
    "connection timed out",
};

// Compared for exact equality with the trimmed, lowercased key; isSensitiveLogField also catches
// any key ending in _password or _jwt.
constexpr std::array<std::string_view, 12> kSensitiveFields = {
    "jwt",       "apikey",     "api_key",     "agentkey",     "password",      "agent_key",
    "jwt_token", "privatekey", "private_key", "signed_grant", "authorization", "jump_proxy_jwt",
};

// Only A to Z are changed, so other bytes pass through untouched, whatever the locale.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Building the log text of a body costs a parse; skip it when nobody reads it.
bool debugLogging() {
  auto l = logger::Default();
  return l && l->DebugMode();
}

// For a sanitized text of 600 bytes, the first 500 bytes are kept and "... (truncated)" is
// appended.
std::string bodyLogText(std::string_view body) {
  std::string text = sanitizeJSONForLog(body);
  if (text.size() > kLogBodyLimit) {
    text.resize(kLogBodyLimit);
    text += "... (truncated)";
  }
  return text;
}

// Empty version and build with no UUIDs give "VostrelAgent_v4/unknown/windows"; biosUUID "B" and
// uuid "U" add "/B/U" before "/windows".
std::string defaultUserAgent(std::string_view version, std::string_view build,
                             std::string_view biosUUID, std::string_view uuid) {
  std::string agent = fmt::format("VostrelAgent_{}/{}", version.empty() ? "v4" : version,
                                  build.empty() ? "unknown" : build);
  if (!biosUUID.empty()) agent += fmt::format("/{}", biosUUID);
  if (!uuid.empty()) agent += fmt::format("/{}", uuid);
  return agent + "/windows";
}

// A decimal integer with an optional sign and nothing else.
std::optional<int> parseStatus(std::string_view s) {
  // The '+' is stripped by hand because from_chars does not accept it. A trailing character, as in
  // "503x", fails the end check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

Error parentExpired(std::string_view verb, std::string_view path, int attempts, const Error& last) {
  // The last transient error is quoted in the text and attached as the cause.
  return Error::WithCause(fmt::format("{} {}: parent context expired after {} attempt(s): {}", verb,
                                      path, attempts, last.Text()),
                          last);
}

// Finishes the request's span on every way out.
class SpanScope {
 public:
  explicit SpanScope(sentry::Span span) : span_(std::move(span)) {}
  ~SpanScope() { span_.Finish(); }
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  sentry::Span span_;
};

}  // namespace

// With the defaults (1 s, factor 2, cap 30 s), attempts 1 to 5 give 1, 2, 4, 8 and 16 s, and
// attempt 6 reaches 32 s, so it returns 30 s. Attempt 1 returns InitialDelay unchanged, even when
// that exceeds MaxDelay.
Duration retryDelay(const RetryConfig& config, int attempt) {
  Duration wait = config.InitialDelay;
  const auto cap = static_cast<double>(config.MaxDelay.count());
  for (int k = 1; k < attempt; ++k) {
    double next = static_cast<double>(wait.count()) * config.BackoffFactor;
    // Also catches a factor that makes the product NaN.
    if (!(next <= cap)) return config.MaxDelay;
    wait = Duration(static_cast<Duration::rep>(next));
  }
  return wait;
}

Client::Client(net::HttpClient httpClient, std::string baseURL, std::string apiKey,
               std::string userAgent, std::string uuid, std::string biosUUID, bool debugMode,
               RetryConfig retryConfig)
    : httpClient(std::move(httpClient)),
      baseURL(std::move(baseURL)),
      apiKey(std::move(apiKey)),
      userAgent(std::move(userAgent)),
      uuid(std::move(uuid)),
      biosUUID(std::move(biosUUID)),
      debugMode(debugMode),
      retryConfig(std::move(retryConfig)) {}

std::shared_ptr<Client> Client::New(std::string baseURL, std::string apiKey,
                                    std::string_view proxyURL, Duration timeout,
                                    std::string userAgent, std::string uuid, std::string biosUUID,
                                    std::string_view version, std::string_view build,
                                    bool debugMode, std::optional<RetryConfig> retryConfig,
                                    std::shared_ptr<const net::rootcerts::RootPool> roots) {
  // Only an empty userAgent is replaced; any given value is used verbatim.
  if (userAgent.empty()) userAgent = defaultUserAgent(version, build, biosUUID, uuid);

  net::TransportOptions transport = net::rootcerts::Transport();
  if (!proxyURL.empty()) {
    net::netproxy::Resolution resolved = net::netproxy::Resolve(proxyURL);
    // resolved.choice is taken whether or not resolution reported an error, and the warning then
    // says the environment's settings apply.
    transport.proxy = resolved.choice;
    if (resolved.error) {
      // The setting may carry proxy credentials; only its masked form is logged.
      logger::LogWarnf("Invalid proxy URL {} for API client, falling back to env: {}",
                       Quote(net::RedactUserInfo(proxyURL)), *resolved.error);
    }
  }
  if (roots) transport.roots = std::move(roots);

  while (!baseURL.empty() && baseURL.back() == '/')
    baseURL.pop_back();
  net::ClientOptions options;
  options.timeout = timeout > Duration::zero() ? timeout : kDefaultTimeout;

  // Plain new is used because the constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<Client>(
      new Client(net::HttpClient(std::move(transport), options), std::move(baseURL),
                 std::move(apiKey), std::move(userAgent), std::move(uuid), std::move(biosUUID),
                 debugMode, retryConfig.value_or(RetryConfig{})));
}

Result<std::string> Client::retryableGet(const Context& ctx, std::string_view path) const {
  return retrying(ctx, false, path, {});
}

Result<std::string> Client::retryablePost(const Context& ctx, std::string_view path,
                                          std::string_view body) const {
  return retrying(ctx, true, path, body);
}

Result<std::string> Client::retrying(const Context& ctx, bool post, std::string_view path,
                                     std::string_view body) const {
  const std::string_view verb = post ? "POST" : "GET";
  // A policy with a negative retry count still makes one attempt.
  const int attempts = std::max(retryConfig.MaxRetries, 0) + 1;
  std::optional<Error> last;
  for (int i = 0;; ++i) {
    // This point is reached only after every earlier attempt failed transiently, so last is always
    // set here.
    if (i >= attempts) {
      Error err = Error::WithCause(
          fmt::format("{} {} failed after {} attempts: {}", verb, path, attempts, last->Text()),
          *last);
      sentry::CaptureError(err,
                           {{"component", "api"}, {"operation", post ? "http_post" : "http_get"}});
      return Fail(std::move(err));
    }
    // Checked before each attempt. Before the first attempt, the context's own error is returned
    // unchanged; after that, it is wrapped with the attempt count and the last error.
    if (std::optional<Error> done = ctx.Err()) {
      if (i == 0) return Fail(std::move(*done));
      return Fail(parentExpired(verb, path, i, *last));
    }
    if (i > 0) {
      // The wait before attempt i + 1 uses retryDelay(i), so the first retry waits InitialDelay.
      Duration wait = retryDelay(retryConfig, i);
      logger::LogDebugf("Retrying {} {} (attempt {}/{}) after {}", verb, path, i + 1, attempts,
                        FormatDuration(wait));
      // WaitFor returning false means the context ended during the wait; i is the number of
      // attempts already made.
      if (!ctx.WaitFor(wait)) return Fail(parentExpired(verb, path, i, *last));
    }

    // Each attempt's deadline derives from ctx, so it ends at whichever comes first. It is
    // released before any back-off wait.
    auto [attemptCtx, release] = Context::WithTimeout(ctx, retryConfig.PerAttemptTimeout);
    Result<std::string> result =
        post ? request(attemptCtx, "POST", path, body) : get(attemptCtx, path);
    release();

    if (result) {
      if (i > 0) logger::LogInfof("{} {} succeeded on attempt {}", verb, path, i + 1);
      return result;
    }
    // A non-transient error, such as an HTTP 404, is returned as is; send has already reported
    // non-200 statuses.
    if (!isTransientError(result.error())) {
      logger::LogDebugf("{} {} failed with non-retryable error", verb, path);
      return result;
    }
    logger::LogWarnf("{} {} failed with transient error (attempt {}/{})", verb, path, i + 1,
                     attempts);
    // Only the latest transient error is kept for the final message.
    last = std::move(result.error());
  }
}

Result<std::string> Client::get(const Context& ctx, std::string_view path) const {
  std::string url = baseURL + std::string(path);
  // SpanScope finishes the span on every return, including the URL-parse failure below.
  auto [span, spanCtx] = sentry::StartHTTPSpan(ctx, "GET", path);
  SpanScope scope(span);

  // The parsed URL is discarded; this step only rejects a malformed baseURL + path before anything
  // is sent.
  if (auto parsed = net::ParseURL(url); !parsed) {
    logger::LogErrorf("Failed to create GET request for {}: {}", url, parsed.error());
    return Fail(Error::Wrap("failed to create request", parsed.error()));
  }
  net::HttpRequest req{.method = "GET", .url = url};
  setHeaders(req);
  sentry::PropagateTraceHeader(spanCtx, req);

  logger::LogDebugf("GET {}", url);
  return send(spanCtx, req, "GET", "http_get");
}

Result<std::string> Client::request(const Context& ctx, std::string_view method,
                                    std::string_view path, std::string_view body) const {
  std::string url = baseURL + std::string(path);
  auto [span, spanCtx] = sentry::StartHTTPSpan(ctx, method, path);
  SpanScope scope(span);

  if (auto parsed = net::ParseURL(url); !parsed) {
    logger::LogErrorf("Failed to create {} request for {}: {}", method, url, parsed.error());
    return Fail(Error::Wrap("failed to create request", parsed.error()));
  }
  net::HttpRequest req{.method = std::string(method), .url = url, .body = std::string(body)};
  setHeaders(req);
  // Content-Type is set only on this path, so GET requests carry none.
  net::SetHeader(req.headers, "Content-Type", "application/json");
  sentry::PropagateTraceHeader(spanCtx, req);

  logger::LogDebugf("{} {} (payload: {} bytes)", method, url, body.size());
  return send(spanCtx, req, method, "http_post");
}

Result<std::string> Client::send(const Context& ctx, net::HttpRequest& req, std::string_view method,
                                 std::string_view operation) const {
  // Bounds the response read to kMaxResponseBody.
  req.bodyLimit = kMaxResponseBody;
  req.failOverLimit = true;
  // The client reads the whole body before it returns, so a body that breaks
  // off is reported here as well.
  Result<net::HttpResponse> res = httpClient.Do(ctx, req);
  if (!res) {
    logger::LogDebugf("{} request failed for {}: {}", method, req.url, res.error());
    return Fail(Error::Wrap("request failed", res.error()));
  }

  // logText stays empty unless debug logging is on.
  std::string logText = debugLogging() ? bodyLogText(res->body) : std::string();
  logger::LogDebugf("Response from {}: {} {}", req.url, res->status, logText);
  // Any status other than 200, including 204, is an error. The raw, unredacted body goes into the
  // text that isTransientError later parses.
  if (res->status != 200) {
    logger::LogDebugf("HTTP error from {}: {} {}", req.url, res->status, logText);
    Error err = Errorf("HTTP {}: {}", res->status, res->body);
    sentry::CaptureError(err, {{"component", "api"},
                               {"operation", std::string(operation)},
                               {"status_code", std::to_string(res->status)}});
    return Fail(std::move(err));
  }
  return std::move(res->body);
}

void Client::setHeaders(net::HttpRequest& req) const {
  net::SetHeader(req.headers, "User-Agent", userAgent);
  // X-VOSTREL-UUID is omitted when uuid is empty, and apiKey is never added as a header.
  if (!uuid.empty()) net::SetHeader(req.headers, "X-VOSTREL-UUID", uuid);
}

bool Client::isTransientError(const std::optional<Error>& err) const {
  if (!err) return false;
  const std::string& text = err->Text();
  // "HTTP 503: busy" yields the head "503", which is retried when 503 is in RetryableErrors. "HTTP
  // 404: unexpected eof" falls through to the phrase check, which still matches "eof".
  if (text.starts_with("HTTP ")) {
    // Without a colon, find returns npos and substr keeps the whole text.
    std::string_view head = std::string_view(text).substr(0, text.find(':'));
    head.remove_prefix(5);
    if (auto status = parseStatus(TrimSpace(head))) {
      const auto& codes = retryConfig.RetryableErrors;
      if (std::find(codes.begin(), codes.end(), *status) != codes.end()) return true;
    }
  }
  std::string lower = asciiLower(text);
  return std::any_of(kTransientPhrases.begin(), kTransientPhrases.end(),
                     [&](std::string_view phrase) { return lower.contains(phrase); });
}

std::string sanitizeJSONForLog(std::string_view body) {
  // An empty body returns empty without parsing, and a body that does not parse is returned as it
  // is.
  if (body.empty()) return "";
  Result<Json> parsed = ParseJSON(body);
  if (!parsed) return std::string(body);
  return std::string(TrimSpace(EncodeJSON(redactSensitiveJSON(*parsed), JsonOptions::ForLog())));
}

Json redactSensitiveJSON(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) {
      // A sensitive key's whole value becomes "<redacted>", even when it is an object or array,
      // without descending into it.
      out[key] = isSensitiveLogField(key) ? Json("<redacted>") : redactSensitiveJSON(member);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value)
      out.push_back(redactSensitiveJSON(element));
    return out;
  }
  return value;
}

bool isSensitiveLogField(std::string_view key) {
  // " API_Key " trims and lowercases to "api_key", which matches. "db_password" matches by suffix,
  // and "passwords" matches neither rule.
  std::string k = asciiLower(TrimSpace(key));
  if (std::find(kSensitiveFields.begin(), kSensitiveFields.end(), k) != kSensitiveFields.end())
    return true;
  return k.ends_with("_password") || k.ends_with("_jwt");
}

}  // namespace vostrel::appliance
