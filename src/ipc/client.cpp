#include "ipc/client.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/text.h"
#include "ipc/frame.h"
#include "platform/os/pipe.h"

namespace vostrel::ipc {
namespace {

using namespace std::chrono_literals;

constexpr Duration kDialTimeout = 10s;
constexpr Duration kWriteTimeout = 10s;
constexpr Duration kRegistrationReadTimeout = 60s;

class defaultLogger final : public LineLogger {
  void Write(std::string_view, std::string_view) override {}
};

// One dialled connection and the buffered reader over it.
struct Link final : ByteSource, ByteSink {
  explicit Link(std::unique_ptr<platform::os::PipeConn> c) : conn(std::move(c)), reader(*this) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  Result<std::size_t> Read(std::span<char> buf) override { return conn->Read(buf); }
  Status Write(std::string_view data) override { return conn->Write(data); }

  std::unique_ptr<platform::os::PipeConn> conn;
  BufferedReader reader;
};

// A connection's close signal: a context that ends when the connection is
// given up or the client closes. Cancelling is idempotent, which makes it
// the connection's once-guard as well.
struct CloseSignal {
  explicit CloseSignal(const Context& parent) {
    auto [ctx, cancel] = Context::WithCancel(parent);
    done = std::move(ctx);
    close = std::move(cancel);
  }
  Context done = Context::Background();
  CancelFunc close;
};

// Encoded messages waiting for the sender. Pushing never blocks.
class SendQueue {
 public:
  explicit SendQueue(std::size_t capacity) : capacity_(capacity) {}

  bool TryPush(std::string item) {
    {
      std::lock_guard lock(sync_->mu);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    sync_->cv.notify_one();
    return true;
  }

  // The next item, or none once `stop` has ended (which wins over a waiting
  // item, so that a dying connection leaves the queue to the next one).
  std::optional<std::string> Pop(const Context& stop) {
    // The wake-up may still be running after this call returns, so it holds
    // the lock and condition on its own.
    auto reg = stop.OnDone([sync = sync_] {
      { std::lock_guard lock(sync->mu); }
      sync->cv.notify_all();
    });
    std::unique_lock lock(sync_->mu);
    sync_->cv.wait(lock, [&] { return stop.Done() || !items_.empty(); });
    if (stop.Done()) return std::nullopt;
    std::string item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };
  const std::size_t capacity_;
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::deque<std::string> items_;
};

class WaitGroup {
 public:
  void Add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  // Whether the count reached zero within `limit`.
  bool WaitFor(Duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

ClientConfig WithDefaults(ClientConfig c) {
  if (c.SocketPath.empty()) c.SocketPath = kDefaultSocketPath;
  if (!c.Logger) c.Logger = std::make_shared<defaultLogger>();
  if (c.ReconnectDelay == Duration::zero()) c.ReconnectDelay = 1s;
  if (c.MaxReconnectDelay == Duration::zero()) c.MaxReconnectDelay = 60s;
  if (c.HeartbeatInterval == Duration::zero()) c.HeartbeatInterval = 30s;
  if (c.CloseTimeout == Duration::zero()) c.CloseTimeout = 5s;
  return c;
}

}  // namespace

struct Client::State : std::enable_shared_from_this<State> {
  explicit State(ClientConfig c) : config(WithDefaults(std::move(c))), logger(config.Logger) {
    auto [c2, cancel2] = Context::WithCancel(Context::Background());
    ctx = std::move(c2);
    cancel = std::move(cancel2);
  }

