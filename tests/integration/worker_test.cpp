// The built worker against the development stack: registration, a batch with
// the exact request bodies the appliance receives, the control messages, the
// ways the process stops, a restart of the agent and triggers that arrive
// during a slow batch.
#include "tools/devstack/worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "support/temp_dir.h"
#include "tools/devstack/agent.h"
#include "tools/devstack/appliance.h"

namespace vostrel::devstack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The machine identifier goes into the worker's environment, the enqueued actions, the expected
// request paths, the user agent and the machine header, so every request the appliance receives
// can be matched against it exactly.
constexpr char kMachine[] = "3c7d9e21-5a4b-4f6c-8d1e-2b9a0c7f4e53";
// Both limits are longer than Eventually's 10 s default because they cover a process start and a
// whole batch.
constexpr auto kRegisterLimit = 15s;
constexpr auto kReportLimit = 20s;
// The runtime's own bound on Stop after a signal.
constexpr auto kStopBound = 30s;

// done is always called before the deadline is checked, so a condition that already holds passes
// even with a zero limit, and a late one still gets one more call after each 2 ms wait.
bool Eventually(const std::function<bool()>& done, Duration limit = 10s) {
  const TimePoint deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    Context::Background().WaitFor(2ms);
  }
  return true;
}

// The search resumes after the end of each match, so matches never overlap: "aaaa" holds "aa"
// twice, not three times.
int Occurrences(const std::string& text, const std::string& fragment) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(fragment, at)) != std::string::npos;
       at += fragment.size())
    ++n;
  return n;
}

// The member names of a JSON object body, in the order they were written.
std::vector<std::string> MemberOrder(const std::string& body) {
  std::vector<std::string> keys;
  // The ordered parser keeps members in written order; a body that does not parse or is not an
  // object gives an empty list, which then fails the comparison with the expected names.
  auto parsed = ParseOrderedJSON(body);
  if (!parsed || !parsed->is_object()) return keys;
  for (const auto& [key, value] : parsed->items())
    keys.push_back(key);
  return keys;
}

