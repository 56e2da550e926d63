/*
 * Tests the IPC client against a fake agent listening on a Unix socket: registration and retries
 * with back-off, reconnection after the agent hangs up or sends a bad frame, the bounded
 * non-blocking send queue, inbound messages that are logged without losing the connection,
 * heartbeats, and Close while a retry wait or a handler is stuck. Each test builds its client from
 * Config(), whose short reconnect delays keep retries fast and whose hour-long heartbeat keeps
 * heartbeats out of the way unless a test lowers it. Results are read from the RecordingLogger's
 * lines and the fake agent's record of registrations and messages, so exact log texts and counts
 * are part of what is checked. A helper mode, run as a separate process, stands in for an agent
 * served by another user.
 */
#include "ipc/client.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "ipc/recording_logger.h"
#include "support/fake_agent.h"
#include "support/helper_mode.h"
#include "support/temp_dir.h"

// Passed to posix_spawn so the helper child inherits the test's environment.
extern char** environ;

namespace vostrel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::AgentMessage;
using testing::FakeAgent;
using testing::RecordingLogger;
using testing::TempDir;

// The same types, in the same order, as the worker announces in its registration.
const std::vector<std::string> kFeatureTypes = {"welcome",       "ipc_health_check", "ipc_stop",
                                                "ipc_pause",     "ipc_resume",       "ipc_status",
                                                "action_trigger"};

// A 4-byte big-endian length followed by the body; the length is given separately so a test can
// send a prefix that disagrees with the body, as Frame(1048577, "{}") does with prefix bytes 00 10
// 00 01.
std::string Frame(std::uint32_t n, const std::string& body = "") {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         body;
}

// Runs connectWithRetry on a thread of its own.
std::future<Status> ConnectInBackground(const std::shared_ptr<Client>& client) {
  // The lambda holds its own shared_ptr, so the client lives as long as the call; tests call get()
  // only after Close has ended the retry loop.
  return std::async(std::launch::async, [client] { return client->connectWithRetry(); });
}

class ClientTest : public ::testing::Test {
 protected:
  // Reconnect delays of 10 ms growing to at most 40 ms keep retry tests short.
  ClientConfig Config() {
    return ClientConfig{.SocketPath = agent_.SocketPath(),
                        .Name = "vostrel-actions",
                        .Version = "v4.0.0-501228c1",
                        .MessageTypes = kFeatureTypes,
                        .Logger = log_,
                        .ReconnectDelay = 10ms,
                        .MaxReconnectDelay = 40ms,
                        .HeartbeatInterval = 1h};
  }

  std::shared_ptr<Client> Connected(ClientConfig config) {
    auto client = NewClient(std::move(config));
    // Returns once registered; a failure is recorded as a test failure but the client is still
    // returned.
    auto ok = client->connectWithRetry();
    EXPECT_TRUE(ok) << ok.error().Text();
    return client;
  }

  // A handler for "welcome" that reports each call.
  std::shared_ptr<std::atomic<int>> CountWelcomes(Client& client) {
    // The counter is shared with the handler, which runs on the client's own thread.
    auto calls = std::make_shared<std::atomic<int>>(0);
    client.RegisterHandler("welcome", [calls](const Message&) -> Status {
      ++*calls;
      return {};
    });
    return calls;
  }

  // Leaves the sender blocked in the middle of a frame larger than the
  // socket buffers, which the agent stops reading after its length prefix.
  bool HoldSenderInAFrame(Client& client) {
    // The agent stops reading after the next length prefix, and a 900000-byte payload exceeds the
    // socket buffers, so the client's writer blocks mid-frame; WaitStalled confirms the agent got
    // that far.
    agent_.StallAfterNextHeader();
    auto big = NewMessage("bulk", "vostrel-actions", "vostrel-agent",
                          OrderedJson(std::string(900000, 'x')));
    return big && client.sendMessage(*big) && agent_.WaitStalled();
  }

  // Waits until `count` reaches `want`, at most 10 s.
  static bool Reaches(const std::atomic<int>& count, int want) {
    // 1000 waits of 10 ms give the 10 s bound.
    for (int i = 0; i < 1000 && count.load() < want; ++i)
      Context::Background().WaitFor(10ms);
    return count.load() >= want;
  }

