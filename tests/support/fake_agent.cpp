/*
 * Fakes the agent end of a length-prefixed JSON pipe over a Unix socket. The constructor binds and
 * starts an accept thread, and each accepted connection gets its own serving thread and becomes
 * the current one for sends, closing and stalling. The first frame on a connection is answered as
 * a registration and later frames are recorded as messages. One mutex guards all shared state, and
 * one condition variable wakes waiters on new frames, stalls, closes and shutdown.
 */
#include "support/fake_agent.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vostrel::testing {

// The socket is closed when the last shared holder lets go; writeMu keeps a registration reply and
// a test's send from interleaving on the wire.
struct FakeAgent::Conn {
  explicit Conn(int f) : fd(f) {}
  ~Conn() { ::close(fd); }
  const int fd;
  std::mutex writeMu;
};

namespace {

// Reads exactly `n` bytes; false at the end of the stream or on an error.
bool ReadExactly(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, out + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed and a negative value an error; a frame cut off midway also yields
    // false.
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// The body's size becomes 4 bytes, most significant first: a 5-byte body is prefixed 00 00 00 05.
std::string Frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + body;
}

}  // namespace

Json AgentMessage(const std::string& type, const Json& data, const std::string& id) {
  return Json{{"id", id},
              {"type", type},
              {"source", "vostrel-agent"},
              {"target", "vostrel-actions"},
              {"timestamp", "2026-03-04T05:06:07.123456789Z"},
              {"data", data}};
}

FakeAgent::FakeAgent(std::string socketPath) : path_(std::move(socketPath)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero, so a path as long as the array is refused.
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path_.c_str(), path_.size());
  ::unlink(path_.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("fake agent cannot listen at " + path_ + ": " + std::strerror(errno));
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeAgent::~FakeAgent() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutting the sockets down unblocks each serving thread's recv, so the joins below return.
    for (auto& c : conns_)
      ::shutdown(c->fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  for (auto& t : threads_)
    t.join();
  ::close(listenFd_);
  ::unlink(path_.c_str());
}

void FakeAgent::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The flag is checked after accept returns, so a connection accepted during shutdown is closed
    // instead of served.
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto conn = std::make_shared<Conn>(fd);
    conns_.push_back(conn);
    // The newest connection replaces the current one; older connections are still served until
    // they close.
    current_ = conn;
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

std::string FakeAgent::registrationReply(const Json& request) {
  // The reply echoes the request's id only when it is a string; otherwise, including a frame that
  // was not JSON, the id is empty.
  std::string id = request.is_object() && request.contains("id") && request["id"].is_string()
                       ? request["id"].get<std::string>()
                       : "";
  // The caller holds mu_, so acceptance, version and reject text are read as set when the frame
  // arrived.
  Json data = {{"id", id}, {"success", accept_}};
  if (accept_) {
    data["data"] = Json{{"success", true}, {"agent_version", agentVersion_}};
  } else {
    data["error"] = rejectText_;
  }
  return Frame(AgentMessage("response", data, id).dump());
}

void FakeAgent::serve(const std::shared_ptr<Conn>& conn) {
  bool registered = false;
  for (;;) {
    char prefix[4];
    if (!ReadExactly(conn->fd, prefix, sizeof prefix)) return;
    {
      std::unique_lock lock(mu_);
      bytes_ += sizeof prefix;
      // Only the current connection stalls, and only once per StallAfterNextHeader call; the
      // prefix is counted but the body is never read.
      if (stallNext_ && conn == current_) {
        stallNext_ = false;
        stalled_ = true;
        cv_.notify_all();
        // Reading stops here until the test closes the connection or the
        // agent goes away.
        cv_.wait(lock, [&] { return stopping_ || current_ != conn; });
        return;
      }
    }
    std::uint32_t n = 0;
    // Big-endian decode: bytes 00 00 01 02 give 258; the cast through uint8_t stops negative chars
    // from sign-extending.
    for (char c : prefix)
      n = (n << 8) | static_cast<std::uint8_t>(c);
    std::string body(n, '\0');
    if (!ReadExactly(conn->fd, body.data(), n)) return;
    // Parsing without exceptions turns invalid JSON into null instead of ending the serving
    // thread.
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) parsed = nullptr;
    std::string reply;
    {
      std::lock_guard lock(mu_);
      bytes_ += n;
      if (registered) {
        messages_.push_back(parsed);
      } else {
        registrations_.push_back(parsed);
        // Bytes queued by FollowNextRegistrationReplyWith are taken and cleared here, so only one
        // registration reply carries them.
        reply = registrationReply(parsed) + std::exchange(afterReply_, std::string());
      }
    }
    cv_.notify_all();
    if (!registered) {
      registered = true;
      // The reply is written outside mu_ but under writeMu, so a concurrent SendRaw cannot split
      // it.
      std::lock_guard lock(conn->writeMu);
      if (!WriteAll(conn->fd, reply)) return;
    }
  }
}

void FakeAgent::AcceptRegistrations(std::string agentVersion) {
  std::lock_guard lock(mu_);
  accept_ = true;
  agentVersion_ = std::move(agentVersion);
}

void FakeAgent::FollowNextRegistrationReplyWith(std::string bytes) {
  std::lock_guard lock(mu_);
  afterReply_ = std::move(bytes);
}

void FakeAgent::RejectRegistrations(std::string error) {
  std::lock_guard lock(mu_);
  accept_ = false;
  rejectText_ = std::move(error);
}

std::vector<Json> FakeAgent::Messages() {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<Json> FakeAgent::Registrations() {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::size_t FakeAgent::BytesReceived() {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::optional<Json> FakeAgent::WaitForMessage(const std::function<bool(const Json&)>& match,
                                              Limit limit) {
  std::unique_lock lock(mu_);
  std::optional<Json> found;
  // The predicate rescans every message on each wake and returns the first match in arrival order,
  // including one recorded before the call.
  cv_.wait_for(lock, limit, [&] {
    for (const Json& m : messages_) {
      if (match(m)) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<Json> FakeAgent::WaitForType(const std::string& type, Limit limit) {
  return WaitForMessage([&](const Json& m) { return m.is_object() && m.value("type", "") == type; },
                        limit);
}

bool FakeAgent::WaitForRegistrations(std::size_t count, Limit limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return registrations_.size() >= count; });
}

bool FakeAgent::Send(const Json& message) {
  return SendRaw(Frame(message.dump()));
}

bool FakeAgent::SendRaw(const std::string& bytes) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the connection alive through the write, which runs outside mu_,
    // even if CloseConnection runs meanwhile.
    conn = current_;
  }
  if (!conn) return false;
  std::lock_guard lock(conn->writeMu);
  return WriteAll(conn->fd, bytes);
}

void FakeAgent::CloseConnection() {
  {
    std::lock_guard lock(mu_);
    if (!current_) return;
    ::shutdown(current_->fd, SHUT_RDWR);
    // Clearing current_ also releases a thread stalled on this connection, since its wait ends
    // once current_ differs from it.
    current_.reset();
  }
  cv_.notify_all();
}

void FakeAgent::StallAfterNextHeader() {
  std::lock_guard lock(mu_);
  stallNext_ = true;
  // Resetting stalled_ makes WaitStalled wait for this new stall rather than report an earlier
  // one.
  stalled_ = false;
}

bool FakeAgent::WaitStalled(Limit limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return stalled_; });
}

}  // namespace vostrel::testing
