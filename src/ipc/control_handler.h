// Answers the agent's standard control messages for this subprocess —
// health check, stop, pause, resume and status — and keeps what they report:
// the state text, task counters, last activity and last error. The feature
// installs callbacks for the actions behind stop, pause and resume and for
// extra health data.
//
// Replies go out through the client's send queue and carry the identifier of
// the request they answer. A request whose data cannot be read is refused
// with the reading error (the client logs it) and gets no reply.
//
// Thread-safety: every operation may be called from any thread; the task
// accounting runs on batch threads while the handlers run on the client's
// receiver thread. The stop callback runs on a thread of its own; the pause
// and resume callbacks run on the receiver thread.
// Ownership: the handler keeps only a weak reference to the client; the
// handlers it registers share its state, so they stay valid after the
// handler object is gone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ipc/client.h"

namespace vostrel::ipc {

// State texts of the subprocess.
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStatePaused = "paused";
inline constexpr std::string_view kStateStopping = "stopping";

// Stop time granted when the request names none.
inline constexpr Duration kDefaultStopTimeout = std::chrono::seconds(30);
// Shutdown time estimated for each active task.
inline constexpr Duration kShutdownTimePerTask = std::chrono::seconds(5);

using StopCallback = std::function<Status(bool graceful, Duration timeout)>;
using PauseCallback = std::function<Status()>;
using ResumeCallback = std::function<Status()>;
// Returns a JSON object whose members become the health reply's "extra".
using HealthCheckCallback = std::function<Json()>;

class ControlHandler {
 public:
  // State "running", started now.
  ControlHandler(std::string name, std::string version);

  void SetClient(const std::shared_ptr<Client>& client);
  void SetFeatures(std::vector<std::string> features);
  void SetStopCallback(StopCallback callback);
  void SetPauseCallback(PauseCallback callback);
  void SetResumeCallback(ResumeCallback callback);
  void SetHealthCheckCallback(HealthCheckCallback callback);

  // Registers the handlers of "ipc_health_check", "ipc_stop", "ipc_pause",
  // "ipc_resume" and "ipc_status", in this order.
  void RegisterHandlers(Client& client);

  // Task accounting around each batch: both also mark the last activity.
  void TaskStarted();
  void TaskCompleted();
  void SetLastError(std::string text);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<ControlHandler> NewControlHandler(std::string name, std::string version);

}  // namespace vostrel::ipc