  TempDir dir_;
  FakeAgent agent_{dir_.Str() + "/agent.sock"};
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
};

TEST_F(ClientTest, DefaultsAreApplied) {
  // An empty config takes every default, including a named-pipe style socket path.
  auto client = NewClient({});
  EXPECT_EQ(client->Config().SocketPath, "\\\\.\\pipe\\vostrel-agent");
  EXPECT_EQ(client->Config().ReconnectDelay, 1s);
  EXPECT_EQ(client->Config().MaxReconnectDelay, 60s);
  EXPECT_EQ(client->Config().HeartbeatInterval, 30s);
  EXPECT_EQ(client->Config().CloseTimeout, 5s);
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(ClientTest, RegistersWithNameVersionPidAndMessageTypes) {
  // The version given here is the one the registration log line reports.
  agent_.AcceptRegistrations("7.1.0");
  auto client = Connected(Config());
  EXPECT_TRUE(client->IsConnected());

  auto registrations = agent_.Registrations();
  ASSERT_EQ(registrations.size(), 1u);
  const Json& r = registrations[0];
  EXPECT_EQ(r["type"], "ipc_register");
  EXPECT_EQ(r["source"], "vostrel-actions");
  EXPECT_EQ(r["target"], "vostrel-agent");
  EXPECT_EQ(r["data"]["name"], "vostrel-actions");
  EXPECT_EQ(r["data"]["version"], "v4.0.0-501228c1");
  EXPECT_EQ(r["data"]["pid"], ::getpid());
  EXPECT_EQ(r["data"]["message_types"], Json(kFeatureTypes));
  EXPECT_EQ(log_->Count("INFO", "Registered with vostrel-agent (version: 7.1.0)"), 1u);
  EXPECT_EQ(log_->Count("INFO", "IPC connection established"), 1u);
}

TEST_F(ClientTest, RejectedRegistrationIsRetriedWithBackOff) {
  // Registrations are rejected until at least three attempts have arrived.
  agent_.RejectRegistrations("duplicate subprocess");
  auto client = NewClient(Config());
  auto connected = ConnectInBackground(client);
  ASSERT_TRUE(agent_.WaitForRegistrations(3));
  agent_.AcceptRegistrations("1.0");
  auto ok = connected.get();
  ASSERT_TRUE(ok) << ok.error().Text();

  std::vector<std::string> warnings;
  for (const auto& line : log_->Lines())
    if (line.level == "WARN") warnings.push_back(line.text);
  ASSERT_GE(warnings.size(), 2u);
  const std::string failure =
      "IPC connection failed: registration failed: registration rejected: duplicate subprocess";
  EXPECT_EQ(warnings[0], failure + ", retrying in 10ms");
  // The delay doubles from 10 ms to 20 ms; later warnings may show the 40 ms cap and are not
  // checked.
  EXPECT_EQ(warnings[1], failure + ", retrying in 20ms");
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(ClientTest, AgentClosingThePipeLeadsToOneImmediateReconnect) {
  // A long retry delay: only an immediate first attempt can register again.
  auto config = Config();
  config.ReconnectDelay = 1h;
  auto client = Connected(config);
  agent_.CloseConnection();
  ASSERT_TRUE(agent_.WaitForRegistrations(2));
  ASSERT_FALSE(log_->WaitFor("INFO", "IPC connection established", 2).empty());
  client->Close();
  // Close comes first so the counts are final when read.
  EXPECT_EQ(log_->Count("INFO", "IPC connection closed"), 1u);
  EXPECT_EQ(log_->Count("INFO", "Attempting to reconnect..."), 1u);
}

TEST_F(ClientTest, ReceiverAndSenderSeeingOneBrokenConnectionStartOneReconnect) {
  auto client = Connected(Config());
  // The sender gets stuck writing a large frame; then the agent hangs up,
  // which both the blocked write and the reader notice.
  ASSERT_TRUE(HoldSenderInAFrame(*client));
  agent_.CloseConnection();

  // The blocked write and the reader both see the broken connection, yet only one reconnect may
  // follow.
  EXPECT_FALSE(log_->WaitFor("ERROR", "IPC send error: ").empty());
  EXPECT_FALSE(log_->WaitFor("INFO", "IPC connection closed").empty());
  ASSERT_TRUE(agent_.WaitForRegistrations(2));
  ASSERT_FALSE(log_->WaitFor("INFO", "IPC connection established", 2).empty());
  client->Close();  // waits for every thread, so any second reconnect is logged by now
  EXPECT_EQ(log_->Count("INFO", "Attempting to reconnect..."), 1u);
  EXPECT_EQ(agent_.Registrations().size(), 2u);
}

TEST_F(ClientTest, SendingNeedsAConnectionAndNeverBlocks) {
  auto client = NewClient(Config());
  auto small = NewMessage("note", "vostrel-actions", "vostrel-agent");
  ASSERT_TRUE(small);
  auto early = client->sendMessage(*small);
  // Without a connection a message is refused rather than queued.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "not connected");

  ASSERT_TRUE(client->connectWithRetry());
  ASSERT_TRUE(HoldSenderInAFrame(*client));

  std::size_t queued = 0;
  Status sent;
  // With the writer held, each call only queues; the capacity + 1 bound keeps the loop finite even
  // if the queue never fills, and 1000 is how many small messages it accepts before reporting
  // full.
  while ((sent = client->sendMessage(*small)) && queued <= kSendQueueCapacity)
    ++queued;
  EXPECT_EQ(queued, 1000u);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "send buffer full");

  client->Close();
  EXPECT_FALSE(client->IsConnected());
  // After Close sending fails the same way as before connecting.
  auto late = client->sendMessage(*small);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "not connected");
}

