// The wire side of crash reporting: the DSN and a background sender that
// posts envelopes to the project's envelope endpoint.
//
// A DSN reads "{scheme}://{public key}[:{secret}]@{host}[:{port}][/{path}]/{project}".
// Errors never repeat the DSN or its keys.
//
// EnvelopeSender: Submit never blocks; when the bounded queue is full the
// envelope is dropped. One thread sends, through the given HTTP client.
// Flush waits until everything queued so far has been handled. Destruction
// abandons what is queued and interrupts a send in progress. All operations
// may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace vostrel::telemetry::sentry {

struct Dsn {
  std::string scheme;
  std::string publicKey;
  std::string secretKey;
  std::string host;  // with the port when one was given
  std::string path;  // before the project id, without a trailing "/"
  std::string projectId;

  static Result<Dsn> Parse(std::string_view text);
  // {scheme}://{host}{path}/api/{project}/envelope/
  std::string EnvelopeURL() const;
  // The X-Sentry-Auth header value.
  std::string AuthHeader() const;
};

class EnvelopeSender {
 public:
  EnvelopeSender(Dsn dsn, net::HttpClient client, std::size_t capacity, bool debug);
  ~EnvelopeSender();
  EnvelopeSender(const EnvelopeSender&) = delete;
  EnvelopeSender& operator=(const EnvelopeSender&) = delete;

  // False when the envelope was dropped because the queue is full.
  bool Submit(std::string envelope);
  // Whether everything submitted before the call was handled in time.
  bool Flush(Duration timeout);

 private:
  void loop();
  void send(const std::string& envelope);

  Dsn dsn_;
  net::HttpClient client_;
  std::size_t capacity_;
  bool debug_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  Context stop_;
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace vostrel::telemetry::sentry
