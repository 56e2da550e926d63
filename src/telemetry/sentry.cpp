/*
 * Implements Sentry reporting through a hub that lives until the process ends and holds the
 * current Client and Scope under one mutex. Each capture snapshots both and builds an event on its
 * own copy of the scope with eventBase. submit then wraps the event in a three-line envelope for
 * the client's EnvelopeSender. For tracing, all SpanStates of one trace share a Transaction: child
 * spans collect in it, and finishing the root span sends the transaction with them. Spans travel
 * in a Context under the address of kSpanKey, and sentry-trace and baggage texts from the
 * environment let a subprocess continue its parent's trace.
 */
#include "telemetry/sentry.h"

#include <execinfo.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "net/rootcerts.h"
#include "telemetry/sentry_transport.h"

namespace vostrel::telemetry::sentry {
namespace {

constexpr std::size_t kQueueCapacity = 100;
constexpr auto kSendTimeout = std::chrono::seconds(30);
// How long a fault capture waits for the queue, so a failing process gives its report a bounded
// chance to leave.
constexpr auto kRecoverFlush = std::chrono::seconds(2);

// Held by shared pointer so that a capture or transaction in flight keeps the client it started
// with even after Init replaces the hub's client.
struct Client {
  Options options;
  std::string publicKey;
  std::unique_ptr<EnvelopeSender> sender;
};

struct Scope {
  Tags tags;
  Json contexts = Json::object();
  Json extra = Json::object();
  std::string level;
};

struct Hub {
  std::mutex mu;
  std::shared_ptr<Client> client;
  Scope scope;
};

// Lives until the process ends: a capture may come from any thread at any
// time, static destruction included.
Hub& hub() {
  static Hub* h = new Hub();
  return *h;
}

// Copies the client pointer and the whole scope under the lock, so callers edit their own copy and
// never hold the lock while building or sending an event.
std::pair<std::shared_ptr<Client>, Scope> snapshot() {
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  return {h.client, h.scope};
}

// Each byte becomes two lowercase hex digits, so 16 bytes give a 32-character id and 8 give 16.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(bytes));
  std::string out;
  for (unsigned char b : buf)
    out += fmt::format("{:02x}", b);
  return out;
}

// Keeps the top 53 bits of a random 64-bit value and divides by 2^53, giving a double in [0, 1);
// for example, top bits equal to 2^52 give 0.5.
double randomUnit() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return static_cast<double>(v >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}

double nowSeconds() {
  using namespace std::chrono;
  return static_cast<double>(
             duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
         1e6;
}

// At most 64 frames, one symbol line each; the reporter's own frames are part of the text.
std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string text;
  for (int i = 0; i < n && symbols != nullptr; ++i) {
    text += symbols[i];
    text += '\n';
  }
  std::free(symbols);
  return text;
}

// A fresh event id on every call. An empty release, server name, extra or level is left out
// instead of being sent blank.
Json eventBase(const Client& client, const Scope& scope) {
  Json e = Json::object();
  e["event_id"] = randomHex(16);
  e["timestamp"] = nowSeconds();
  e["platform"] = "native";
  e["environment"] = client.options.Environment;
  if (!client.options.Release.empty()) e["release"] = client.options.Release;
  if (!client.options.ServerName.empty()) e["server_name"] = client.options.ServerName;
  e["tags"] = scope.tags;
  e["contexts"] = scope.contexts;
  if (!scope.extra.empty()) e["extra"] = scope.extra;
  if (!scope.level.empty()) e["level"] = scope.level;
  e["sdk"] = {{"name", "vostrel.native"}, {"version", "1.0.0"}};
  return e;
}

// The envelope is a header line, an item header with the type and the payload's byte length, then
// the payload. The payload is encoded first so the length matches it exactly.
void submit(const Client& client, const Json& event, std::string_view type, const Json& trace) {
  Json header = {{"event_id", event["event_id"]}};
  if (!trace.empty()) header["trace"] = trace;
  std::string payload = EncodeJSON(event);
  std::string envelope = EncodeJSON(header) + "\n" +
                         EncodeJSON(Json{{"type", type}, {"length", payload.size()}}) + "\n" +
                         payload + "\n";
  client.sender->Submit(std::move(envelope));
}

// Error and message events go through the hook that adds the component.
void submitEvent(const Client& client, Json event) {
  // A component tag already on the event wins over the one from the options.
  if (!client.options.Component.empty() && !event["tags"].contains("component")) {
    event["tags"]["component"] = client.options.Component;
  }
  submit(client, event, "event", Json::object());
}

// Follows only the first cause of each error, at most ten deep, so a long or cyclic chain cannot
// run unbounded. The list is reversed: "read config" wrapping "open file" gives ["open file",
// "read config"].
Json exceptionOf(const Error& error) {
  std::vector<const Error*> chain;
  for (const Error* e = &error; e != nullptr && chain.size() < 10;) {
    chain.push_back(e);
    e = e->Causes().empty() ? nullptr : e->Causes().front().get();
  }
  Json values = Json::array();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    values.push_back({{"type", "Error"}, {"value", (*it)->Text()}});
  }
  return {{"values", values}};
}

