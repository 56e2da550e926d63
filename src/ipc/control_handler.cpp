/*
 * Implements the control handler around one shared State. Each reported field sits behind its own
 * shared_mutex or in an atomic, so a reader of one field never waits on a writer of another. The
 * five handlers registered on a client are lambdas that own a reference to this State. Each
 * handler decodes the request data, updates the state, runs the installed callback and replies
 * through sendResponse. sendResponse finds the client through a weak pointer at the moment of
 * sending. The public setters and the task accounting write the same State from other threads.
 */
#include "ipc/control_handler.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/os/self_stats.h"

namespace vostrel::ipc {
namespace {

// Truncates the system clock to nanoseconds so the start time, last activity, last error time and
// reply timestamps all share the SysTime type.
SysTime Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Resident bytes divided by 1024*1024; for example, 3,145,728 bytes reports as 3.0.
double MemoryUsageMB() {
  return static_cast<double>(platform::os::ResidentMemoryBytes()) / 1048576.0;
}

// The compiler and standard library the program was built with.
std::string RuntimeVersion() {
#if defined(__clang__)
  std::string text =
      fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  std::string text = "gcc " __VERSION__;
#else
  std::string text = "unknown compiler";
#endif
#if defined(_GLIBCXX_RELEASE)
  // The library text is appended to whichever compiler text was chosen; when neither library macro
  // is defined, the compiler text is returned alone.
  text += fmt::format(" libstdc++ {} ({})", _GLIBCXX_RELEASE, __GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
  text += fmt::format(" libc++ {}", _LIBCPP_VERSION);
#endif
  return text;
}

}  // namespace

// Derives from enable_shared_from_this so handleStop's detached thread can hold the State itself
// and not the handler object.
struct ControlHandler::State : std::enable_shared_from_this<State> {
  State(std::string n, std::string v) : name(std::move(n)), version(std::move(v)) {}

  std::string currentState() {
    std::shared_lock lock(stateMu);
    return state;
  }
  void setState(std::string_view s) {
    std::unique_lock lock(stateMu);
    state = s;
  }
  void touch() {
    std::unique_lock lock(lastActivityMu);
    lastActivity = Now();
  }
  void setLastError(std::string text) {
    std::unique_lock lock(lastErrorMu);
    lastError = std::move(text);
    lastErrorTime = Now();
  }
  // Copies the std::function while holding callbackMu and returns the copy, so the callback runs
  // with no lock held. A concurrent Set...Callback therefore only affects later calls, and a
  // callback that calls a setter does not block on callbackMu.
  template <typename T>
  T callback(const T& field) {
    std::shared_lock lock(callbackMu);
    return field;
  }
  // Measured on the monotonic clock from construction, so changes to the wall clock do not alter
  // uptime; the wall-clock startTime is reported separately.
  Duration uptime() const { return Clock::now() - startMono; }

  Status sendResponse(const Message& request, std::string_view type, const OrderedJson& payload);
  Status handleHealthCheck(const Message& message);
  Status handleStop(const Message& message);
  Status handlePause(const Message& message);
  Status handleResume(const Message& message);
  Status handleStatus(const Message& message);

