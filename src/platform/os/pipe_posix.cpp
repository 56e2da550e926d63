// The pipe on Linux is a Unix stream socket. A Windows pipe name
// "\\.\pipe\NAME" lives at /tmp/NAME.sock; any other text is a socket path.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/os/pipe.h"

namespace vostrel::platform::os {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// Relies on the strerror_r variant that returns a char pointer, which may point into buf or
// elsewhere. The first letter is lowered so messages read as "connect: connection refused".
std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Only a path longer than the prefix is mapped, so the name after the prefix is never empty:
// "\\.\pipe\agent" becomes "/tmp/agent.sock", while the bare prefix is returned unchanged as a
// socket path.
std::string SocketPathOf(std::string_view path) {
  if (path.size() > kPipePrefix.size() &&
      std::equal(kPipePrefix.begin(), kPipePrefix.end(), path.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
      })) {
    return fmt::format("/tmp/{}.sock", path.substr(kPipePrefix.size()));
  }
  return std::string(path);
}

// Owns a descriptor so that each early return in DialPipe closes the socket; Release hands it on
// without closing it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Time left until `deadline` as a timespec for ppoll; nullptr waits forever.
const timespec* Remaining(const std::optional<TimePoint>& deadline, timespec& ts) {
  if (!deadline) return nullptr;
  // A deadline already passed gives a zero wait, so ppoll returns at once. A count of
  // 1'500'000'000 splits into tv_sec 1 and tv_nsec 500000000.
  auto left = std::max(Duration::zero(), *deadline - Clock::now());
  ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
  return &ts;
}

bool Passed(const std::optional<TimePoint>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

Error TimeoutError() {
  return Error::Timeout("i/o timeout");
}

Error ClosedError() {
  return Error::ConnectionClosed("connection closed");
}

Status CheckPeer(int fd, const std::string& where) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the credentials the serving process held when it set up the socket, not
  // those of whoever owns the socket file.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Errorf("{}: reading peer credentials: {}", where, ErrnoText(errno)));
  }
  uid_t self = geteuid();
  if (cred.uid != 0 && cred.uid != self) {
    return Fail(
        Errorf("{}: refusing peer with uid {}: neither root nor uid {}", where, cred.uid, self));
  }
  return {};
}

}  // namespace

// The descriptor is closed only here and never in Close, so fd stays valid for as long as the
// object lives.
struct PipeConn::Impl {
  explicit Impl(int fd) : fd(fd) {}
  ~Impl() { ::close(fd); }

  // Read and Write take one copy of the deadline under mu when they start, so a deadline set
  // during a call does not change that call.
  std::optional<TimePoint> Deadline(bool read) {
    std::lock_guard lock(mu);
    return read ? readDeadline : writeDeadline;
  }

  // Waits until the socket is ready for `events`, the deadline passes or the
  // connection is closed (which leaves it readable and writable at once).
  Status WaitReady(short events, const std::optional<TimePoint>& deadline) {
    for (;;) {
      // Closed is checked before the deadline, so after Close a call fails with kConnectionClosed
      // even if its deadline has also passed.
      if (closed.load()) return Fail(ClosedError());
      if (Passed(deadline)) return Fail(TimeoutError());
      pollfd p{fd, events, 0};
      timespec ts{};
      // When ppoll times out (n == 0) or is interrupted, the loop runs again and then reports the
      // time-out through Passed.
      int n = ppoll(&p, 1, Remaining(deadline, ts), nullptr);
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return Fail(Errorf("poll: {}", ErrnoText(errno)));
    }
  }

  const int fd;
  // Set only once, by Close. Callers check it after every poll and every recv or send.
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::optional<TimePoint> readDeadline;
  std::optional<TimePoint> writeDeadline;
};

PipeConn::PipeConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeConn::~PipeConn() = default;