// Changes only the snapshot copy, so the fatal level and stack trace never reach the hub's scope
// or later events.
void captureFault(const std::optional<Error>& error, std::string_view message) {
  auto [client, scope] = snapshot();
  if (!client) return;
  scope.level = "fatal";
  scope.extra["stacktrace"] = stackTrace();
  Json event = eventBase(*client, scope);
  if (error) {
    event["exception"] = exceptionOf(*error);
  } else {
    event["message"] = {{"formatted", fmt::format("panic: {}", message)}};
  }
  submitEvent(*client, std::move(event));
  client->sender->Flush(kRecoverFlush);
}

// Keeps unreserved characters and turns every other byte, each byte of a multibyte character
// included, into uppercase %XX; "a b" becomes "a%20b".
std::string percentEncode(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// Decodes %XX only when two hex digits follow; a stray or truncated percent sign is kept, so "50%"
// stays "50%" while "a%2Cb" becomes "a,b".
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Accepts lowercase digits only, so an uppercase id makes the whole trace header invalid.
bool isHex(std::string_view s, std::size_t length) {
  return s.size() == length && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

struct IncomingTrace {
  std::string traceId;
  std::string parentSpanId;
  std::optional<bool> sampled;
};

// Needs a 32-hex trace id, a 16-hex span id and an optional flag of 0 or 1. Two parts leave
// sampled empty, while four parts or a flag of "2" give nullopt.
std::optional<IncomingTrace> parseTraceHeader(std::string_view text) {
  text = trim(text);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dash = text.find('-', start);
    // For the last piece, the npos count takes the rest of the text.
    parts.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() < 2 || parts.size() > 3 || !isHex(parts[0], 32) || !isHex(parts[1], 16))
    return std::nullopt;
  IncomingTrace t{std::string(parts[0]), std::string(parts[1]), std::nullopt};
  if (parts.size() == 3) {
    if (parts[2] != "0" && parts[2] != "1") return std::nullopt;
    t.sampled = parts[2] == "1";
  }
  return t;
}

// The "sentry-" members of a baggage header.
std::map<std::string, std::string> parseBaggage(std::string_view text) {
  // Properties after ';', members without '=' and keys not starting with "sentry-" are skipped,
  // and the 7-character prefix is cut; a repeated key keeps its last value.
  // "sentry-release=1%2E0;p=x, other=y" gives {release: "1.0"}.
  std::map<std::string, std::string> dsc;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view member = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    member = member.substr(0, member.find(';'));
    std::size_t eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(member.substr(0, eq));
    if (!key.starts_with("sentry-")) continue;
    dsc[std::string(key.substr(7))] = percentDecode(trim(member.substr(eq + 1)));
  }
  return dsc;
}

// Only its address matters: it is the Context key under which spans are stored.
const char kSpanKey = 0;

}  // namespace

