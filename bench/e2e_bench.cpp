// End-to-end measurements of the built worker (vostrel-actions, started as a
// child process) against the development stack's appliance and agent in this
// process:
//
//   BM_Batch/log_file:{0,1}   1,000 trivial actions queued, one trigger, time
//                             until the last report; with the log file off
//                             (VOSTREL_DATA_DIR empty) and on (every line is
//                             synced to disk). Baseline BM_InProcessBatch runs
//                             the same actions through the executor and the
//                             appliance client in this process, over the
//                             same HTTPS appliance: what is left is the
//                             worker's own share.
//   BM_TriggerToPending       action_trigger sent on the pipe until the
//                             appliance receives the batch's pending-list
//                             request (median and 90th percentile). Baseline
//                             BM_PendingRequestBaseline: the same request
//                             made by an appliance client in this process.
//   BM_StartToRegistration    process start until the agent holds the
//                             registration (VOSTREL_AGENT_UUID set), and the
//                             idle worker's resident memory (VmRSS) after it.
//                             Baseline BM_VersionRunBaseline: start and exit
//                             of `vostrel-actions -version`, the floor of
//                             starting the binary at all.
//
// The trivial action is the file family's "exists" on a small file: no child
// process, one stat, a small output document.
//
//   cmake --preset release && cmake --build --preset release -j 2
//   build/release/bench/e2e_bench
//
// Times are manual (the benchmark measures only the span named above);
// counters carry throughput, medians and memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "actions/executor.h"
#include "appliance/client.h"
#include "net/rootcerts.h"
#include "support/temp_dir.h"
#include "tools/devstack/agent.h"
#include "tools/devstack/appliance.h"
#include "tools/devstack/worker.h"

namespace {

using namespace vostrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using devstack::Agent;
using devstack::Appliance;
using devstack::WorkerProcess;

constexpr char kMachine[] = "7e2b4c1d-9a3f-4e8b-b6c5-0d1f2e3a4b5c";
constexpr int kBatch = 1000;

double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// VmRSS of a process in kB; 0 when unreadable.
long residentKB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

Json trivialAction() {
  return {{"action_type", "file"},
          {"action_name", "exists"},
          {"configuration", {{"operation", "exists"}, {"path", "C:\\Data\\small.txt"}}}};
}

// The appliance, the agent and a sandbox; the worker is started on demand.
class Stack {
 public:
  Stack() {
    fs::create_directories(dir_.Path() / "drives" / "C" / "Data");
    std::ofstream(dir_.Path() / "drives" / "C" / "Data" / "small.txt") << "small\n";
    appliance_.Start();
    if (auto st = agent_.Start(); !st) error_ = st.error().Text();
  }

  Appliance& appliance() { return appliance_; }
  Agent& agent() { return agent_; }
  const std::string& error() const { return error_; }

  std::map<std::string, std::string> environment(bool logFile) const {
    auto env =
        devstack::WorkerEnvironment(appliance_, agent_, kMachine, (dir_.Path() / "drives").string(),
                                    (dir_.Path() / "locks").string());
    if (!logFile) env["VOSTREL_DATA_DIR"] = "";
    env["VOSTREL_DMI_DIR"] = (dir_.Path() / "no-dmi").string();
    env["VOSTREL_DEBUG"] = "";
    return env;
  }

  // Starts a worker and waits for its registration (the n-th on this agent).
  std::optional<WorkerProcess> startWorker(bool logFile) {
    const std::size_t before = agent_.Registrations().size();
    auto w = WorkerProcess::Spawn(VOSTREL_ACTIONS_BINARY, environment(logFile), "/dev/null");
    if (!w || !agent_.WaitForRegistrations(before + 1, 15s)) return std::nullopt;
    return std::move(*w);
  }

  // An appliance client in this process that trusts the appliance's CA.
  std::shared_ptr<appliance::Client> client() const {
    std::stringstream pem;
    pem << std::ifstream(appliance_.CAPath()).rdbuf();
    const std::string text = pem.str();
    const net::rootcerts::FallbackRoot root{"devstack", text, 0};
    return appliance::Client::New(appliance_.URL() + "/", "dev-agent-key", "", 60s, "", kMachine,
                                  "", "v4.0.0", "501228c1", false, std::nullopt,
                                  net::rootcerts::RootPool::Build(false, std::span(&root, 1)));
  }

