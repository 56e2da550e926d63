// Contract of the pipe client: dial, deadlines, and the three ways a read can
// end (time-out, end of stream, closed connection).
#include "platform/os/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace vostrel::platform::os {
namespace {

using namespace std::chrono_literals;

// A listening socket the test accepts from by hand.
class Listener {
 public:
  // addr is zeroed, so the copied path stays NUL-terminated while it is shorter than sun_path. A
  // backlog of 0 lets DialErrors fill the queue.
  explicit Listener(std::string path, int backlog = 8) : path_(std::move(path)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    ::unlink(path_.c_str());
    // The stale socket file was unlinked just before, so bind can create it afresh.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  // Closes every accepted connection and the listener, then removes the socket file.
  ~Listener() {
    for (int fd : accepted_)
      ::close(fd);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Records each accepted descriptor so the destructor can close it.
  int Accept() {
    int fd = ::accept(fd_, nullptr, nullptr);
    accepted_.push_back(fd);
    return fd;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<int> accepted_;
};

// The pid and a per-process counter keep socket names distinct across test processes and across
// fixtures in one process.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  return fmt::format("vostrel-pipe-test-{}-{}", ::getpid(), counter++);
}

// Reads once into 64 bytes and returns the data, or the error text prefixed with "error: ", so
// tests can compare one string.
std::string ReadString(PipeConn& conn) {
  char buf[64];
  auto n = conn.Read(buf);
  return n ? std::string(buf, *n) : "error: " + n.error().Text();
}

class PipeTest : public ::testing::Test {
 protected:
  const std::string name_ = UniqueName();
  // Declared after name_, which it uses to build its path.
  Listener listener_{"/tmp/" + name_ + ".sock"};

  // Dials with a one-second timeout. On failure it records a test failure and returns null, so
  // callers can ASSERT on the result.
  std::unique_ptr<PipeConn> Dial() {
    auto conn = DialPipe(Context::Background(), listener_.Path(), 1s);
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? std::move(*conn) : nullptr;
  }
};

TEST_F(PipeTest, PipeNameIsASocketInTmp) {
  auto conn = DialPipe(Context::Background(), "\\\\.\\pipe\\" + name_, 1s);
  ASSERT_TRUE(conn) << conn.error().Text();
  int server = listener_.Accept();
  ASSERT_TRUE((*conn)->Write("hello"));
  char buf[5];
  // MSG_WAITALL makes recv wait for all five bytes.
  ASSERT_EQ(::recv(server, buf, sizeof buf, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST_F(PipeTest, DialErrors) {
  auto missing = DialPipe(Context::Background(), "/tmp/" + name_ + "-missing.sock", 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "dial unix /tmp/" + name_ + "-missing.sock: connect: no such file or directory");

  // A listener that never accepts is busy once its backlog is full.
  Listener busy("/tmp/" + name_ + "-busy.sock", 0);
  // The first dial fills the backlog, so the next dial cannot connect and fails after 20ms with an
  // error that IsTimeout recognises.
  auto first = DialPipe(Context::Background(), busy.Path(), 1s);
  ASSERT_TRUE(first) << first.error().Text();
  auto timedOut = DialPipe(Context::Background(), busy.Path(), 20ms);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Text(), "dial unix " + busy.Path() + ": i/o timeout");
  EXPECT_TRUE(IsTimeout(timedOut.error()));

  auto [canceled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // A context cancelled before the call fails the dial despite its ten-second timeout.
  auto stopped = DialPipe(canceled, busy.Path(), 10s);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(IsCanceled(stopped.error())) << stopped.error().Text();
}

TEST_F(PipeTest, ReadDeadlineTimesOutAndCanBeCleared) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  int server = listener_.Accept();

  // Nothing has been sent yet, so the read waits out the deadline.
  conn->SetReadDeadline(Clock::now() + 20ms);
  char buf[8];
  auto timedOut = conn->Read(buf);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Text(), "i/o timeout");
  EXPECT_EQ(timedOut.error().Kind(), ErrorKind::kTimeout);

  // A deadline already past fails even with data waiting.
  ASSERT_EQ(::send(server, "xy", 2, 0), 2);
  conn->SetReadDeadline(Clock::now() - 1s);
  EXPECT_EQ(ReadString(*conn), "error: i/o timeout");

  // Clearing the deadline lets the pending bytes through.
  conn->SetReadDeadline(std::nullopt);
  EXPECT_EQ(ReadString(*conn), "xy");
}

TEST_F(PipeTest, WriteDeadlineTimesOutWhenThePeerDoesNotRead) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  listener_.Accept();
  conn->SetWriteDeadline(Clock::now() + 50ms);
  // The server side never reads, so this 8 MiB write is expected to block until the 50ms deadline.
  auto written = conn->Write(std::string(8 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Kind(), ErrorKind::kTimeout);
}

TEST_F(PipeTest, EndOfStreamAndClosedConnectionAreDistinct) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  int server = listener_.Accept();
  ASSERT_EQ(::send(server, "ab", 2, 0), 2);
  ::shutdown(server, SHUT_RDWR);

  // Buffered data is delivered before the shutdown is seen.
  EXPECT_EQ(ReadString(*conn), "ab");
  char buf[8];
  auto end = conn->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "EOF");
  EXPECT_EQ(end.error().Kind(), ErrorKind::kEndOfStream);

  // Close may be called twice. Afterwards reads and writes fail as kConnectionClosed, which is
  // distinct from kEndOfStream.
  conn->Close();
  conn->Close();
  auto closed = conn->Read(buf);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Kind(), ErrorKind::kConnectionClosed);
  EXPECT_EQ(closed.error().Text(), "connection closed");
  auto written = conn->Write("x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Kind(), ErrorKind::kConnectionClosed);
}

TEST_F(PipeTest, CloseFromAnotherThreadWakesABlockedRead) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  listener_.Accept();
  std::optional<Error> readError;
  // The reader stores its error so the main thread can check it after join.
  std::thread reader([&] {
    char buf[8];
    auto n = conn->Read(buf);
    if (!n) readError = n.error();
  });
  // Give the reader time to block; the outcome is the same if it has not.
  Context::Background().WaitFor(50ms);
  conn->Close();
  reader.join();
  ASSERT_TRUE(readError);
  EXPECT_EQ(readError->Kind(), ErrorKind::kConnectionClosed);
}

}  // namespace
}  // namespace vostrel::platform::os