namespace detail {

// mu guards dsc, dscFrozen, spans and done once the transaction is shared; sampleRate is set only
// when sampling was decided locally.
struct Transaction {
  std::shared_ptr<Client> client;
  std::string name;
  std::string traceId;
  bool sampled = false;
  std::optional<double> sampleRate;
  std::mutex mu;
  std::map<std::string, std::string> dsc;
  bool dscFrozen = false;
  std::vector<Json> spans;
  bool done = false;
};

// finished is shared by all copies of a Span, so only one Finish ever takes effect.
struct SpanState {
  std::shared_ptr<Transaction> tx;
  bool root = false;
  std::string spanId = randomHex(8);
  std::string parentSpanId;
  std::string op;
  std::string description;
  double start = nowSeconds();
  std::atomic<bool> finished{false};

  Json traceContext() const {
    Json t = {{"trace_id", tx->traceId}, {"span_id", spanId}, {"op", op}, {"status", "ok"}};
    if (!parentSpanId.empty()) t["parent_span_id"] = parentSpanId;
    if (!description.empty()) t["description"] = description;
    return t;
  }
};

}  // namespace detail

namespace {

// Reuses the parent's trace id or makes a new one. An inherited flag decides sampling; otherwise a
// draw is compared with TracesSampleRate, so rate 0.1 and draw 0.42 mean not sampled. The root
// span's parent is the incoming span id.
std::shared_ptr<detail::SpanState> newTransaction(std::shared_ptr<Client> client, std::string name,
                                                  std::string op,
                                                  const std::optional<IncomingTrace>& parent) {
  auto tx = std::make_shared<detail::Transaction>();
  tx->name = std::move(name);
  tx->traceId = parent ? parent->traceId : randomHex(16);
  if (parent && parent->sampled) {
    tx->sampled = *parent->sampled;
  } else {
    tx->sampleRate = client->options.TracesSampleRate;
    tx->sampled = randomUnit() < *tx->sampleRate;
  }
  tx->client = std::move(client);
  auto span = std::make_shared<detail::SpanState>();
  span->tx = tx;
  span->root = true;
  span->op = std::move(op);
  span->description = tx->name;
  if (parent) span->parentSpanId = parent->parentSpanId;
  return span;
}

std::map<std::string, std::string> dscOf(const detail::Transaction& tx) {
  std::map<std::string, std::string> dsc = {{"trace_id", tx.traceId},
                                            {"public_key", tx.client->publicKey},
                                            {"environment", tx.client->options.Environment},
                                            {"transaction", tx.name},
                                            {"sampled", tx.sampled ? "true" : "false"}};
  if (!tx.client->options.Release.empty()) dsc["release"] = tx.client->options.Release;
  if (tx.sampleRate) dsc["sample_rate"] = FormatFloat(*tx.sampleRate);
  return dsc;
}

// The transaction's sampling context; made from the transaction and frozen
// the first time it is asked for, unless it came with the trace.
std::map<std::string, std::string> frozenDsc(detail::Transaction& tx) {
  // Freezing makes the baggage on outgoing requests and the transaction's envelope header agree
  // even when built at different times.
  std::lock_guard lock(tx.mu);
  if (!tx.dscFrozen) {
    tx.dsc = dscOf(tx);
    tx.dscFrozen = true;
  }
  return tx.dsc;
}

}  // namespace

std::string ConfiguredDSN() {
  // getenv is non-null for a variable set to nothing, which yields an empty DSN and leaves
  // reporting off.
  if (const char* fromEnv = std::getenv("VOSTREL_SENTRY_DSN")) return fromEnv;
  return VOSTREL_BUILTIN_SENTRY_DSN;
}

