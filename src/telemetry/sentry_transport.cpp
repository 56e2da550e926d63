/*
 * Parses a DSN into the parts needed to build the envelope endpoint URL and the auth header. It
 * also runs a bounded queue drained by one background thread that posts each envelope over HTTP.
 * Submit and Flush share the queue and the busy_ flag with loop() under mu_, and they use cv_ to
 * signal each other. The stop_ context is cancelled on destruction, which cuts short any send in
 * progress.
 */
#include "telemetry/sentry_transport.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "net/url.h"

namespace vostrel::telemetry::sentry {

Result<Dsn> Dsn::Parse(std::string_view text) {
  auto url = net::ParseURL(text);
  if (!url) return Fail("dsn: not a URL");
  Dsn dsn;
  if (!net::EqualFold(url->scheme, "http") && !net::EqualFold(url->scheme, "https")) {
    return Fail("dsn: unsupported scheme");
  }
  dsn.scheme = url->scheme;
  if (!url->username || url->username->empty()) return Fail("dsn: missing public key");
  dsn.publicKey = *url->username;
  dsn.secretKey = url->password.value_or("");
  if (url->host.empty()) return Fail("dsn: missing host");
  dsn.host = url->host;
  std::string_view path = url->path;
  while (path.ends_with('/'))
    path.remove_suffix(1);
  // A path that is empty or "/" becomes empty after the stripping loop, so rfind returns npos and
  // the project id is reported missing.
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size())
    return Fail("dsn: missing project id");
  dsn.projectId = std::string(path.substr(slash + 1));
  dsn.path = std::string(path.substr(0, slash));
  return dsn;
}

std::string Dsn::EnvelopeURL() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, projectId);
}

std::string Dsn::AuthHeader() const {
  std::string header = fmt::format(
      "Sentry sentry_version=7, sentry_client=vostrel-actions/1.0, sentry_key={}", publicKey);
  if (!secretKey.empty()) header += ", sentry_secret=" + secretKey;
  return header;
}

EnvelopeSender::EnvelopeSender(Dsn dsn, net::HttpClient client, std::size_t capacity, bool debug)
    : dsn_(std::move(dsn)),
      client_(std::move(client)),
      capacity_(capacity),
      debug_(debug),
      stop_(Context::Background()) {
  // This replaces the Background placeholder from the initializer list with a cancellable context,
  // so cancel_ can end sends made under stop_.
  std::tie(stop_, cancel_) = Context::WithCancel(Context::Background());
  thread_ = std::thread([this] { loop(); });
}

// stopping_ wakes the loop so it exits without draining the queue, and cancel_() aborts a send
// that is blocked in the HTTP client; join only returns after both.
EnvelopeSender::~EnvelopeSender() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  cancel_();
  thread_.join();
}

bool EnvelopeSender::Submit(std::string envelope) {
  {
    std::lock_guard lock(mu_);
    // A sender that is being destroyed refuses new work the same way a full queue does.
    if (stopping_ || queue_.size() >= capacity_) {
      if (debug_) std::fputs("[sentry] queue full, envelope dropped\n", stderr);
      return false;
    }
    queue_.push_back(std::move(envelope));
  }
  cv_.notify_all();
  return true;
}

bool EnvelopeSender::Flush(Duration timeout) {
  std::unique_lock lock(mu_);
  // busy_ makes Flush also wait for the envelope that was already popped and is still being sent,
  // not only for an empty queue.
  return cv_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

void EnvelopeSender::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string envelope = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // The lock is released during the network call so that Submit and Flush are not blocked for up
    // to 30 seconds.
    lock.unlock();
    send(envelope);
    lock.lock();
    busy_ = false;
    // This wakes any Flush waiting for queue_ to become empty and busy_ to become false.
    cv_.notify_all();
  }
}

void EnvelopeSender::send(const std::string& envelope) {
  auto [ctx, cancel] = Context::WithTimeout(stop_, std::chrono::seconds(30));
  net::HttpRequest request{.method = "POST",
                           .url = dsn_.EnvelopeURL(),
                           .headers = {{"Content-Type", "application/x-sentry-envelope"},
                                       {"X-Sentry-Auth", dsn_.AuthHeader()},
                                       {"User-Agent", "vostrel-actions/1.0"}},
                           .body = envelope,
                           .bodyLimit = 64 * 1024};
  auto response = client_.Do(ctx, request);
  cancel();
  if (!debug_) return;
  if (!response) {
    std::fprintf(stderr, "[sentry] sending failed: %s\n", response.error().Text().c_str());
  } else {
    std::fprintf(stderr, "[sentry] envelope sent: HTTP %d\n", response->status);
  }
}

}  // namespace vostrel::telemetry::sentry