 private:
  testing::TempDir dir_;
  Appliance appliance_{(dir_.Path() / "appliance").string()};
  Agent agent_{(dir_.Path() / "agent.sock").string()};
  std::string error_;
};

// Waits until no batch runs in the worker.
bool workerQuiet(Agent& agent) {
  for (int i = 0; i < 5000; ++i) {
    auto health = agent.Control("ipc_health_check", nullptr);
    if (health && (*health)["data"]["active_tasks"] == 0 &&
        (*health)["data"]["extra"]["batch_running"] == false) {
      return true;
    }
    Context::Background().WaitFor(1ms);
  }
  return false;
}

void BM_Batch(benchmark::State& state) {
  Stack stack;
  auto worker = stack.startWorker(state.range(0) != 0);
  if (!stack.error().empty() || !worker) return state.SkipWithError("worker did not register");
  std::size_t reported = 0;
  Duration total{0};
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      stack.appliance().Enqueue(kMachine, trivialAction());
    const TimePoint start = Clock::now();
    if (!stack.agent().Trigger()) return state.SkipWithError("trigger failed");
    reported += kBatch;
    if (!stack.appliance().WaitForReports(kMachine, reported, 120s)) {
      return state.SkipWithError("reports missing");
    }
    const Duration took = Clock::now() - start;
    total += took;
    state.SetIterationTime(seconds(took));
    if (!workerQuiet(stack.agent())) return state.SkipWithError("batch did not end");
  }
  state.counters["actions_per_s"] = static_cast<double>(reported) / seconds(total);
  state.counters["rss_after_kB"] = static_cast<double>(residentKB(worker->Pid()));
  worker->Stop(SIGTERM, 30s);
}
BENCHMARK(BM_Batch)
    ->ArgName("log_file")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_InProcessBatch(benchmark::State& state) {
  Stack stack;
  auto client = stack.client();
  if (!client) return state.SkipWithError("no client");
  actions::Executor executor(nullptr, client, "", nullptr);
  std::size_t reported = 0;
  Duration total{0};
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      stack.appliance().Enqueue(kMachine, trivialAction());
    const TimePoint start = Clock::now();
    if (!executor.ExecuteActions(Context::Background(), kMachine)) {
      return state.SkipWithError("batch failed");
    }
    reported += kBatch;
    const Duration took = Clock::now() - start;
    total += took;
    state.SetIterationTime(seconds(took));
  }
  state.counters["actions_per_s"] = static_cast<double>(reported) / seconds(total);
}
BENCHMARK(BM_InProcessBatch)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Records when the appliance receives a pending-list request.
class PendingClock {
 public:
  void Arrived() {
    {
      std::lock_guard lock(mu_);
      at_ = Clock::now();
    }
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    at_.reset();
  }
  std::optional<TimePoint> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return at_.has_value(); });
    return at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<TimePoint> at_;
};

void latencyCounters(benchmark::State& state, const std::vector<double>& samples) {
  state.counters["median_ms"] = percentile(samples, 0.5) * 1e3;
  state.counters["p90_ms"] = percentile(samples, 0.9) * 1e3;
}

void BM_TriggerToPending(benchmark::State& state) {
  Stack stack;
  auto clock = std::make_shared<PendingClock>();
  stack.appliance().OnPending([clock] { clock->Arrived(); });
  auto worker = stack.startWorker(false);
  if (!stack.error().empty() || !worker) return state.SkipWithError("worker did not register");
  std::vector<double> samples;
  for (auto _ : state) {
    clock->Reset();
    const TimePoint sent = Clock::now();
    if (!stack.agent().Trigger()) return state.SkipWithError("trigger failed");
    auto arrived = clock->Wait();
    if (!arrived) return state.SkipWithError("no pending request");
    samples.push_back(seconds(*arrived - sent));
    state.SetIterationTime(samples.back());
    if (!workerQuiet(stack.agent())) return state.SkipWithError("batch did not end");
  }
  latencyCounters(state, samples);
  worker->Stop(SIGTERM, 30s);
}
BENCHMARK(BM_TriggerToPending)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PendingRequestBaseline(benchmark::State& state) {
  Stack stack;
  auto clock = std::make_shared<PendingClock>();
  stack.appliance().OnPending([clock] { clock->Arrived(); });
  auto client = stack.client();
  if (!client) return state.SkipWithError("no client");
  // The first request opens the connection, as the worker's first batch does.
  (void)client->GetPendingAgentActions(Context::Background(), kMachine);
  std::vector<double> samples;
  for (auto _ : state) {
    clock->Reset();
    const TimePoint sent = Clock::now();
    if (!client->GetPendingAgentActions(Context::Background(), kMachine)) {
      return state.SkipWithError("request failed");
    }
    auto arrived = clock->Wait();
    if (!arrived) return state.SkipWithError("no pending request");
    samples.push_back(seconds(*arrived - sent));
    state.SetIterationTime(samples.back());
  }
  latencyCounters(state, samples);
}
BENCHMARK(BM_PendingRequestBaseline)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_StartToRegistration(benchmark::State& state) {
  Stack stack;
  if (!stack.error().empty()) return state.SkipWithError(stack.error().c_str());
  std::vector<double> samples;
  long rss = 0;
  for (auto _ : state) {
    const TimePoint start = Clock::now();
    auto worker = stack.startWorker(false);
    if (!worker) return state.SkipWithError("worker did not register");
    samples.push_back(seconds(Clock::now() - start));
    state.SetIterationTime(samples.back());
    // Idle: registered, greeted, nothing to do.
    Context::Background().WaitFor(200ms);
    rss = std::max(rss, residentKB(worker->Pid()));
    worker->Stop(SIGTERM, 30s);
  }
  latencyCounters(state, samples);
  state.counters["idle_rss_kB"] = static_cast<double>(rss);
}
BENCHMARK(BM_StartToRegistration)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_VersionRunBaseline(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    const TimePoint start = Clock::now();
    auto run = WorkerProcess::Spawn(VOSTREL_ACTIONS_BINARY, {}, "/dev/null", {"-version"});
    if (!run || run->Wait(10s) != 0) return state.SkipWithError("version run failed");
    samples.push_back(seconds(Clock::now() - start));
    state.SetIterationTime(samples.back());
  }
  latencyCounters(state, samples);
}
BENCHMARK(BM_VersionRunBaseline)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