TEST_F(ClientTest, InboundProblemsThatKeepTheConnection) {
  auto client = Connected(Config());
  auto welcomes = CountWelcomes(*client);
  client->RegisterHandler("action_trigger",
                          [](const Message&) -> Status { return Fail("executor busy"); });

  // Neither this type nor "response" has a handler, so both are only logged at debug level.
  ASSERT_TRUE(agent_.Send(AgentMessage("mystery", Json::object())));
  ASSERT_TRUE(agent_.Send(AgentMessage("response", Json{{"id", "x"}, {"success", true}})));
  // The length matches the body, so framing stays aligned although the body is not JSON.
  ASSERT_TRUE(agent_.SendRaw(Frame(8, "not json")));
  // A type of 65 characters is rejected by the decoder.
  ASSERT_TRUE(agent_.Send(AgentMessage(std::string(65, 't'), nullptr)));
  ASSERT_TRUE(agent_.Send(AgentMessage("action_trigger", nullptr)));
  // Sent last, so one counted welcome proves the reader got past every earlier problem.
  ASSERT_TRUE(agent_.Send(AgentMessage("welcome", nullptr)));
  ASSERT_TRUE(Reaches(*welcomes, 1));

  EXPECT_EQ(log_->Count("DEBUG", "No handler for message type: mystery"), 1u);
  EXPECT_EQ(log_->Count("DEBUG", "No handler for message type: response"), 1u);
  EXPECT_FALSE(log_->WaitFor("ERROR", "Failed to decode message: invalid character").empty());
  EXPECT_EQ(log_->Count("ERROR", "Failed to decode message: message type too long: 65"), 1u);
  EXPECT_EQ(log_->Count("ERROR", "Handler error for action_trigger: executor busy"), 1u);
  EXPECT_EQ(log_->Count("INFO", "IPC connection closed"), 0u);
  EXPECT_EQ(agent_.Registrations().size(), 1u);
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(ClientTest, InvalidFrameLengthDropsTheConnection) {
  auto client = Connected(Config());
  // Counts connection establishments, so each round waits for the next numbered one.
  std::size_t connections = 1;
  // Zero and one byte above 1 MiB are both refused as lengths, and each drops the connection.
  for (std::uint32_t length : {0u, 1048577u}) {
    ASSERT_TRUE(agent_.SendRaw(Frame(length, "{}")));
    const std::string error = fmt::format("IPC read error: invalid message length: {}", length);
    EXPECT_EQ(log_->WaitFor("ERROR", error), error);
    // Registered again before the next case goes out on the new connection.
    ASSERT_FALSE(log_->WaitFor("INFO", "IPC connection established", ++connections).empty())
        << log_->Dump();
  }
  EXPECT_EQ(log_->Count("INFO", "Attempting to reconnect..."), 2u);
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(ClientTest, ConnectionLostRightAfterAReconnectIsReconnectedAgain) {
  auto client = Connected(Config());
  // The reconnection's registration reply comes with a broken frame behind
  // it, and the reconnect task is held at its last log line, so the new
  // connection fails while that task is still finishing.
  agent_.FollowNextRegistrationReplyWith(Frame(0));
  // A raw pointer, so the hook stored inside the logger does not own the logger.
  auto log = log_.get();
  log_->SetHook([log](const RecordingLogger::Line& line) {
    if (line.text == "IPC connection established" &&
        log->Count("INFO", "IPC connection established") == 2) {
      // Holds the second "established" line for up to 500 ms until the second reconnect has begun.
      log->WaitFor("INFO", "Attempting to reconnect...", 2, 500ms);
    }
  });
  agent_.CloseConnection();
  EXPECT_FALSE(log_->WaitFor("ERROR", "IPC read error: invalid message length: 0").empty());
  ASSERT_TRUE(agent_.WaitForRegistrations(3)) << log_->Dump();
  ASSERT_FALSE(log_->WaitFor("INFO", "IPC connection established", 3).empty()) << log_->Dump();
  EXPECT_TRUE(client->IsConnected());
  // Two reconnects: one after the hang-up, one after the broken frame.
  EXPECT_EQ(log_->Count("INFO", "Attempting to reconnect..."), 2u);
}

TEST_F(ClientTest, OversizedMessageIsDroppedAndTheConnectionKept) {
  auto client = Connected(Config());
  auto atLimit = NewMessage("bulk", "vostrel-actions", "vostrel-agent",
                            OrderedJson(std::string(kMaxMessageSize - 2, 'x')));
  ASSERT_TRUE(atLimit);
  ASSERT_TRUE(client->sendMessage(*atLimit));
  ASSERT_FALSE(log_->WaitFor("ERROR", "IPC send error: message too large: ").empty());
  auto note = NewMessage("note", "vostrel-actions", "vostrel-agent");
  ASSERT_TRUE(client->sendMessage(*note));
  // The later small message still arrives, so the oversize one was dropped without closing the
  // connection.
  ASSERT_TRUE(agent_.WaitForType("note"));
  EXPECT_EQ(agent_.Registrations().size(), 1u);
  EXPECT_FALSE(agent_.WaitForType("bulk", 0ms));
}

TEST_F(ClientTest, HeartbeatsCarryNameAndTime) {
  auto config = Config();
  // Lowered from the hour in Config() so a heartbeat arrives quickly.
  config.HeartbeatInterval = 20ms;
  auto client = Connected(config);
  auto beat = agent_.WaitForType("ipc_heartbeat");
  ASSERT_TRUE(beat);
  EXPECT_EQ((*beat)["source"], "vostrel-actions");
  EXPECT_EQ((*beat)["target"], "vostrel-agent");
  EXPECT_EQ((*beat)["data"]["name"], "vostrel-actions");
  std::string stamp = (*beat)["data"]["timestamp"];
  EXPECT_TRUE(stamp.ends_with("Z")) << stamp;
  EXPECT_TRUE(ParseRFC3339(stamp).has_value()) << stamp;
}

TEST_F(ClientTest, CloseEndsARetryLoopThatIsWaiting) {
  auto config = Config();
  // No socket exists here and the retry delay is an hour, so the loop sits waiting after the first
  // failure until Close cancels it.
  config.SocketPath = dir_.Str() + "/absent.sock";
  config.ReconnectDelay = 1h;
  auto client = NewClient(config);
  auto connected = ConnectInBackground(client);
  EXPECT_EQ(log_->WaitFor("WARN", "IPC connection failed: "),
            "IPC connection failed: failed to connect: dial unix " + config.SocketPath +
                ": connect: no such file or directory, retrying in 1h0m0s");
  client->Close();
  auto result = connected.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsCanceled(result.error()));
  EXPECT_EQ(log_->Count("INFO", "IPC client closed"), 1u);
}

TEST_F(ClientTest, CloseGivesUpOnAStuckHandler) {
  auto config = Config();
  // Close waits only 100 ms for background tasks before giving up.
  config.CloseTimeout = 100ms;
  auto client = Connected(config);
  auto [release, releaseHandler] = Context::WithCancel(Context::Background());
  auto entered = std::make_shared<std::promise<void>>();
  auto left = std::make_shared<std::promise<void>>();
  client->RegisterHandler("welcome", [release, entered, left](const Message&) -> Status {
    entered->set_value();
    release.Wait();
    left->set_value();
    return {};
  });
  ASSERT_TRUE(agent_.Send(AgentMessage("welcome", nullptr)));
  // The handler is known to be inside its wait before Close is called.
  entered->get_future().wait();

  client->Close();  // returns although the handler still runs
  auto handlerDone = left->get_future();
  EXPECT_EQ(handlerDone.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(log_->Count("WARN", "Timed out waiting for IPC background tasks to finish"), 1u);
  EXPECT_EQ(log_->Count("INFO", "IPC client closed"), 1u);
  client.reset();  // the abandoned thread keeps what it needs

  // Releasing the handler lets its thread finish so the test does not leave it blocked.
  releaseHandler();
  handlerDone.wait();
}

// An agent impostor: listens on the socket as another user and reports how
// many bytes it received from the one connection it accepts.
VOSTREL_TEST_HELPER(squatting_agent) {
  // Expects the socket path and the numeric user to run as.
  if (args.size() != 2) return 2;
  const uid_t uid = static_cast<uid_t>(std::stoul(args[1]));
  // Groups and gid are dropped before the uid, since after setuid the process can no longer change
  // them; the uid's value also serves as the gid.
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, args[0].c_str(), args[0].size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    return 4;
  }
  ::alarm(30);
  // Printed only after listen, so the parent connects once the socket exists.
  std::printf("ready\n");
  std::fflush(stdout);
  int conn = ::accept(fd, nullptr, nullptr);
  std::size_t total = 0;
  char buf[4096];
  // Reads until end of stream; a total of 0 means the client wrote nothing, not even a
  // registration.
  for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;)
    total += static_cast<std::size_t>(n);
  std::printf("%zu\n", total);
  return 0;
}