  Status connect();
  Status registerOn(Link& link);
  Status connectWithRetry();
  void receiver(const std::shared_ptr<Link>& link, const std::shared_ptr<CloseSignal>& signal);
  void sender(const std::shared_ptr<Link>& link, const std::shared_ptr<CloseSignal>& signal);
  void heartbeat(const std::shared_ptr<CloseSignal>& signal);
  void disconnect(const std::shared_ptr<Link>& link, const std::shared_ptr<CloseSignal>& signal);
  Status sendMessage(const Message& message);
  Status sendHeartbeat();
  void close();
  // Runs `body` on a thread of the client; the caller has added it to `wg`.
  void startTask(std::function<void()> body);
  // Joins the threads that have ended and, when `all` is set, gives up the
  // rest: from then on new threads are not kept either.
  void releaseTasks(bool all);

  const ClientConfig config;
  const std::shared_ptr<Logger> logger;

  std::shared_mutex connMu;
  std::shared_ptr<Link> conn;  // connection and reader
  std::atomic<std::int32_t> connected{0};
  std::mutex agentVerMu;
  std::string agentVer;
  std::shared_mutex handlersMu;
  std::map<std::string, MessageHandler, std::less<>> handlers;
  SendQueue sendChan{kSendQueueCapacity};
  Context ctx = Context::Background();
  CancelFunc cancel;
  WaitGroup wg;
  std::mutex writeMu;
  std::mutex closeMu;
  std::shared_ptr<CloseSignal> closeNotify;
  std::atomic<std::int32_t> reconnecting{0};

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tasksMu;
  std::vector<Task> tasks;
  bool tasksReleased = false;
  std::atomic<bool> closed{false};
};

Status Client::State::connect() {
  auto dialed = platform::os::DialPipe(ctx, config.SocketPath, kDialTimeout);
  if (!dialed) return Fail(Error::Wrap("failed to connect", dialed.error()));
  auto link = std::make_shared<Link>(std::move(*dialed));
  {
    std::unique_lock lock(connMu);
    conn = link;
  }
  auto signal = std::make_shared<CloseSignal>(ctx);
  {
    std::lock_guard lock(closeMu);
    closeNotify = signal;
  }
  if (auto ok = registerOn(*link); !ok) {
    link->conn->Close();
    return Fail(Error::Wrap("registration failed", ok.error()));
  }
  {
    // Close may have taken the connection away during the registration.
    std::unique_lock lock(connMu);
    if (conn != link) {
      link->conn->Close();
      return Fail(ctx.Err().value_or(Error("connection replaced during registration")));
    }
    // The outage ends here, not when the reconnect task gets round to
    // finishing: a failure of this new connection needs a reconnect of its
    // own, and a flag still set would refuse it and leave the client
    // disconnected for good.
    reconnecting = 0;
    connected = 1;
  }
  wg.Add(3);
  auto self = shared_from_this();
  startTask([self, link, signal] { self->receiver(link, signal); });
  startTask([self, link, signal] { self->sender(link, signal); });
  startTask([self, signal] { self->heartbeat(signal); });
  return {};
}

Status Client::State::registerOn(Link& link) {
  RegisterRequest request{.Name = config.Name,
                          .Version = config.Version,
                          .PID = static_cast<std::int64_t>(::getpid()),
                          .MessageTypes = config.MessageTypes};
  auto message = NewMessage(kTypeRegister, config.Name, kAgentName, ToJSON(request));
  if (!message) return Fail(Error::Wrap("failed to create registration message", message.error()));
  auto body = EncodeMessage(*message);
  if (!body) return Fail(Error::Wrap("failed to encode registration message", body.error()));

  link.conn->SetWriteDeadline(Clock::now() + kWriteTimeout);
  if (auto ok = writeMessage(link, *body); !ok) {
    return Fail(Error::Wrap("failed to send registration", ok.error()));
  }
  link.conn->SetReadDeadline(Clock::now() + kRegistrationReadTimeout);
  auto frame = readMessage(link.reader);
  if (!frame) return Fail(Error::Wrap("failed to read registration response", frame.error()));
  auto reply = DecodeMessage(*frame);
  if (!reply) return Fail(Error::Wrap("failed to decode registration response", reply.error()));
  Response response;
  if (auto ok = Unmarshal(reply->Data, response); !ok) {
    return Fail(Error::Wrap("failed to parse registration response", ok.error()));
  }
  if (!response.Success) return Fail(Errorf("registration rejected: {}", response.Error));

  RegisterResponse registered;
  std::string version;
  {
    std::lock_guard lock(agentVerMu);
    if (Unmarshal(response.Data, registered)) agentVer = registered.AgentVersion;
    version = agentVer;
  }
  link.conn->SetReadDeadline(std::nullopt);
  link.conn->SetWriteDeadline(std::nullopt);
  LogInfof(*logger, "Registered with vostrel-agent (version: {})", version);
  return {};
}

Status Client::State::connectWithRetry() {
  Duration delay = config.ReconnectDelay;
  while (!ctx.Done()) {
    auto ok = connect();
    if (ok) {
      logger->Info("IPC connection established");
      return {};
    }
    LogWarnf(*logger, "IPC connection failed: {}, retrying in {}", ok.error(),
             FormatDuration(delay));
    if (!ctx.WaitFor(delay)) break;
    delay = std::min(delay * 2, config.MaxReconnectDelay);
  }
  return Fail(ctx.Err().value_or(Error::Canceled()));
}

void Client::State::receiver(const std::shared_ptr<Link>& link,
                             const std::shared_ptr<CloseSignal>& signal) {
  while (!ctx.Done() && !signal->done.Done()) {
    auto frame = readMessage(link->reader);
    if (!frame) {
      const Error& err = frame.error();
      if (ctx.Done()) break;
      if (IsEndOfStream(err) || IsConnectionClosed(err)) {
        logger->Info("IPC connection closed");
        break;
      }
      if (IsTimeout(err)) {
        link->conn->SetReadDeadline(std::nullopt);
        LogWarnf(*logger, "IPC read timeout: {}", err);
        continue;
      }
      LogErrorf(*logger, "IPC read error: {}", err);
      break;
    }
    auto message = DecodeMessage(*frame);
    if (!message) {
      LogErrorf(*logger, "Failed to decode message: {}", message.error());
      continue;
    }
    MessageHandler handler;
    {
      std::shared_lock lock(handlersMu);
      if (auto it = handlers.find(message->Type); it != handlers.end()) handler = it->second;
    }
    if (!handler) {
      LogDebugf(*logger, "No handler for message type: {}", message->Type);
      continue;
    }
    if (auto ok = handler(*message); !ok) {
      LogErrorf(*logger, "Handler error for {}: {}", message->Type, ok.error());
    }
  }
  disconnect(link, signal);
}

void Client::State::sender(const std::shared_ptr<Link>& link,
                           const std::shared_ptr<CloseSignal>& signal) {
  for (;;) {
    auto item = sendChan.Pop(signal->done);
    if (!item) return;
    Status written;
    {
      std::lock_guard lock(writeMu);
      link->conn->SetWriteDeadline(Clock::now() + kWriteTimeout);
      written = writeMessage(*link, *item);
    }
    if (written) continue;
    if (ctx.Done()) return;
    LogErrorf(*logger, "IPC send error: {}", written.error());
    // An oversized message is refused before a byte goes out, so the
    // stream is still intact: only that message is lost.
    if (item->size() > kMaxMessageSize) continue;
    disconnect(link, signal);
    return;
  }
}

void Client::State::heartbeat(const std::shared_ptr<CloseSignal>& signal) {
  while (signal->done.WaitFor(config.HeartbeatInterval)) {
    if (auto ok = sendHeartbeat(); !ok) LogWarnf(*logger, "Heartbeat failed: {}", ok.error());
  }
}

void Client::State::disconnect(const std::shared_ptr<Link>& link,
                               const std::shared_ptr<CloseSignal>& signal) {
  signal->close();
  {
    std::shared_lock lock(connMu);
    if (conn != link) return;  // a stale connection: a newer one is in charge
  }
  connected = 0;
  {
    std::unique_lock lock(connMu);
    if (conn == link) {
      link->conn->Close();
      conn.reset();
    }
  }
  std::int32_t idle = 0;
  if (ctx.Done() || !reconnecting.compare_exchange_strong(idle, 1)) return;
  logger->Info("Attempting to reconnect...");
  wg.Add(1);
  auto self = shared_from_this();
  startTask([self] {
    // On success connect has already cleared the flag.
    if (auto ok = self->connectWithRetry(); !ok) {
      LogErrorf(*self->logger, "Reconnection failed: {}", ok.error());
      self->reconnecting = 0;
    }
  });
}

Status Client::State::sendMessage(const Message& message) {
  if (connected.load() != 1) return Fail("not connected");
  auto body = EncodeMessage(message);
  if (!body) return Fail(body.error());
  if (!sendChan.TryPush(std::move(*body))) return Fail("send buffer full");
  return {};
}

Status Client::State::sendHeartbeat() {
  HeartbeatRequest beat{.Name = config.Name,
                        .Timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now())};
  auto message = NewMessage(kTypeHeartbeat, config.Name, kAgentName, ToJSON(beat));
  if (!message) return Fail(message.error());
  return sendMessage(*message);
}

void Client::State::startTask(std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([self = shared_from_this(), body = std::move(body), finished] {
    body();
    self->wg.Done();
    finished->store(true);
  });
  std::lock_guard lock(tasksMu);
  if (tasksReleased) {
    thread.detach();
    return;
  }
  // Threads of earlier connections that have ended are joined here, so the
  // list stays as long as the number of live threads.
  std::erase_if(tasks, [](Task& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  tasks.push_back({std::move(thread), std::move(finished)});
}

void Client::State::releaseTasks(bool all) {
  std::vector<Task> taken;
  {
    std::lock_guard lock(tasksMu);
    tasksReleased = true;
    taken.swap(tasks);
  }
  for (Task& t : taken) {
    // A thread that closes the client (through a handler) cannot join itself.
    if (t.thread.get_id() == std::this_thread::get_id() || (!all && !t.finished->load())) {
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
}

void Client::State::close() {
  cancel();
  if (connected.load() == 1) {
    if (auto message = NewMessage(kTypeDisconnect, config.Name, kAgentName)) {
      (void)sendMessage(*message);
    }
  }
  {
    std::lock_guard lock(closeMu);
    if (closeNotify) closeNotify->close();
  }
  {
    std::unique_lock lock(connMu);
    if (conn) {
      conn->conn->Close();
      conn.reset();
    }
    // No connection is up any more, whichever thread notices it later.
    connected = 0;
  }
  bool ended = wg.WaitFor(config.CloseTimeout);
  if (!ended) logger->Warn("Timed out waiting for IPC background tasks to finish");
  releaseTasks(ended);
  logger->Info("IPC client closed");
}

Client::Client(ClientConfig config) : state_(std::make_shared<State>(std::move(config))) {}

Client::~Client() {
  Close();
}

const ClientConfig& Client::Config() const {
  return state_->config;
}

void Client::RegisterHandler(const std::string& type, MessageHandler handler) {
  std::unique_lock lock(state_->handlersMu);
  state_->handlers[type] = std::move(handler);
}

Status Client::connectWithRetry() {
  return state_->connectWithRetry();
}

bool Client::IsConnected() const {
  return state_->connected.load() == 1;
}

Status Client::sendMessage(const Message& message) {
  return state_->sendMessage(message);
}

Status Client::sendHeartbeat() {
  return state_->sendHeartbeat();
}

void Client::Close() {
  if (!state_->closed.exchange(true)) state_->close();
}

std::shared_ptr<Client> NewClient(ClientConfig config) {
  return std::make_shared<Client>(std::move(config));
}

}  // namespace vostrel::ipc
