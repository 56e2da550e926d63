/*
 * Serves a Unix stream socket that worker processes connect to. An accept thread starts one Serve
 * thread per connection, and Serve reads framed messages. The first message that decodes is
 * answered as a registration and makes that connection current; later messages go into messages_
 * and to the OnMessage callback. Trigger, Send and Control write to the current connection through
 * SendTo. Shared state is guarded by mu_, and cv_ wakes the threads waiting for registrations and
 * replies.
 */
#include "tools/devstack/agent.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/syserr.h"
#include "ipc/frame.h"
#include "ipc/message.h"

namespace vostrel::devstack {
namespace {

constexpr std::string_view kWorkerName = "vostrel-actions";

class FdSource : public ipc::ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  // Retries a read interrupted by a signal. A zero-byte read means the worker closed its end and
  // is reported as end of stream; any other error is reported as a closed connection.
  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Fail(Error::EndOfStream());
      if (errno != EINTR) return Fail(Error::ConnectionClosed(ErrnoText(errno)));
    }
  }

 private:
  int fd_;
};

class FdSink : public ipc::ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  // Loops until the whole string is written, since send may take only part of it. MSG_NOSIGNAL
  // makes a write to a closed peer return an error instead of raising SIGPIPE.
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::ConnectionClosed(ErrnoText(errno)));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

// Data holds JSON text, so it is parsed into the data field. An empty Data becomes null, and text
// that fails to parse is kept as a plain string.
Json EnvelopeJSON(const ipc::Message& m) {
  Json j = {{"id", m.ID},
            {"type", m.Type},
            {"source", m.Source},
            {"target", m.Target},
            {"timestamp", FormatRFC3339NanoOrZero(m.Timestamp, Zone::kUTC)}};
  auto data = ParseJSON(m.Data.empty() ? "null" : m.Data);
  j["data"] = data ? *data : Json(m.Data);
  return j;
}

// A non-empty id replaces the generated one, so a response can carry the identifier of the request
// it answers.
Result<std::string> AgentMessage(std::string_view type, const std::optional<OrderedJson>& data,
                                 std::string id = {}) {
  auto m = ipc::NewMessage(type, ipc::kAgentName, kWorkerName, data);
  if (!m) return Fail(m.error());
  if (!id.empty()) m->ID = std::move(id);
  return ipc::EncodeMessage(*m);
}

}  // namespace

// Closes the descriptor when the last shared reference goes away; writeMu keeps frames from
// different threads from interleaving on the socket.
struct Agent::Conn {
  int fd = -1;
  std::mutex writeMu;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

Agent::Agent(std::string socketPath, std::string version)
    : path_(std::move(socketPath)), version_(std::move(version)) {}

Agent::~Agent() {
  Stop();
}

Status Agent::Start() {
  sockaddr_un addr{};
  if (path_.size() >= sizeof addr.sun_path) return Fail(Errorf("socket path too long: {}", path_));
  addr.sun_family = AF_UNIX;
  // Copies size()+1 bytes so the NUL is included, which the >= check above leaves room for. The
  // unlink removes a socket file left by an earlier run, which would otherwise make bind fail.
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  ::unlink(path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", ErrnoText(errno)));
  // chmod after bind limits the new socket file to its owner. errno is saved before close, which
  // may change it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path_.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Errorf("listen unix {}: {}", path_, ErrnoText(err)));
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
    listenFd_ = fd;
  }
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

// Returns at once when there is no listener and no threads, so the destructor may call it again.
// Descriptors are shut down rather than closed to wake the blocked accept4 and reads. The threads
// are joined outside mu_ because AcceptLoop and Serve take it, and only then is the listener
// closed and each Conn released.
void Agent::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (listenFd_ < 0 && threads_.empty()) return;
    stopping_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    for (auto& c : conns_)
      ::shutdown(c->fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& t : threads)
    t.join();
  std::lock_guard lock(mu_);
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  conns_.clear();
  current_.reset();
  ::unlink(path_.c_str());
}

// accept4 blocks without the lock, and stopping_ is checked after each return, so a connection
// accepted during Stop is closed at once. EINTR and ECONNABORTED are retried; any other error ends
// the loop.
void Agent::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { Serve(conn); });
  }
}

Status Agent::SendTo(const std::shared_ptr<Conn>& conn, const std::string& body) {
  FdSink sink(conn->fd);
  std::lock_guard lock(conn->writeMu);
  return ipc::writeMessage(sink, body);
}