TEST_F(ClientTest, RefusesAnAgentSocketServedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the impostor as another user";
  constexpr uid_t kNobody = 65534;
  // Opened to everyone so the unprivileged helper can create its socket in the directory.
  std::filesystem::permissions(dir_.Path(), std::filesystem::perms::all);
  const std::string path = dir_.Str() + "/squatted.sock";

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes into the pipe the parent reads.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  auto argv = testing::HelperArgs("squatting_agent", {path, std::to_string(kNobody)});
  const std::string self = testing::SelfPath();
  std::vector<char*> cargv = {const_cast<char*>(self.c_str())};
  for (auto& a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, cargv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  FILE* childOut = ::fdopen(out[0], "r");
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, childOut), nullptr);
  ASSERT_STREQ(line, "ready\n");

  auto config = Config();
  config.SocketPath = path;
  config.ReconnectDelay = 1h;
  auto client = NewClient(config);
  auto connected = ConnectInBackground(client);
  // The client refuses the peer because its uid 65534 is not 0, and retries after an hour.
  EXPECT_EQ(log_->WaitFor("WARN", "IPC connection failed: "),
            "IPC connection failed: failed to connect: dial unix " + path +
                ": refusing peer with uid 65534: neither root nor uid 0, retrying in 1h0m0s");
  // Close ends the retry wait, and the refused connection is closed.
  client->Close();
  auto result = connected.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsCanceled(result.error()));

  ASSERT_NE(std::fgets(line, sizeof line, childOut), nullptr);
  // The impostor received no bytes at all.
  EXPECT_STREQ(line, "0\n");
  std::fclose(childOut);
  int status = 0;
  // Reaped so the helper's exit code can be checked as 0.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vostrel::ipc