Result<std::size_t> PipeConn::Read(std::span<char> buf) {
  const auto deadline = impl_->Deadline(true);
  for (;;) {
    if (auto ready = impl_->WaitReady(POLLIN, deadline); !ready) return Fail(ready.error());
    ssize_t n = ::recv(impl_->fd, buf.data(), buf.size(), MSG_DONTWAIT);
    // After a shutdown, recv returns 0. Checking closed first makes that case report
    // kConnectionClosed rather than end of stream.
    if (impl_->closed.load()) return Fail(ClosedError());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Fail(Error::EndOfStream());
    // EAGAIN means the wakeup was spurious, or another caller took the data, so the loop waits
    // again.
    if (errno != EAGAIN && errno != EINTR) return Fail(Errorf("read: {}", ErrnoText(errno)));
  }
}

Status PipeConn::Write(std::string_view data) {
  const auto deadline = impl_->Deadline(false);
  while (!data.empty()) {
    if (auto ready = impl_->WaitReady(POLLOUT, deadline); !ready) return ready;
    // MSG_NOSIGNAL makes a write to a peer that has gone fail with EPIPE instead of raising
    // SIGPIPE.
    ssize_t n = ::send(impl_->fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (impl_->closed.load()) return Fail(ClosedError());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EAGAIN && errno != EINTR) {
      return Fail(Errorf("write: {}", ErrnoText(errno)));
    }
  }
  return {};
}

void PipeConn::SetReadDeadline(std::optional<TimePoint> deadline) {
  std::lock_guard lock(impl_->mu);
  impl_->readDeadline = deadline;
}

void PipeConn::SetWriteDeadline(std::optional<TimePoint> deadline) {
  std::lock_guard lock(impl_->mu);
  impl_->writeDeadline = deadline;
}

void PipeConn::Close() {
  // The descriptor stays open until the connection is destroyed, so a thread
  // still inside Read or Write never touches a reused descriptor; shutting the
  // socket down wakes it.
  if (!impl_->closed.exchange(true)) ::shutdown(impl_->fd, SHUT_RDWR);
}

Result<std::unique_ptr<PipeConn>> DialPipe(const Context& ctx, std::string_view path,
                                           Duration timeout) {
  const std::string socketPath = SocketPathOf(path);
  const std::string where = fmt::format("dial unix {}", socketPath);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the terminating NUL that the zeroed addr already supplies.
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) {
    return Fail(Errorf("{}: invalid socket path", where));
  }
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());

  // With SOCK_NONBLOCK, a full backlog makes connect fail at once with EAGAIN instead of blocking
  // past the time-out.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return Fail(Errorf("{}: socket: {}", where, ErrnoText(errno)));

  // A listener whose backlog is full answers EAGAIN: the pipe is busy, so
  // try again until the time-out, as a client of a busy named pipe waits.
  auto [dialCtx, cancel] = Context::WithTimeout(ctx, timeout);
  // The pause between retries doubles from 1 ms, giving 1, 2, 4, 8, 16, 32, and then stays at 50
  // ms.
  Duration pause = std::chrono::milliseconds(1);
  while (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) {
      cancel();
      return Fail(Errorf("{}: connect: {}", where, ErrnoText(err)));
    }
    if (!dialCtx.WaitFor(pause)) {
      cancel();
      // The parent context's error takes precedence, so a cancelled caller sees its own reason
      // rather than a time-out.
      if (auto parentErr = ctx.Err()) return Fail(Error::Wrap(where, *parentErr));
      return Fail(Error::Wrap(where, TimeoutError()));
    }
    pause = std::min<Duration>(pause * 2, std::chrono::milliseconds(50));
  }
  cancel();
  // The peer is checked before the connection is returned, so nothing is written to a refused
  // server.
  if (auto ok = CheckPeer(fd.Get(), where); !ok) return Fail(ok.error());
  // Release passes the descriptor to Impl, which closes it when destroyed.
  return std::make_unique<PipeConn>(std::make_unique<PipeConn::Impl>(fd.Release()));
}

}  // namespace vostrel::platform::os
