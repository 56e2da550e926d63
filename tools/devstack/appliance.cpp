/*
 * Keeps an in-memory action queue per machine behind routes that Routes registers on one HTTPS
 * server. The worker-facing routes are the pending list and the pickup, complete and fail
 * transitions. The admin routes queue actions, read the queue and the request log, and forward
 * trigger and control calls to the agent hooks. Handlers change state under mu_ and notify cv_,
 * which WaitForReports and WaitForPendingRequests wait on. byUUID_ finds actions by position, and
 * those positions stay valid because actions_ only grows.
 */
#include "tools/devstack/appliance.h"

#include <filesystem>
#include <fstream>

#include "ipc/message.h"

namespace vostrel::devstack {
namespace {

// 8 << 20 is 8,388,608 bytes, the largest request body the server accepts.
constexpr std::size_t kMaxBody = 8 << 20;

void ReplyJSON(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(EncodeJSON(body), "application/json");
}

// Copies only the four task keys from an object action, so extra keys are dropped and a non-object
// gives just the UUID. configuration defaults to an empty object: {"action_type":"x"} becomes
// action_uuid, action_type and configuration {}.
Json TaskJSON(const std::string& uuid, const Json& action) {
  Json task = Json::object();
  task["action_uuid"] = uuid;
  for (const char* key : {"action_type", "action_name", "configuration", "timeout"}) {
    if (action.is_object() && action.contains(key)) task[key] = action[key];
  }
  if (!task.contains("configuration")) task["configuration"] = Json::object();
  return task;
}

// The admin view of an action: its task plus its state, and the report once complete or fail has
// stored one.
Json ActionJSON(const QueuedAction& a) {
  Json j = a.task;
  j["state"] = a.state;
  if (!a.report.is_null()) j["report"] = a.report;
  return j;
}

}  // namespace

// server_ is built with &ca_, which relies on ca_ being declared before server_ so that it is
// constructed first. Routes are registered here, before Start.
Appliance::Appliance(std::string dir) : dir_(std::move(dir)), server_(&ca_) {
  std::filesystem::create_directories(dir_);
  caPath_ = (std::filesystem::path(dir_) / "ca.pem").string();
  std::ofstream(caPath_) << ca_.CertPEM();
  server_.Http().set_payload_max_length(kMaxBody);
  Routes();
}

Appliance::~Appliance() {
  Stop();
}

void Appliance::SetAgentHooks(AgentHooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

void Appliance::OnPending(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  onPending_ = std::move(hook);
}

void Appliance::Start() {
  server_.Start();
}
void Appliance::Stop() {
  server_.Stop();
}

// If UUID generation fails, the action's position becomes its id, for example "3" for the fourth
// action. byUUID_ records that position before the push, so it indexes the new element.
std::string Appliance::Enqueue(const std::string& machine, const Json& action) {
  auto uuid = ipc::generateUUID();
  std::lock_guard lock(mu_);
  QueuedAction a;
  a.uuid = uuid ? *uuid : std::to_string(actions_.size());
  a.machine = machine;
  a.task = TaskJSON(a.uuid, action);
  byUUID_[a.uuid] = actions_.size();
  actions_.push_back(std::move(a));
  return actions_.back().uuid;
}

std::vector<QueuedAction> Appliance::Actions(const std::string& machine) const {
  std::lock_guard lock(mu_);
  std::vector<QueuedAction> out;
  for (const auto& a : actions_) {
    if (a.machine == machine) out.push_back(a);
  }
  return out;
}

std::vector<ReceivedRequest> Appliance::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// A machine with no completed or failed actions has no entry in reported_, so the predicate stays
// false for it even when count is 0.
bool Appliance::WaitForReports(const std::string& machine, std::size_t count,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = reported_.find(machine);
    return it != reported_.end() && it->second >= count;
  });
}

bool Appliance::WaitForPendingRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pendingRequests_ >= count; });
}