// Keeps the appliance's first pending-list answer back until opened.
class PendingGate {
 public:
  // Only the first caller is held: used_ is set under the lock, so every later pending request
  // passes at once. The wait ends after 10 s even without Open, so a test that fails early does
  // not leave the appliance blocked.
  void Wait() {
    std::unique_lock lock(mu_);
    if (used_) return;
    used_ = true;
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  // The flag is set under the lock before notifying, so a waiter that tests the predicate after
  // Open still sees it and does not sleep through the notification.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Marks that the single held answer has been claimed.
  bool used_ = false;
  // The predicate the waiter tests, so a spurious wakeup goes back to waiting.
  bool open_ = false;
};

// Every test gets a fresh temporary tree holding the appliance's data, the agent's socket, the
// drive tree the worker's file actions see, the lock directory and the worker's output file.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Data is where the file actions read and write; the Windows folder is the protected target
    // the batch test writes into and expects to stay without x.txt.
    fs::create_directories(drives() / "C" / "Data");
    fs::create_directories(drives() / "C" / "Windows");
    // An empty directory used as both PATH and the firmware table directory in StartWorker.
    fs::create_directories(dir_.Path() / "empty");
    appliance_.Start();
    ASSERT_TRUE(agent_->Start());
  }

  void TearDown() override {
    // Tests that stopped the worker themselves are skipped through Running(); any worker left
    // running must still exit with 0 on SIGTERM.
    if (worker_ && worker_->Running()) {
      EXPECT_EQ(worker_->Stop(SIGTERM, kStopBound), 0);
    }
  }

  fs::path drives() const { return dir_.Path() / "drives"; }

  // Starts the worker and waits for its registration. Nothing on PATH and no
  // firmware tables: the BIOS identity is empty, so the requests' user agent
  // is known exactly.
  void StartWorker(std::map<std::string, std::string> extra = {}) {
    // WorkerEnvironment supplies the appliance address, agent socket, machine identifier, drive
    // root and lock directory; the assignments after it replace whatever it set for those keys.
    auto env = WorkerEnvironment(appliance_, *agent_, kMachine, drives().string(),
                                 (dir_.Path() / "locks").string());
    env["PATH"] = (dir_.Path() / "empty").string();
    env["VOSTREL_DMI_DIR"] = (dir_.Path() / "empty").string();
    env["VOSTREL_DEBUG"] = "true";
    env["VOSTREL_FEATURE_CONFIG"] = "";
    env["VOSTREL_FEATURE_CONFIG_FILE"] = "";
    // Applied last, so a test can override any key set above.
    for (auto& [k, v] : extra)
      env[k] = v;
    // The worker writes its output to the file that Output() rereads.
    auto spawned = WorkerProcess::Spawn(VOSTREL_ACTIONS_BINARY, env, outputPath());
    ASSERT_TRUE(spawned) << spawned.error().Text();
    worker_ = std::make_unique<WorkerProcess>(std::move(*spawned));
    // Registration is the only thing awaited here; on timeout the worker's output is printed to
    // show why.
    ASSERT_TRUE(agent_->WaitForRegistrations(1, kRegisterLimit)) << Output();
  }

  std::string outputPath() const { return (dir_.Path() / "worker.out").string(); }
  std::string Output() const {
    std::stringstream ss;
    // The whole file is read on each call, so every poll sees everything written so far.
    ss << std::ifstream(outputPath()).rdbuf();
    return ss.str();
  }
  bool OutputShows(const std::string& fragment, int times = 1) const {
    // Counts over the whole output, so lines from earlier in the test count towards times.
    return Eventually([&] { return Occurrences(Output(), fragment) >= times; });
  }

  // Keeps only the pending-list fetches, in the order the appliance recorded them.
  std::vector<ReceivedRequest> PendingRequests() const {
    std::vector<ReceivedRequest> out;
    for (auto& r : appliance_.Requests()) {
      if (r.path.ends_with("/pending")) out.push_back(r);
    }
    return out;
  }

  // No batch task is left in the worker.
  bool Quiet() {
    // A failed Control call counts as not yet quiet; waiting here makes sure no batch is still in
    // flight before recorded requests and output are compared.
    return Eventually([&] {
      auto health = agent_->Control("ipc_health_check", nullptr);
      return health && (*health)["data"]["active_tasks"] == 0 &&
             (*health)["data"]["extra"]["batch_running"] == false;
    });
  }

  // Declared first because members are built in declaration order, and the appliance and agent
  // take their paths from this directory.
  testing::TempDir dir_;
  Appliance appliance_{(dir_.Path() / "appliance").string()};
  // Held by pointer so tests can replace the agent with a fresh one on the same socket path.
  std::unique_ptr<Agent> agent_ = std::make_unique<Agent>((dir_.Path() / "agent.sock").string());
  // Null until StartWorker spawns the process.
  std::unique_ptr<WorkerProcess> worker_;
};

TEST_F(WorkerTest, RegistersWithItsNameVersionPidAndMessageTypes) {
  StartWorker();
  auto registrations = agent_->Registrations();
  ASSERT_EQ(registrations.size(), 1u);
  const Json& r = registrations[0];
  EXPECT_EQ(r["type"], "ipc_register");
  EXPECT_EQ(r["source"], "vostrel-actions");
  EXPECT_EQ(r["target"], "vostrel-agent");
  // The data object is compared whole, so the message types must appear in exactly this order and
  // the pid must be the spawned process's.
  EXPECT_EQ(r["data"], (Json{{"name", "vostrel-actions"},
                             {"version", "v4.0.0-501228c1"},
                             {"pid", worker_->Pid()},
                             {"message_types",
                              {"welcome", "ipc_health_check", "ipc_stop", "ipc_pause", "ipc_resume",
                               "ipc_status", "action_trigger"}}}));
  EXPECT_TRUE(OutputShows("[INFO] Actions connected via IPC: " + agent_->SocketPath()));
  EXPECT_TRUE(OutputShows("[INFO] Actions feature started"));
  EXPECT_TRUE(OutputShows("[INFO] Connected to vostrel-agent via IPC"));
}