  const std::string name;
  const std::string version;
  const SysTime startTime = Now();
  const TimePoint startMono = Clock::now();
  std::shared_mutex stateMu;
  std::string state{kStateRunning};
  std::atomic<std::int64_t> activeTasks{0};
  std::atomic<std::int64_t> completedTasks{0};
  // Nothing in the program counts a failed task; reported as it stands.
  std::atomic<std::int64_t> failedTasks{0};
  std::shared_mutex lastActivityMu;
  std::optional<SysTime> lastActivity;
  std::shared_mutex lastErrorMu;
  std::string lastError;
  std::optional<SysTime> lastErrorTime;
  std::shared_mutex featuresMu;
  std::vector<std::string> features;
  // Used as 0/1 flags that the handlers compare with 1; nothing in this file resets stopping once
  // it is set.
  std::atomic<std::int32_t> paused{0};
  std::atomic<std::int32_t> stopping{0};
  std::shared_mutex clientMu;
  // Locked only when a reply is sent; while no client is set or the client is gone, every reply
  // fails with "IPC client not set".
  std::weak_ptr<Client> client;
  std::shared_mutex callbackMu;
  StopCallback onStop;
  PauseCallback onPause;
  ResumeCallback onResume;
  HealthCheckCallback onHealthCheck;
};

// Copies the shared_ptr under clientMu and releases the lock before sending, so sendMessage never
// runs while clientMu is held. The reply reuses the request's ID, names this process as source and
// the agent as target, and returns sendMessage's status unchanged, such as "not connected".
Status ControlHandler::State::sendResponse(const Message& request, std::string_view type,
                                           const OrderedJson& payload) {
  std::shared_ptr<Client> target;
  {
    std::shared_lock lock(clientMu);
    target = client.lock();
  }
  if (!target) return Fail("IPC client not set");
  Message reply{.ID = request.ID,
                .Type = std::string(type),
                .Source = name,
                .Target = std::string(kAgentName),
                .Timestamp = Now(),
                .Data = EncodeJSON(payload)};
  return target->sendMessage(reply);
}

Status ControlHandler::State::handleHealthCheck(const Message& message) {
  // Memory is sampled before any lock is taken, so the platform query never runs while a state
  // mutex is held.
  double memory = MemoryUsageMB();
  std::optional<SysTime> activity;
  {
    std::shared_lock lock(lastActivityMu);
    activity = lastActivity;
  }
  auto health = callback(onHealthCheck);
  // Healthy reflects only the stopping flag, so a paused process still reports healthy here,
  // unlike handleStatus. With no health callback installed, Extra is an empty JSON object.
  HealthCheckResponse reply{.Healthy = stopping.load() != 1,
                            .Status = currentState(),
                            .Uptime = uptime(),
                            .LastActivity = activity,
                            .ActiveTasks = activeTasks.load(),
                            .MemoryUsageMB = memory,
                            .Version = version,
                            .Extra = health ? health() : Json::object()};
  return sendResponse(message, kTypeHealthResponse, ToJSON(reply));
}

// The flag and the state are set before the reply, so later health and status replies already show
// stopping. If sending the reply fails, the method returns early and the stop callback is never
// started.
Status ControlHandler::State::handleStop(const Message& message) {
  StopRequest request;
  if (auto ok = Unmarshal(message.Data, request); !ok) return ok;
  stopping = 1;
  setState(kStateStopping);
  const std::int64_t active = activeTasks.load();
  StopResponse reply{
      .Acknowledged = true,
      .ActiveTasks = active,
      .EstimatedShutdownTime = active >= 1 ? active * kShutdownTimePerTask : Duration::zero()};
  if (auto ok = sendResponse(message, kTypeStopResponse, ToJSON(reply)); !ok) return ok;
  if (auto stop = callback(onStop)) {
    // A zero timeout in the request becomes kDefaultStopTimeout (30 s); any other value is passed
    // through unchanged.
    Duration timeout = request.Timeout == Duration::zero() ? kDefaultStopTimeout : request.Timeout;
    // A slow stop must not hold up the receiver; the thread shares the
    // handler's state, so it may outlive the handler object.
    std::thread([self = shared_from_this(), stop = std::move(stop), graceful = request.Graceful,
                 timeout] {
      // The stop callback's failure is recorded only as the last error; there is no further reply
      // to the agent.
      if (auto ok = stop(graceful, timeout); !ok) self->setLastError(ok.error().Text());
    }).detach();
  }
  return {};
}

// Takes the active count before running the pause callback. The callback runs synchronously on the
// receiver thread, and even when it fails (recorded as the last error) the reply still says Paused
// = true.
Status ControlHandler::State::handlePause(const Message& message) {
  PauseRequest request;
  if (auto ok = Unmarshal(message.Data, request); !ok) return ok;
  paused = 1;
  setState(kStatePaused);
  const std::int64_t active = activeTasks.load();
  if (auto pause = callback(onPause)) {
    if (auto ok = pause(); !ok) setLastError(ok.error().Text());
  }
  return sendResponse(message, kTypePauseResponse,
                      ToJSON(PauseResponse{.Paused = true, .ActiveTasks = active}));
}

// Overwrites the state text with running whatever it was before, including stopping; only the
// paused flag is cleared, and stopping keeps its value.
Status ControlHandler::State::handleResume(const Message& message) {
  ResumeRequest request;
  if (auto ok = Unmarshal(message.Data, request); !ok) return ok;
  paused = 0;
  setState(kStateRunning);
  if (auto resume = callback(onResume)) {
    if (auto ok = resume(); !ok) setLastError(ok.error().Text());
  }
  return sendResponse(message, kTypeResumeResponse, ToJSON(ResumeResponse{.Resumed = true}));
}

// Healthy is false when stopping or paused. Each field group is copied under its own lock, so
// fields from different groups may come from slightly different moments.
Status ControlHandler::State::handleStatus(const Message& message) {
  StatusRequest request;
  if (auto ok = Unmarshal(message.Data, request); !ok) return ok;
  StatusResponse reply;
  reply.Name = name;
  reply.Version = version;
  reply.State = currentState();
  reply.Healthy = stopping.load() != 1 && paused.load() != 1;
  reply.Uptime = uptime();
  reply.StartTime = startTime;
  reply.ActiveTasks = activeTasks.load();
  reply.CompletedTasks = completedTasks.load();
  reply.FailedTasks = failedTasks.load();
  reply.MemoryUsageMB = MemoryUsageMB();
  {
    // Text and time are read under one lock, so they always belong to the same error.
    std::shared_lock lock(lastErrorMu);
    reply.LastError = lastError;
    reply.LastErrorTime = lastErrorTime;
  }
  {
    std::shared_lock lock(featuresMu);
    reply.Features = features;
  }
  if (request.IncludeDetails) {
    // The thread count is raised to at least 1.
    reply.Extra =
        Json{{"threads", std::max(1, platform::os::ThreadCount())}, {"compiler", RuntimeVersion()}};
  }
  return sendResponse(message, kTypeStatusResponse, ToJSON(reply));
}

ControlHandler::ControlHandler(std::string name, std::string version)
    : state_(std::make_shared<State>(std::move(name), std::move(version))) {}

// Stores only a weak reference, so the caller must keep the client alive for replies to be sent.
void ControlHandler::SetClient(const std::shared_ptr<Client>& client) {
  std::unique_lock lock(state_->clientMu);
  state_->client = client;
}

void ControlHandler::SetFeatures(std::vector<std::string> features) {
  std::unique_lock lock(state_->featuresMu);
  state_->features = std::move(features);
}

void ControlHandler::SetStopCallback(StopCallback callback) {
  std::unique_lock lock(state_->callbackMu);
  state_->onStop = std::move(callback);
}

void ControlHandler::SetPauseCallback(PauseCallback callback) {
  std::unique_lock lock(state_->callbackMu);
  state_->onPause = std::move(callback);
}

void ControlHandler::SetResumeCallback(ResumeCallback callback) {
  std::unique_lock lock(state_->callbackMu);
  state_->onResume = std::move(callback);
}

void ControlHandler::SetHealthCheckCallback(HealthCheckCallback callback) {
  std::unique_lock lock(state_->callbackMu);
  state_->onHealthCheck = std::move(callback);
}

// Each lambda holds the shared State, which keeps the State alive as long as the client keeps the
// handler. Calling this again on the same client replaces the five handlers with equivalent ones.
void ControlHandler::RegisterHandlers(Client& client) {
  auto s = state_;
  client.RegisterHandler(std::string(kTypeHealthCheck),
                         [s](const Message& m) { return s->handleHealthCheck(m); });
  client.RegisterHandler(std::string(kTypeStop),
                         [s](const Message& m) { return s->handleStop(m); });
  client.RegisterHandler(std::string(kTypePause),
                         [s](const Message& m) { return s->handlePause(m); });
  client.RegisterHandler(std::string(kTypeResume),
                         [s](const Message& m) { return s->handleResume(m); });
  client.RegisterHandler(std::string(kTypeStatus),
                         [s](const Message& m) { return s->handleStatus(m); });
}

// The counters are atomics updated without any state mutex; touch stamps lastActivity under
// lastActivityMu.
void ControlHandler::TaskStarted() {
  state_->activeTasks.fetch_add(1);
  state_->touch();
}

void ControlHandler::TaskCompleted() {
  // The decrement and the increment are separate atomic steps, so a status reply may fall between
  // them and miss this task in both counts.
  state_->activeTasks.fetch_sub(1);
  state_->completedTasks.fetch_add(1);
  state_->touch();
}

void ControlHandler::SetLastError(std::string text) {
  state_->setLastError(std::move(text));
}

std::shared_ptr<ControlHandler> NewControlHandler(std::string name, std::string version) {
  return std::make_shared<ControlHandler>(std::move(name), std::move(version));
}

}  // namespace vostrel::ipc
