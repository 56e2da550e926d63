// The development appliance: an HTTPS server with the four agent-action
// endpoints over an in-memory action queue per machine, and a small admin API
// on the same server to queue actions, read what the worker reported and
// reach the development agent.
//
//   POST /admin/machines/{uuid}/actions   queue one action or a list of them
//   GET  /admin/machines/{uuid}/actions   every queued action with its state and report
//   GET  /admin/requests                  every agent-action request received
//   POST /admin/trigger                   the agent sends action_trigger
//   POST /admin/control/{type}            the agent sends a control message and returns the reply
//
// It serves with a leaf issued by its own throw-away CA; CAPath() is the CA
// certificate a worker must trust. Thread-safety: every operation may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "support/test_ca.h"
#include "support/test_https_server.h"

namespace vostrel::devstack {

struct QueuedAction {
  std::string uuid;
  std::string machine;
  Json task;                      // as the pending list sends it
  std::string state = "pending";  // pending, picked_up, completed, failed
  Json report;                    // the body of the complete or fail call
};

struct ReceivedRequest {
  std::chrono::system_clock::time_point at;
  std::string method;
  std::string path;
  std::string userAgent;
  std::string machineHeader;  // X-VOSTREL-UUID
  std::string body;
};

// What the admin API asks of the agent side.
struct AgentHooks {
  std::function<Status()> trigger;
  std::function<Result<Json>(const std::string& type, const Json& data)> control;
};

class Appliance {
 public:
  // Writes ca.pem into `dir` (created if missing).
  explicit Appliance(std::string dir);
  ~Appliance();

  void SetAgentHooks(AgentHooks hooks);
  // Called on the server's thread for each pending-list request, after it
  // has been counted and before it is answered. A hook that blocks makes the
  // appliance slow (tests, benchmarks); empty removes it.
  void OnPending(std::function<void()> hook);
  void Start();
  void Stop();

  std::string URL() const { return server_.URL(""); }
  std::string CAPath() const { return caPath_; }

  // Queues an action ({action_type, action_name, configuration, timeout});
  // returns its UUID.
  std::string Enqueue(const std::string& machine, const Json& action);
  std::vector<QueuedAction> Actions(const std::string& machine) const;
  std::vector<ReceivedRequest> Requests() const;
  // Waits until `count` actions of the machine are completed or failed.
  bool WaitForReports(const std::string& machine, std::size_t count,
                      std::chrono::milliseconds timeout) const;
  // Waits until at least `count` pending-list requests have arrived.
  bool WaitForPendingRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Routes();
  void Record(const httplib::Request& req);

  std::string dir_;
  std::string caPath_;
  testing::TestCA ca_;
  testing::TestHttpsServer server_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<QueuedAction> actions_;  // in queue order; never shrinks
  // Position in actions_ by action UUID, and reports received per machine:
  // a batch of thousands of actions must not cost the appliance a scan per
  // call.
  std::unordered_map<std::string, std::size_t> byUUID_;
  std::map<std::string, std::size_t> reported_;
  std::vector<ReceivedRequest> requests_;
  std::size_t pendingRequests_ = 0;
  AgentHooks hooks_;
  std::function<void()> onPending_;
};

}  // namespace vostrel::devstack