// Each action is claimed with a pickup and then reported as complete or failed before the next one
// starts, so the appliance records the requests as strictly alternating pairs in queue order.
TEST_F(WorkerTest, BatchClaimsRunsAndReportsWithExactBodies) {
  // The text contains <, > and & so the read action's report can be checked for escaping.
  std::ofstream(drives() / "C" / "Data" / "note.txt") << "a<b>&c\n";
  // completes picks the /complete or /fail report path; withOutputData marks reports whose body
  // carries an output_data member.
  struct Queued {
    Json action;
    bool completes;
    bool withOutputData;
  };
  const std::vector<Queued> queued = {
      {{{"action_type", "file"},
        {"action_name", "exists"},
        {"configuration", {{"operation", "exists"}, {"path", "C:\\Data\\note.txt"}}}},
       true,
       true},
      {{{"action_type", "file"},
        {"action_name", "copy"},
        {"configuration",
         {{"operation", "copy"},
          {"source_path", "C:\\Data\\note.txt"},
          {"destination_path", "C:\\Data\\copy.txt"}}}},
       true,
       false},
      {{{"action_type", "file"},
        {"action_name", "read"},
        {"configuration", {{"operation", "read"}, {"path", "C:\\Data\\copy.txt"}}}},
       true,
       true},
      {{{"action_type", "file"},
        {"action_name", "write into Windows"},
        {"configuration",
         {{"operation", "write"}, {"path", "C:\\Windows\\x.txt"}, {"content", "x"}}}},
       false,
       false},
      {{{"action_type", "Service"}, {"action_name", "restart"}, {"configuration", Json::object()}},
       false,
       false},
  };
  std::vector<std::string> uuids;
  // Enqueued before the worker starts, so the first trigger's single pending fetch lists all five.
  for (const auto& q : queued)
    uuids.push_back(appliance_.Enqueue(kMachine, q.action));
  StartWorker();
  ASSERT_TRUE(agent_->Trigger());
  ASSERT_TRUE(appliance_.WaitForReports(kMachine, queued.size(), kReportLimit)) << Output();
  ASSERT_TRUE(Quiet());

  const std::string base = fmt::format("/api/v1/servers/{}/agent-actions", kMachine);
  // Exactly one GET of the pending list: after the five actions no second pass fetches it again.
  std::vector<std::pair<std::string, std::string>> expected = {{"GET", base + "/pending"}};
  for (std::size_t i = 0; i < queued.size(); ++i) {
    expected.emplace_back("POST", base + "/" + uuids[i] + "/pickup");
    expected.emplace_back("POST",
                          base + "/" + uuids[i] + (queued[i].completes ? "/complete" : "/fail"));
  }
  const auto requests = appliance_.Requests();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& r : requests) {
    seen.emplace_back(r.method, r.path);
    // The user agent holds version, build, machine identifier and platform; its BIOS part is empty
    // because StartWorker gives the worker no firmware tables.
    EXPECT_EQ(r.userAgent, fmt::format("VostrelAgent_v4.0.0/501228c1/{}/windows", kMachine));
    EXPECT_EQ(r.machineHeader, kMachine);
    if (r.path.ends_with("/pickup")) {
      EXPECT_EQ(r.body, "{}");
    }
  }
  ASSERT_EQ(seen, expected);

  for (std::size_t i = 0; i < queued.size(); ++i) {
    // Request 0 is the GET, then each action adds a pickup and a report, so action i's report sits
    // at 2 + 2i; for the read action, i = 2 gives requests[6].
    const std::string& body = requests[2 + 2 * i].body;
    std::vector<std::string> members = {"exit_code", "stderr", "stdout"};
    // Failed reports put error_message first.
    if (!queued[i].completes) members.insert(members.begin(), "error_message");
    // end() - 2 places output_data before stderr and stdout, giving exit_code, output_data,
    // stderr, stdout.
    if (queued[i].withOutputData) members.insert(members.end() - 2, "output_data");
    EXPECT_EQ(MemberOrder(body), members) << body;
  }
  auto report = [&](std::size_t i) { return *ParseJSON(requests[2 + 2 * i].body); };
  EXPECT_EQ(report(0)["output_data"]["exists"], true);
  EXPECT_EQ(report(0)["exit_code"], 0);
  EXPECT_TRUE(fs::exists(drives() / "C" / "Data" / "copy.txt"));
  // Markup characters of the file's text travel escaped.
  EXPECT_NE(requests[6].body.find(R"(a\u003cb\u003e\u0026c)"), std::string::npos)
      << requests[6].body;
  EXPECT_NE(
      report(3)["error_message"].get<std::string>().find("is inside protected system directory"),
      std::string::npos)
      << report(3);
  EXPECT_EQ(report(3)["exit_code"], 1);
  // The unknown type is compared whole: no output_data and empty streams.
  EXPECT_EQ(report(4), (Json{{"error_message", "unknown action type: Service"},
                             {"exit_code", 1},
                             {"stderr", ""},
                             {"stdout", ""}}));
  // The refused write left nothing behind.
  EXPECT_FALSE(fs::exists(drives() / "C" / "Windows" / "x.txt"));
}

