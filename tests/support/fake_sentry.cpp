/*
 * Serves a Sentry-style envelope endpoint on a local HTTP server. Each POST to
 * /api/<digits>/envelope/ is decoded into a header and JSON items, stored with its path and
 * X-Sentry-Auth value under a mutex, and waiters are woken. DSN gives the address clients use to
 * reach it, and WaitForItems gathers the item payloads of one type across all stored envelopes.
 */
#include "support/fake_sentry.h"

#include <fmt/format.h>

namespace vostrel::testing {
namespace {

// Envelope format: a header line, then items, each a header line and a
// payload that is either `length` bytes or runs to the end of its line.
bool decode(std::string_view body, FakeSentry::Envelope& out) {
  // Returns the text up to the next newline and consumes both; the last line, which has no
  // newline, consumes the rest.
  auto nextLine = [&body]() {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    return line;
  };
  auto header = ParseJSON(nextLine());
  if (!header) return false;
  out.header = *header;
  while (!body.empty()) {
    auto itemHeader = ParseJSON(nextLine());
    if (!itemHeader) return false;
    std::string_view payload;
    if (itemHeader->contains("length")) {
      auto length = (*itemHeader)["length"].get<size_t>();
      // A declared length beyond the remaining bytes rejects the whole envelope, e.g. length 10
      // with 6 bytes left.
      if (length > body.size()) return false;
      payload = body.substr(0, length);
      body = body.substr(length);
      // The newline after a length-counted payload is optional.
      if (body.starts_with('\n')) body.remove_prefix(1);
    } else {
      payload = nextLine();
    }
    // Every payload must parse as JSON, or the whole envelope is rejected.
    auto item = ParseJSON(payload);
    if (!item) return false;
    out.items.push_back({*itemHeader, *item});
  }
  return true;
}

}  // namespace

FakeSentry::FakeSentry() : server_(nullptr) {
  server_.Http().Post(R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req,
                                                        httplib::Response& res) {
    Envelope envelope{
        .path = req.path, .auth = req.get_header_value("X-Sentry-Auth"), .header = {}, .items = {}};
    // Undecodable bodies are answered 400 and not stored, so they never appear in Envelopes or
    // WaitForItems.
    if (!decode(req.body, envelope)) {
      res.status = 400;
      return;
    }
    {
      std::lock_guard lock(mu_);
      envelopes_.push_back(std::move(envelope));
    }
    cv_.notify_all();
    res.set_content("{}", "application/json");
  });
}

std::string FakeSentry::DSN(const std::string& key, const std::string& project) const {
  return fmt::format("http://{}@127.0.0.1:{}/{}", key, server_.Port(), project);
}

std::vector<FakeSentry::Envelope> FakeSentry::Envelopes() const {
  std::lock_guard lock(mu_);
  return envelopes_;
}

std::vector<Json> FakeSentry::WaitForItems(const std::string& type, std::size_t count,
                                           Duration timeout) const {
  std::vector<Json> found;
  std::unique_lock lock(mu_);
  // Items are gathered afresh on each wake; on timeout the shorter list found so far is returned.
  cv_.wait_for(lock, timeout, [&] {
    found.clear();
    for (const auto& e : envelopes_) {
      for (const auto& item : e.items) {
        if (item.header.value("type", "") == type) found.push_back(item.payload);
      }
    }
    return found.size() >= count;
  });
  return found;
}

}  // namespace vostrel::testing