Status Init(const Options& options) {
  std::shared_ptr<Client> client;
  // With an empty DSN the client stays null, so the hub is cleared below.
  if (!options.DSN.empty()) {
    auto dsn = Dsn::Parse(options.DSN);
    if (!dsn) return Fail(Error::Wrap("sentry init", dsn.error()));
    client = std::make_shared<Client>();
    client->options = options;
    client->options.DSN.clear();
    if (client->options.Environment.empty()) client->options.Environment = "production";
    // Exactly 0 becomes 0.1, so a zero rate cannot switch tracing off; other values are kept as
    // given.
    if (client->options.TracesSampleRate == 0) client->options.TracesSampleRate = 0.1;
    client->publicKey = dsn->publicKey;
    if (options.Debug) {
      std::fprintf(stderr, "[sentry] reporting to project %s at %s\n", dsn->projectId.c_str(),
                   dsn->host.c_str());
    }
    client->sender = std::make_unique<EnvelopeSender>(
        std::move(*dsn), net::HttpClient(net::rootcerts::Transport(), {.timeout = kSendTimeout}),
        kQueueCapacity, options.Debug);
  }
  Hub& h = hub();
  std::shared_ptr<Client> old;
  {
    std::lock_guard lock(h.mu);
    // The old client is held until the function returns, so it is released only after the lock is
    // dropped.
    old = std::exchange(h.client, client);
    // The reset discards earlier tags and contexts, so SetTag and SetSystemContext must follow
    // Init.
    h.scope = Scope{};
  }
  return {};
}

void SetSystemContext(std::string_view os, std::string_view arch, std::string_view machineUUID) {
  Json machine = {{"os", os}, {"arch", arch}};
  if (!machineUUID.empty()) machine["vostrel_uuid"] = machineUUID;
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  // Without a client the context is discarded, not kept for a later Init.
  if (h.client) h.scope.contexts["machine"] = std::move(machine);
}

void SetTag(std::string_view key, std::string_view value) {
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  if (h.client) h.scope.tags[std::string(key)] = std::string(value);
}

void CaptureError(const std::optional<Error>& error, const Tags& tags) {
  if (!error) return;
  auto [client, scope] = snapshot();
  if (!client) return;
  // Given tags override scope tags with the same key, for this event only.
  for (const auto& [k, v] : tags)
    scope.tags[k] = v;
  Json event = eventBase(*client, scope);
  event["level"] = "error";
  event["exception"] = exceptionOf(*error);
  submitEvent(*client, std::move(event));
}

void CaptureRecover(const Error& fault) {
  captureFault(fault, "");
}

void CaptureRecover(std::string_view fault) {
  captureFault(std::nullopt, fault);
}

void CaptureRecover(const std::exception_ptr& fault) {
  // Rethrows to read what() from standard exceptions; any other thrown type gets a fixed message.
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    captureFault(std::nullopt, e.what());
  } catch (...) {
    captureFault(std::nullopt, "unknown exception");
  }
}

void Span::Finish() const {
  if (!state_ || state_->finished.exchange(true)) return;
  double end = nowSeconds();
  detail::Transaction& tx = *state_->tx;
  if (!state_->root) {
    Json span = state_->traceContext();
    span["trace_id"] = tx.traceId;
    span["start_timestamp"] = state_->start;
    span["timestamp"] = end;
    std::lock_guard lock(tx.mu);
    // A child finished after its root is dropped, since the transaction has already been sent or
    // discarded.
    if (!tx.done) tx.spans.push_back(std::move(span));
    return;
  }
  std::vector<Json> spans;
  {
    std::lock_guard lock(tx.mu);
    // done is set before the sampling check, so even an unsampled transaction stops collecting
    // children.
    tx.done = true;
    spans.swap(tx.spans);
  }
  if (!tx.sampled) return;
  // The scope is taken at finish time, but the transaction's own client is used even if Init has
  // since replaced the hub's.
  auto [client, scope] = snapshot();
  Json event = eventBase(*tx.client, scope);
  event["type"] = "transaction";
  event["transaction"] = tx.name;
  event["transaction_info"] = {{"source", "custom"}};
  event["start_timestamp"] = state_->start;
  event["timestamp"] = end;
  event["contexts"]["trace"] = state_->traceContext();
  event["spans"] = spans;
  Json trace = Json::object();
  for (const auto& [k, v] : frozenDsc(tx))
    trace[k] = v;
  submit(*tx.client, event, "transaction", trace);
}

