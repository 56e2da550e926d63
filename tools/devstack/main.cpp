// vostrel-devstack: the peers of vostrel-actions for development.
//
//   vostrel-devstack serve [--dir DIR] [--socket PATH]
//       runs the appliance (HTTPS, admin API) and the agent until interrupted
//   vostrel-devstack demo [--worker PATH] [--actions FILE] [--dir DIR]
//       starts the stack and the worker in a sandbox, queues the sample
//       actions, triggers one batch, prints the outcomes and stops the worker
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "tools/devstack/agent.h"
#include "tools/devstack/appliance.h"
#include "tools/devstack/worker.h"

namespace vostrel::devstack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixed machine identifier the demo queues actions for and passes in the worker's environment.
constexpr const char* kDemoMachine = "5f0c7a0e-2b7d-4c1e-9a55-3d2f7c9b1e42";

// Flushes each line so progress shows at once even when stdout is a pipe.
void Say(const std::string& text) {
  std::fputs(("[devstack] " + text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Reads --name value pairs and stops at the first word that doesn't start with --. For example,
// --dir /tmp/a --socket s gives dir and socket; a final flag with no value is ignored.
std::map<std::string, std::string> ParseFlags(const std::vector<std::string>& args) {
  std::map<std::string, std::string> flags;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (!args[i].starts_with("--")) break;
    flags[args[i].substr(2)] = args[i + 1];
  }
  return flags;
}

std::string Flag(const std::map<std::string, std::string>& flags, const std::string& name,
                 std::string fallback) {
  auto it = flags.find(name);
  return it == flags.end() ? fallback : it->second;
}

// mkdtemp replaces the trailing XXXXXX in place and creates the directory; an empty string means
// it failed.
std::string MakeScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "vostrel-devstack-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// Gives the error_message of a failed action. Otherwise it gives up to three output_data entries
// as key=value, with values over 24 characters cut to 21 plus "...". With no output_data it gives
// the first 60 characters of stdout.
std::string Summary(const Json& action) {
  const Json& report = action.value("report", Json::object());
  if (action.value("state", "") == "failed") {
    return report.value("error_message", std::string());
  }
  const Json& data = report.value("output_data", Json::object());
  if (data.empty()) return report.value("stdout", std::string()).substr(0, 60);
  std::vector<std::string> parts;
  for (const auto& [k, v] : data.items()) {
    std::string value = v.is_string() ? v.get<std::string>() : EncodeJSON(v);
    if (value.size() > 24) value = value.substr(0, 21) + "...";
    parts.push_back(k + "=" + value);
    if (parts.size() == 3) break;
  }
  std::string out;
  for (const auto& p : parts)
    out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Prints one row per action under a 118-dash rule. Each row is rebuilt into the shape Summary
// reads, and a summary over 62 characters is cut to 59 plus "...".
void PrintTable(const std::vector<QueuedAction>& actions) {
  std::string line(118, '-');
  std::fputs(fmt::format("\n{:<10} {:<30} {:<8} {:>4}  {}\n{}\n", "type", "name", "success", "exit",
                         "output data / error", line)
                 .c_str(),
             stdout);
  for (const auto& a : actions) {
    Json j = a.task;
    j["state"] = a.state;
    j["report"] = a.report;
    // Shows yes or no for finished actions and the raw state, such as picked_up, for the rest.
    std::string success = a.state == "completed" ? "yes" : a.state == "failed" ? "no" : a.state;
    std::string exitCode = a.report.is_object() && a.report.contains("exit_code")
                               ? EncodeJSON(a.report["exit_code"])
                               : "-";
    std::string summary = Summary(j);
    if (summary.size() > 62) summary = summary.substr(0, 59) + "...";
    std::fputs(fmt::format("{:<10} {:<30} {:<8} {:>4}  {}\n", j.value("action_type", ""),
                           j.value("action_name", ""), success, exitCode, summary)
                   .c_str(),
               stdout);
  }
  std::fputs((line + "\n\n").c_str(), stdout);
  std::fflush(stdout);
}

// The worker defaults to vostrel-actions beside this executable, while the action list path is
// relative to the working directory.
int Demo(const std::map<std::string, std::string>& flags, const std::string& self) {
  const fs::path exeDir = fs::path(self).parent_path();
  const std::string workerPath = Flag(flags, "worker", (exeDir / "vostrel-actions").string());
  const std::string actionsPath = Flag(flags, "actions", "examples/demo-actions.json");
  const std::string dir = Flag(flags, "dir", MakeScratchDir());
  if (dir.empty()) {
    Say("cannot create a scratch directory");
    return 1;
  }
  auto actions = [&]() -> Result<Json> {
    std::ifstream in(actionsPath);
    if (!in) return Fail(Errorf("cannot read {}", actionsPath));
    std::stringstream ss;
    ss << in.rdbuf();
    return ParseJSON(ss.str());
  }();
  if (!actions || !actions->is_array()) {
    Say(fmt::format("bad action list {}: {}", actionsPath,
                    actions ? "not a JSON array" : actions.error().Text()));
    return 1;
  }

  // Builds the C drive tree that WorkerEnvironment hands to the worker, including a small file in
  // the user's .ssh directory.
  const fs::path drives = fs::path(dir) / "drives";
  fs::create_directories(drives / "C" / "Demo");
  fs::create_directories(drives / "C" / "Windows");
  fs::create_directories(drives / "C" / "Users" / "bob" / ".ssh");
  std::ofstream(drives / "C" / "Users" / "bob" / ".ssh" / "id_rsa") << "not a real key\n";
  Say("sandbox " + dir + " (Windows drives under " + drives.string() + ")");

  // No agent hooks are set in the demo, so its admin trigger and control routes answer 503.
  Appliance appliance((fs::path(dir) / "appliance").string());
  appliance.Start();
  Agent agent((fs::path(dir) / "agent.sock").string());
  if (auto st = agent.Start(); !st) {
    Say("agent: " + st.error().Text());
    return 1;
  }
  Say("appliance at " + appliance.URL() + ", CA " + appliance.CAPath());
  Say("agent listening on " + agent.SocketPath());

  const std::string workerLog = (fs::path(dir) / "worker.out").string();
  auto worker =
      WorkerProcess::Spawn(workerPath,
                           WorkerEnvironment(appliance, agent, kDemoMachine, drives.string(),
                                             (fs::path(dir) / "locks").string()),
                           workerLog);
  if (!worker) {
    Say(worker.error().Text());
    return 1;
  }
  Say(fmt::format("worker {} started (pid {}), its output in {}", workerPath, worker->Pid(),
                  workerLog));
  // Queueing and triggering wait for the registration, since Trigger fails while no connection is
  // current.
  if (!agent.WaitForRegistrations(1, 15s)) {
    Say("the worker did not register within 15s");
    worker->Stop(SIGKILL, 5s);
    return 1;
  }
  Say("worker registered: " + EncodeJSON(agent.Registrations()[0]["data"]));

  for (const auto& action : *actions)
    appliance.Enqueue(kDemoMachine, action);
  Say(fmt::format("queued {} actions for machine {}", actions->size(), kDemoMachine));
  if (auto st = agent.Trigger(); !st) {
    Say("trigger: " + st.error().Text());
    worker->Stop(SIGKILL, 5s);
    return 1;
  }
  Say("sent action_trigger; waiting for the reports");
  // Waits for as many reports as actions were queued. The table prints either way and shows
  // unfinished actions by their state.
  bool done = appliance.WaitForReports(kDemoMachine, actions->size(), 120s);
  PrintTable(appliance.Actions(kDemoMachine));
  if (!done) Say("not every action was reported within 120s");

  Say("stopping the worker with SIGTERM");
  // If SIGTERM does not end the worker within 40s, SIGKILL follows and the demo exits with
  // failure.
  auto code = worker->Stop(SIGTERM, 40s);
  if (!code) {
    Say("the worker did not stop within 40s; killing it");
    worker->Stop(SIGKILL, 5s);
    return 1;
  }
  Say(fmt::format("worker exited with code {}", *code));
  agent.Stop();
  appliance.Stop();
  // Exits 0 only when every action was reported and the worker exited with code 0.
  return done && *code == 0 ? 0 : 1;
}

// Unlike Demo, connects the admin trigger and control routes to this agent through hooks that
// capture agent by reference.
int Serve(const std::map<std::string, std::string>& flags) {
  const std::string dir = Flag(flags, "dir", MakeScratchDir());
  Appliance appliance((fs::path(dir) / "appliance").string());
  Agent agent(Flag(flags, "socket", (fs::path(dir) / "agent.sock").string()));
  appliance.SetAgentHooks({.trigger = [&] { return agent.Trigger(); },
                           .control = [&](const std::string& type,
                                          const Json& data) { return agent.Control(type, data); }});
  appliance.Start();
  if (auto st = agent.Start(); !st) {
    Say("agent: " + st.error().Text());
    return 1;
  }
  agent.OnMessage(
      [](const Json& m) { Say("from worker: " + EncodeJSON(m, JsonOptions::ForLog())); });
  Say("appliance  " + appliance.URL());
  Say("CA         " + appliance.CAPath());
  Say("agent      " + agent.SocketPath());
  Say("Ctrl+C stops");
  // SIGINT and SIGTERM are blocked in this thread and taken by sigwait, which returns once either
  // arrives. Both services are then stopped, the agent first.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  agent.Stop();
  appliance.Stop();
  return 0;
}

}  // namespace
}  // namespace vostrel::devstack

// Exits 2 with usage text when the command is missing or unknown. argv[0] lets Demo find the
// worker next to this executable.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || (args[0] != "serve" && args[0] != "demo")) {
    std::fputs(
        "usage: vostrel-devstack serve [--dir DIR] [--socket PATH]\n"
        "       vostrel-devstack demo [--worker PATH] [--actions FILE] [--dir DIR]\n",
        stderr);
    return 2;
  }
  auto flags = vostrel::devstack::ParseFlags({args.begin() + 1, args.end()});
  if (args[0] == "serve") return vostrel::devstack::Serve(flags);
  return vostrel::devstack::Demo(flags, argv[0]);
}