TEST_F(WorkerTest, AnswersTheControlMessages) {
  StartWorker();
  // A failed call yields an empty object, so the expectations after it fail instead of
  // dereferencing a missing reply.
  auto ask = [&](const std::string& type, const Json& data) {
    auto reply = agent_->Control(type, data);
    EXPECT_TRUE(reply) << type << ": " << reply.error().Text();
    Json r = reply.value_or(Json::object());
    EXPECT_EQ(r.value("source", ""), "vostrel-actions") << type;
    EXPECT_EQ(r.value("target", ""), "vostrel-agent") << type;
    EXPECT_FALSE(r.value("id", "").empty()) << type;
    return r;
  };

  Json health = ask("ipc_health_check", nullptr);
  EXPECT_EQ(health["type"], "ipc_health_response");
  EXPECT_EQ(health["data"]["healthy"], true);
  EXPECT_EQ(health["data"]["status"], "running");
  EXPECT_EQ(health["data"]["version"], "v4.0.0-501228c1");
  // extra is what the worker's health callback returns.
  EXPECT_EQ(health["data"]["extra"], (Json{{"executor_loaded", true}, {"batch_running", false}}));

  Json brief = ask("ipc_status", {{"include_details", false}});
  EXPECT_EQ(brief["type"], "ipc_status_response");
  EXPECT_EQ(brief["data"]["name"], "vostrel-actions");
  EXPECT_EQ(brief["data"]["features"], Json::array({"action_execution"}));
  EXPECT_FALSE(brief["data"].contains("extra"));
  Json detailed = ask("ipc_status", {{"include_details", true}});
  // With details the status carries two extra entries; without them there is no extra member at
  // all.
  EXPECT_EQ(detailed["data"]["extra"].size(), 2u) << detailed;

  Json paused = ask("ipc_pause", Json::object());
  EXPECT_EQ(paused["type"], "ipc_pause_response");
  EXPECT_EQ(paused["data"]["paused"], true);
  Json whilePaused = ask("ipc_status", Json::object());
  EXPECT_EQ(whilePaused["data"]["state"], "paused");
  EXPECT_EQ(whilePaused["data"]["healthy"], false);
  Json resumed = ask("ipc_resume", Json::object());
  EXPECT_EQ(resumed["type"], "ipc_resume_response");
  EXPECT_EQ(resumed["data"]["resumed"], true);
  EXPECT_EQ(ask("ipc_status", Json::object())["data"]["state"], "running");
  EXPECT_TRUE(OutputShows("[INFO] Actions paused - not accepting new tasks"));
  EXPECT_TRUE(OutputShows("[INFO] Actions resumed"));
}

TEST_F(WorkerTest, StopFromTheAgentKeepsTheProcessUntilASignal) {
  StartWorker();
  // The acknowledgement races the closing connection (the client does not
  // wait for its queue to drain), so only the stop itself is awaited.
  ASSERT_TRUE(agent_->Send("ipc_stop", {{"graceful", true}}));
  ASSERT_TRUE(OutputShows("[INFO] Graceful shutdown requested")) << Output();
  ASSERT_TRUE(OutputShows("[INFO] IPC client closed")) << Output();
  // The stop only closes the IPC client; the process keeps running until a signal arrives.
  EXPECT_TRUE(worker_->Running());

  EXPECT_EQ(worker_->Stop(SIGTERM, kStopBound), 0);
  const std::string out = Output();
  // Each shutdown line appears exactly once even though the IPC client was already closed by the
  // earlier stop.
  EXPECT_EQ(Occurrences(out, "[INFO] Closing IPC connection"), 1) << out;
  EXPECT_EQ(Occurrences(out, "[INFO] Received signal terminated, shutting down"), 1) << out;
  EXPECT_EQ(Occurrences(out, "[INFO] Shutdown complete"), 1) << out;
}