std::string Span::TraceID() const {
  return state_ ? state_->tx->traceId : "";
}

std::string Span::SpanID() const {
  return state_ ? state_->spanId : "";
}

std::string Span::TraceHeader() const {
  if (!state_) return "";
  return fmt::format("{}-{}-{}", state_->tx->traceId, state_->spanId,
                     state_->tx->sampled ? "1" : "0");
}

std::string Span::Baggage() const {
  if (!state_) return "";
  std::string out;
  // Only values are percent-encoded; {environment: production, sampled: true} gives
  // "sentry-environment=production,sentry-sampled=true".
  for (const auto& [k, v] : frozenDsc(*state_->tx))
    out += fmt::format("{}sentry-{}={}", out.empty() ? "" : ",", k, percentEncode(v));
  return out;
}

std::pair<Span, Context> StartHTTPSpan(const Context& ctx, std::string_view method,
                                       std::string_view url) {
  std::string description = fmt::format("{} {}", method, url);
  auto parentState = std::static_pointer_cast<const detail::SpanState>(ctx.Value(&kSpanKey));
  std::shared_ptr<detail::SpanState> state;
  // A child shares the parent's transaction, and with it its client and sampling decision.
  if (parentState) {
    state = std::make_shared<detail::SpanState>();
    state->tx = parentState->tx;
    state->parentSpanId = parentState->spanId;
    state->op = "http.client";
    state->description = std::move(description);
  } else {
    auto [client, scope] = snapshot();
    // With no parent and reporting off, the span is inert and ctx comes back unchanged.
    if (!client) return {Span(), ctx};
    state = newTransaction(std::move(client), std::move(description), "http.client", std::nullopt);
  }
  Context carrying = Context::WithValue(ctx, &kSpanKey, state);
  return {Span(std::move(state)), std::move(carrying)};
}

Span StartSubprocessTransaction(std::string_view name) {
  auto [client, scope] = snapshot();
  if (!client) return Span();
  std::optional<IncomingTrace> incoming;
  const char* traceEnv = std::getenv("SENTRY_TRACE");
  // A malformed SENTRY_TRACE gives nullopt, so a new trace starts and SENTRY_BAGGAGE is never
  // read.
  if (traceEnv != nullptr && *traceEnv != '\0') incoming = parseTraceHeader(traceEnv);
  auto state = newTransaction(std::move(client), std::string(name), "subprocess.init", incoming);
  if (incoming) {
    detail::Transaction& tx = *state->tx;
    const char* baggageEnv = std::getenv("SENTRY_BAGGAGE");
    if (baggageEnv != nullptr && *baggageEnv != '\0') tx.dsc = parseBaggage(baggageEnv);
    // A continued trace keeps the sampling context it was given, even an
    // empty one.
    tx.dscFrozen = true;
  }
  return Span(std::move(state));
}

Span SpanFromContext(const Context& ctx) {
  auto value = ctx.Value(&kSpanKey);
  if (!value) return Span();
  return Span(std::const_pointer_cast<detail::SpanState>(
      std::static_pointer_cast<const detail::SpanState>(value)));
}

void PropagateTraceHeader(const Context& ctx, net::HttpRequest& request) {
  Span span = SpanFromContext(ctx);
  if (!span.Active()) return;
  net::SetHeader(request.headers, "sentry-trace", span.TraceHeader());
  // The baggage header is left out when empty, as for a continued trace that came without baggage.
  if (std::string baggage = span.Baggage(); !baggage.empty())
    net::SetHeader(request.headers, "baggage", baggage);
}

bool Flush(Duration timeout) {
  auto [client, scope] = snapshot();
  // With reporting off nothing was queued, so nothing is pending.
  if (!client) return true;
  return client->sender->Flush(timeout);
}

}  // namespace vostrel::telemetry::sentry
