// Crash and trace reporting over the Sentry protocol.
//
// One process-wide hub holds the client (made by Init) and a scope of tags
// and contexts. Captures copy the scope, so tags given to one capture never
// reach a later event. Events and finished transactions are queued to a
// background sender (a full queue drops, the caller never blocks); Flush
// waits for the queue. Before an event leaves, it gets the tag "component"
// from the options unless it already has one.
//
// With no DSN, reporting is off: every operation does nothing, spans are
// inert and no trace header is ever added.
//
// The DSN and its keys are never written to a log line or an error text.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace vostrel::telemetry::sentry {

struct Options {
  std::string DSN{};
  std::string Environment{};  // empty: "production"
  std::string Release{};
  std::string ServerName{};
  std::string Component{};
  double TracesSampleRate = 0;  // exactly 0: 0.1
  bool Debug = false;           // the client's own notes on standard error
};

// The DSN to use: the environment variable VOSTREL_SENTRY_DSN when it is set
// (even to nothing), else the one built into the program.
std::string ConfiguredDSN();

// Starts reporting, replacing any earlier client and scope. An empty DSN
// leaves reporting off. A DSN that does not parse gives "sentry init: %w".
Status Init(const Options& options);

// The "machine" context: os, arch and, when non-empty, vostrel_uuid.
void SetSystemContext(std::string_view os, std::string_view arch, std::string_view machineUUID);
void SetTag(std::string_view key, std::string_view value);

using Tags = std::map<std::string, std::string>;

// Captures an error as an exception event with extra tags; nothing for none.
void CaptureError(const std::optional<Error>& error, const Tags& tags = {});

// Captures a fault caught at a boundary, at level fatal, with the calling
// thread's stack as the extra field "stacktrace", then flushes for at most
// two seconds. An Error is captured as an exception; any other value as the
// message "panic: %v".
void CaptureRecover(const Error& fault);
void CaptureRecover(std::string_view fault);
void CaptureRecover(const std::exception_ptr& fault);

namespace detail {
struct SpanState;
}

// A span of a trace; the first span of a trace is its transaction. Copies
// share the span. Finishing a transaction sends it with the child spans
// finished so far (when it was sampled). A default Span is inert.
class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<detail::SpanState> state) : state_(std::move(state)) {}

  bool Active() const { return state_ != nullptr; }
  void Finish() const;
  std::string TraceID() const;
  std::string SpanID() const;
  // "{trace id}-{span id}-{1|0}"; empty when inert.
  std::string TraceHeader() const;
  // The dynamic sampling context as a baggage header; may be empty.
  std::string Baggage() const;

 private:
  std::shared_ptr<detail::SpanState> state_;
};

// A span for an outgoing request, "METHOD url", operation "http.client": a
// child of the span `ctx` carries, else a new transaction. Returns the span
// and a context that carries it.
std::pair<Span, Context> StartHTTPSpan(const Context& ctx, std::string_view method,
                                       std::string_view url);

// The start-up transaction, operation "subprocess.init", continuing the
// trace given in SENTRY_TRACE (and SENTRY_BAGGAGE) when set.
Span StartSubprocessTransaction(std::string_view name);

// The span a context carries (inert when none).
Span SpanFromContext(const Context& ctx);

// Sets "sentry-trace" and "baggage" on a request made under a span.
void PropagateTraceHeader(const Context& ctx, net::HttpRequest& request);

// Waits up to `timeout` for queued events; true when all were handled.
bool Flush(Duration timeout);

}  // namespace vostrel::telemetry::sentry