TEST_F(WorkerTest, SignalEndsTheWorkerWithZero) {
  // Each case starts its own worker within this one test.
  const std::pair<int, const char*> cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& [sig, name] : cases) {
    StartWorker();
    const TimePoint sent = Clock::now();
    EXPECT_EQ(worker_->Stop(sig, kStopBound), 0) << name;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    // The elapsed time is only recorded as a test property; the sole bound on it is kStopBound.
    RecordProperty(fmt::format("exit_after_{}_ms", name), static_cast<int>(took.count()));
    const std::string out = Output();
    EXPECT_EQ(Occurrences(out, fmt::format("[INFO] Received signal {}, shutting down", name)), 1)
        << out;
    EXPECT_EQ(Occurrences(out, "[INFO] Shutdown complete"), 1) << out;
    // A fresh agent for the next worker.
    agent_ = std::make_unique<Agent>((dir_.Path() / "agent.sock").string());
    ASSERT_TRUE(agent_->Start());
  }
}

TEST_F(WorkerTest, ReRegistersWhenTheAgentRestarts) {
  StartWorker();
  const pid_t pid = worker_->Pid();
  // Stopping the agent breaks the worker's connection; the new agent listens on the same socket
  // path.
  agent_->Stop();
  agent_ = std::make_unique<Agent>((dir_.Path() / "agent.sock").string());
  ASSERT_TRUE(agent_->Start());
  ASSERT_TRUE(agent_->WaitForRegistrations(1, kRegisterLimit)) << Output();
  // The same pid shows the existing process reconnected rather than a new one starting.
  EXPECT_EQ(agent_->Registrations()[0]["data"]["pid"], pid);
  const std::string out = Output();
  EXPECT_EQ(Occurrences(out, "[INFO] IPC connection closed"), 1) << out;
  EXPECT_EQ(Occurrences(out, "[INFO] Attempting to reconnect..."), 1) << out;

  // The new connection carries triggers.
  appliance_.Enqueue(kMachine,
                     {{"action_type", "file"},
                      {"action_name", "exists"},
                      {"configuration", {{"operation", "exists"}, {"path", "C:\\Data"}}}});
  ASSERT_TRUE(agent_->Trigger());
  EXPECT_TRUE(appliance_.WaitForReports(kMachine, 1, kReportLimit)) << Output();
}

TEST_F(WorkerTest, TriggersDuringASlowBatchCollapseIntoOneFurtherPass) {
  auto gate = std::make_shared<PendingGate>();
  // The hook runs inside the appliance's pending handler; the shared_ptr keeps the gate alive as
  // long as the hook, and the first pending answer is held until Open so the batch stays running.
  appliance_.OnPending([gate] { gate->Wait(); });
  StartWorker();
  ASSERT_TRUE(agent_->Trigger());
  // The first batch is now blocked on its pending fetch.
  ASSERT_TRUE(appliance_.WaitForPendingRequests(1, 10s));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(agent_->Trigger());
  // Each of the three triggers must be logged as queuing a recheck before the batch is released.
  ASSERT_TRUE(OutputShows("action_trigger received while batch running, recheck queued", 3))
      << Output();
  gate->Open();
  // The second pending fetch is the further pass the held triggers asked for.
  ASSERT_TRUE(appliance_.WaitForPendingRequests(2, 10s));
  ASSERT_TRUE(Quiet());
  // Exactly two fetches: the three triggers collapse into one extra pass.
  EXPECT_EQ(PendingRequests().size(), 2u);
  EXPECT_EQ(Occurrences(Output(), "recheck requested, running another batch"), 1);
}

}  // namespace
}  // namespace vostrel::devstack
