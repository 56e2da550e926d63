// Per-action overhead of the executor: a batch of actions goes through
// pickup, a trivial handler and the completion report against an in-process
// appliance (no HTTP). The baseline makes the same appliance and handler
// calls in a plain loop in the same run, so the difference is what the
// executor adds: the action's context and time limit, its own thread, the
// result hand-over and the log lines. Argument 1 writes those log lines to a
// real log file; 0 runs without a logger.
//
//   cmake --preset release && cmake --build --preset release --target executor_bench
//   build/release/bench/executor_bench
//
// On a machine shared with other work, real time mostly measures the
// scheduler; running it as `chrt -f 10 build/release/bench/executor_bench`
// (as root) keeps other processes from taking the cores between hand-offs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "actions/executor.h"
#include "log/logger.h"
#include "support/fake_appliance.h"
#include "support/temp_dir.h"

namespace {

using namespace vostrel;
using models::AgentActionTask;

constexpr int kBatch = 100;

actions::ExecutionResult trivial(const Context&, const Json& config) {
  actions::ExecutionResult r;
  r.Success = true;
  r.Stdout = config.value("name", "");
  return r;
}

std::shared_ptr<testing::FakeAppliance> appliance() {
  std::vector<AgentActionTask> batch;
  for (int i = 0; i < kBatch; ++i) {
    AgentActionTask t;
    t.ActionUUID = "action-" + std::to_string(i);
    t.ActionType = "service";
    t.ActionName = "status";
    t.Configuration = {{"name", "W3SVC"}};
    batch.push_back(std::move(t));
  }
  auto fake = std::make_shared<testing::FakeAppliance>();
  fake->SetRecording(false);
  fake->SetPending(std::move(batch));
  return fake;
}

// A file logger for argument 1, none for 0.
class BenchLog {
 public:
  explicit BenchLog(bool on) {
    if (!on) return;
    logger::Options o;
    o.serviceName = "bench";
    o.logDir = dir_.Str();
    o.console = [](std::string_view) {};
    logger::SetDefault(*logger::Logger::New(o));
  }
  ~BenchLog() { logger::SetDefault(nullptr); }

 private:
  testing::TempDir dir_;
};

void perAction(benchmark::State& state) {
  state.counters["per_action"] = benchmark::Counter(
      kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ExecutorBatch(benchmark::State& state) {
  BenchLog log(state.range(0) != 0);
  auto fake = appliance();
  actions::Executor executor(nullptr, fake, "", nullptr);
  executor.SetHandler("service", actions::ByConfig(trivial));
  Context ctx = Context::Background();
  for (auto _ : state) {
    if (!executor.ExecuteActions(ctx, "m-1")) state.SkipWithError("batch failed");
  }
  perAction(state);
}
BENCHMARK(BM_ExecutorBatch)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The baselines: the same appliance and handler calls in a plain loop, the
// handler run in place, or on a thread of its own that the loop waits for
// (the floor of any design that runs each action on its own task).
void BM_DirectCallsBaseline(benchmark::State& state, bool ownThread) {
  auto fake = appliance();
  actions::TaskHandler handler = actions::ByConfig(trivial);
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto pending = fake->GetPendingAgentActions(ctx, "m-1");
    for (const AgentActionTask& task : *pending) {
      if (!fake->PickupAgentAction(ctx, "m-1", task.ActionUUID)) state.SkipWithError("pickup");
      actions::ExecutionResult r;
      if (ownThread) {
        std::thread([&] { r = handler(ctx, task); }).join();
      } else {
        r = handler(ctx, task);
      }
      if (!fake->CompleteAgentAction(ctx, "m-1", task.ActionUUID, r.Stdout, r.Stderr, r.ExitCode,
                                     r.OutputData)) {
        state.SkipWithError("report");
      }
    }
  }
  perAction(state);
}
BENCHMARK_CAPTURE(BM_DirectCallsBaseline, in_place, false)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DirectCallsBaseline, thread_per_action, true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