// A header missing from the request is stored as an empty string.
void Appliance::Record(const httplib::Request& req) {
  ReceivedRequest r{std::chrono::system_clock::now(),
                    req.method,
                    req.path,
                    req.get_header_value("User-Agent"),
                    req.get_header_value("X-VOSTREL-UUID"),
                    req.body};
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

void Appliance::Routes() {
  auto& http = server_.Http();
  const std::string base = R"(/api/v1/servers/([^/]+)/agent-actions)";

  // The request is counted and waiters are notified before the hook runs. The pending list is
  // built only after the hook returns, so actions the hook queues appear in this same response.
  http.Get(base + "/pending", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    const std::string machine = req.matches[1];
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++pendingRequests_;
      hook = onPending_;
    }
    cv_.notify_all();
    if (hook) hook();
    Json actions = Json::array();
    {
      std::lock_guard lock(mu_);
      for (const auto& a : actions_) {
        if (a.machine == machine && a.state == "pending") actions.push_back(a.task);
      }
    }
    ReplyJSON(res, 200, {{"success", true}, {"count", actions.size()}, {"actions", actions}});
  });

  // pickup, complete and fail: the state an action must be in, and the one
  // the call moves it to.
  struct Step {
    const char* verb;
    const char* from;
    const char* to;
  };
  // Registers one POST route per step. For example, complete on a still-pending action answers 409
  // with "action is pending", and a UUID that is unknown or queued for another machine answers
  // 404.
  for (Step step :
       {Step{"pickup", "pending", "picked_up"}, Step{"complete", "picked_up", "completed"},
        Step{"fail", "picked_up", "failed"}}) {
    http.Post(base + "/([^/]+)/" + step.verb,
              [this, step](const httplib::Request& req, httplib::Response& res) {
                Record(req);
                const std::string machine = req.matches[1];
                const std::string uuid = req.matches[2];
                // Pickup also needs a JSON object body, but only complete and fail store it as the
                // report and count it in reported_.
                auto body = ParseJSON(req.body);
                if (!body || !body->is_object()) {
                  ReplyJSON(res, 400, {{"success", false}, {"error", "body is not a JSON object"}});
                  return;
                }
                int status = 404;
                std::string error = "no such action";
                {
                  std::lock_guard lock(mu_);
                  auto it = byUUID_.find(uuid);
                  if (it != byUUID_.end() && actions_[it->second].machine == machine) {
                    QueuedAction& a = actions_[it->second];
                    if (a.state != step.from) {
                      status = 409;
                      error = "action is " + a.state;
                    } else {
                      a.state = step.to;
                      if (std::string_view(step.verb) != "pickup") {
                        a.report = *body;
                        ++reported_[machine];
                      }
                      status = 200;
                    }
                  }
                }
                // Notified after the lock is released, so a WaitForReports caller wakes to a
                // report that is already counted.
                cv_.notify_all();
                if (status == 200) {
                  ReplyJSON(res, 200, {{"success", true}});
                } else {
                  ReplyJSON(res, status, {{"success", false}, {"error", error}});
                }
              });
  }

  // Takes one action object or an array of them, queued in order, and replies with their UUIDs in
  // the same order. Array elements are not checked, and TaskJSON turns a non-object into a task
  // with only its UUID and an empty configuration.
  http.Post(R"(/admin/machines/([^/]+)/actions)",
            [this](const httplib::Request& req, httplib::Response& res) {
              auto body = ParseJSON(req.body);
              if (!body || !(body->is_object() || body->is_array())) {
                ReplyJSON(res, 400, {{"error", "expected an action object or a list of them"}});
                return;
              }
              Json list = body->is_array() ? *body : Json::array({*body});
              Json uuids = Json::array();
              for (const auto& action : list)
                uuids.push_back(Enqueue(req.matches[1], action));
              ReplyJSON(res, 200, {{"action_uuids", uuids}});
            });

  http.Get(R"(/admin/machines/([^/]+)/actions)",
           [this](const httplib::Request& req, httplib::Response& res) {
             Json out = Json::array();
             for (const auto& a : Actions(req.matches[1]))
               out.push_back(ActionJSON(a));
             ReplyJSON(res, 200, out);
           });

  // Lists each request recorded by the agent-action routes. The admin routes don't call Record, so
  // they never appear here.
  http.Get("/admin/requests", [this](const httplib::Request&, httplib::Response& res) {
    Json out = Json::array();
    for (const auto& r : Requests()) {
      out.push_back({{"method", r.method},
                     {"path", r.path},
                     {"user_agent", r.userAgent},
                     {"x_vostrel_uuid", r.machineHeader},
                     {"body", r.body}});
    }
    ReplyJSON(res, 200, out);
  });

  // Answers 503 when no trigger hook is set, and 502 with the error text when the hook fails.
  http.Post("/admin/trigger", [this](const httplib::Request&, httplib::Response& res) {
    AgentHooks hooks;
    {
      std::lock_guard lock(mu_);
      hooks = hooks_;
    }
    if (!hooks.trigger) return ReplyJSON(res, 503, {{"error", "no agent"}});
    if (auto st = hooks.trigger(); !st) return ReplyJSON(res, 502, {{"error", st.error().Text()}});
    ReplyJSON(res, 200, {{"triggered", true}});
  });

  // The type may hold only lowercase letters and underscores, and an empty body sends an empty
  // object. hooks.control may block until the agent's limit, so it runs outside mu_.
  http.Post(R"(/admin/control/([a-z_]+))",
            [this](const httplib::Request& req, httplib::Response& res) {
              AgentHooks hooks;
              {
                std::lock_guard lock(mu_);
                hooks = hooks_;
              }
              if (!hooks.control) return ReplyJSON(res, 503, {{"error", "no agent"}});
              Json data = Json::object();
              if (!req.body.empty()) {
                auto parsed = ParseJSON(req.body);
                if (!parsed) return ReplyJSON(res, 400, {{"error", parsed.error().Text()}});
                data = *parsed;
              }
              auto reply = hooks.control(req.matches[1], data);
              if (!reply) return ReplyJSON(res, 502, {{"error", reply.error().Text()}});
              ReplyJSON(res, 200, *reply);
            });
}

}  // namespace vostrel::devstack