// Returns when a frame can't be read, including after Stop's shutdown, or when the registration
// reply fails. A message that fails to decode is skipped and does not count as the registration.
void Agent::Serve(std::shared_ptr<Conn> conn) {
  FdSource source(conn->fd);
  ipc::BufferedReader reader(source);
  bool registered = false;
  for (;;) {
    auto body = ipc::readMessage(reader);
    if (!body) return;
    auto message = ipc::DecodeMessage(*body);
    if (!message) continue;
    Json envelope = EnvelopeJSON(*message);
    // The first decoded message, whatever its type, is the registration. It is answered with a
    // response that carries its own id and the agent version, and then with a welcome.
    if (!registered) {
      registered = true;
      OrderedJson accepted;
      accepted["success"] = true;
      accepted["agent_version"] = version_;
      OrderedJson response;
      response["id"] = message->ID;
      response["success"] = true;
      response["data"] = accepted;
      auto reply = AgentMessage(ipc::kTypeResponse, response, message->ID);
      auto welcome = AgentMessage(ipc::kTypeWelcome, std::nullopt);
      if (!reply || !welcome) return;
      bool sent = false;
      {
        // The connection becomes current before the worker can learn that it
        // is registered (so a trigger sent right after never finds none), and
        // under its write lock, so that nothing is written ahead of the reply.
        std::lock_guard write(conn->writeMu);
        {
          std::lock_guard lock(mu_);
          registrations_.push_back(envelope);
          current_ = conn;
        }
        FdSink sink(conn->fd);
        sent = ipc::writeMessage(sink, *reply) && ipc::writeMessage(sink, *welcome);
      }
      cv_.notify_all();
      if (!sent) return;
      continue;
    }
    // The callback is copied under mu_ and run outside it, so it may call back into the agent
    // without deadlock.
    std::function<void(const Json&)> callback;
    {
      std::lock_guard lock(mu_);
      messages_.push_back(envelope);
      callback = onMessage_;
    }
    cv_.notify_all();
    if (callback) callback(envelope);
  }
}

// current_ is copied under mu_ and written outside it, so a slow write never holds mu_.
Status Agent::Trigger() {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = current_;
  }
  if (!conn) return Fail(Error("no worker connected"));
  auto body = AgentMessage(ipc::kTypeActionTrigger, std::nullopt);
  if (!body) return Fail(body.error());
  return SendTo(conn, *body);
}

// A fresh UUID becomes the message id and is returned so the reply can be matched. data passes
// through JSON text to become the ordered payload.
Result<std::string> Agent::Send(const std::string& type, const Json& data) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = current_;
  }
  if (!conn) return Fail(Error("no worker connected"));
  auto id = ipc::generateUUID();
  if (!id) return Fail(id.error());
  auto payload = ParseOrderedJSON(EncodeJSON(data));
  if (!payload) return Fail(payload.error());
  auto body = AgentMessage(type, *payload, *id);
  if (!body) return Fail(body.error());
  if (auto st = SendTo(conn, *body); !st) return Fail(st.error());
  return *id;
}

// The log is counted before sending, so a reply logged before the wait begins is still found. Each
// wake rescans from that count: with seen 5 and eight messages logged, entries 5 to 7 are checked
// for the id.
Result<Json> Agent::Control(const std::string& type, const Json& data,
                            std::chrono::milliseconds limit) {
  std::size_t seen;
  {
    std::lock_guard lock(mu_);
    seen = messages_.size();
  }
  auto id = Send(type, data);
  if (!id) return Fail(id.error());
  std::unique_lock lock(mu_);
  std::optional<Json> reply;
  bool arrived = cv_.wait_for(lock, limit, [&] {
    for (std::size_t i = seen; i < messages_.size(); ++i) {
      if (messages_[i]["id"] == *id) {
        reply = messages_[i];
        return true;
      }
    }
    return false;
  });
  if (!arrived) return Fail(Errorf("no reply to {} within {}", type, FormatDuration(limit)));
  return *reply;
}

std::vector<Json> Agent::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<Json> Agent::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

// A count of zero is met at once.
bool Agent::WaitForRegistrations(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return registrations_.size() >= count; });
}

void Agent::OnMessage(std::function<void(const Json&)> callback) {
  std::lock_guard lock(mu_);
  onMessage_ = std::move(callback);
}

}  // namespace vostrel::devstack
