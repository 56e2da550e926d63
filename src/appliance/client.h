// The appliance's HTTPS JSON client. Every call is a series of attempts
// with exponential back-off, each under its own deadline; every request
// carries the same identity headers (User-Agent, X-VOSTREL-UUID); request and
// response bodies are logged only at debug level and only with secret members
// blanked out. Non-200 statuses and calls that ran out of attempts are
// reported to crash reporting.
//
// The agent key is held by the client and never sent: the appliance knows the
// machine by its UUID over the TLS connection.
//
// Errors are values: "HTTP %d: %s" (status, raw body) for a status other than
// 200, "request failed: %w" for a transport failure, "GET %s failed after %d
// attempts: %w" when retries ran out, "GET %s: parent context expired after
// %d attempt(s): %w" when the caller's context ended between attempts (POST
// alike). Bodies handed back are never redacted.
//
// Thread-safety: a Client is immutable after New and may be used from any
// number of threads; connections are pooled. Calls block until they succeed,
// fail or the caller's context ends; waits between attempts end early on
// cancellation.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appliance/agent_actions.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace vostrel::net::rootcerts {
class RootPool;
}

namespace vostrel::appliance {

struct RetryConfig {
  int MaxRetries = 3;  // attempts = MaxRetries + 1
  Duration InitialDelay = std::chrono::seconds(1);
  Duration MaxDelay = std::chrono::seconds(30);
  double BackoffFactor = 2.0;
  std::vector<int> RetryableErrors = {429, 500, 502, 503, 504};
  Duration PerAttemptTimeout = std::chrono::seconds(10);
};

// The wait before attempt `attempt` + 1 (attempt counts from 1): InitialDelay
// multiplied by BackoffFactor attempt - 1 times, truncated to whole
// nanoseconds each time, MaxDelay as soon as a product exceeds it.
Duration retryDelay(const RetryConfig& config, int attempt);

class Client final : public AgentActionsAPI {
 public:
  // `timeout` is the whole-request limit (zero: 60 s). An empty `userAgent`
  // builds "VostrelAgent_<version>/<build>[/<biosUUID>][/<uuid>]/windows".
  // `retryConfig` replaces the whole default policy when given. A bad
  // `proxyURL` is logged and the environment's proxy settings are used.
  // `roots` replaces the process-wide trusted roots (tests pass their own CA).
  static std::shared_ptr<Client> New(
      std::string baseURL, std::string apiKey, std::string_view proxyURL, Duration timeout,
      std::string userAgent, std::string uuid, std::string biosUUID, std::string_view version,
      std::string_view build, bool debugMode, std::optional<RetryConfig> retryConfig,
      std::shared_ptr<const net::rootcerts::RootPool> roots = nullptr);

  // GET or POST of baseURL + path under the retry policy; the response body.
  Result<std::string> retryableGet(const Context& ctx, std::string_view path) const;
  Result<std::string> retryablePost(const Context& ctx, std::string_view path,
                                    std::string_view body) const;

  // Whether a failed attempt may be retried: a status from RetryableErrors,
  // or a text naming a network failure.
  bool isTransientError(const std::optional<Error>& err) const;

  const std::string& UserAgent() const { return userAgent; }

  // Agent-action endpoints (agent_actions.cpp).
  Result<std::vector<models::AgentActionTask>> GetPendingAgentActions(
      const Context& ctx, const std::string& machineUUID) override;
  Status PickupAgentAction(const Context& ctx, const std::string& machineUUID,
                           const std::string& actionUUID) override;
  Status CompleteAgentAction(const Context& ctx, const std::string& machineUUID,
                             const std::string& actionUUID, const std::string& stdoutText,
                             const std::string& stderrText, int exitCode,
                             const Json& outputData) override;
  Status FailAgentAction(const Context& ctx, const std::string& machineUUID,
                         const std::string& actionUUID, const std::string& errorMessage,
                         const std::string& stdoutText, const std::string& stderrText, int exitCode,
                         const Json& outputData) override;

 private:
  Client(net::HttpClient httpClient, std::string baseURL, std::string apiKey, std::string userAgent,
         std::string uuid, std::string biosUUID, bool debugMode, RetryConfig retryConfig);

  // The retry loop of both verbs; `post` picks the single-attempt operation.
  Result<std::string> retrying(const Context& ctx, bool post, std::string_view path,
                               std::string_view body) const;
  Result<std::string> get(const Context& ctx, std::string_view path) const;
  Result<std::string> request(const Context& ctx, std::string_view method, std::string_view path,
                              std::string_view body) const;
  // Sends a built request and turns its outcome into the body or an error.
  Result<std::string> send(const Context& ctx, net::HttpRequest& req, std::string_view method,
                           std::string_view operation) const;
  void setHeaders(net::HttpRequest& req) const;

  net::HttpClient httpClient;
  std::string baseURL;
  std::string apiKey;  // held, never transmitted
  std::string userAgent;
  std::string uuid;
  std::string biosUUID;
  bool debugMode = false;
  RetryConfig retryConfig;
};

// The text to log for a response body: JSON with secret members replaced by
// "<redacted>", members sorted, "<", ">" and "&" unescaped; anything that is
// not JSON as it is.
std::string sanitizeJSONForLog(std::string_view body);
Json redactSensitiveJSON(const Json& value);
bool isSensitiveLogField(std::string_view key);

}  // namespace vostrel::appliance
