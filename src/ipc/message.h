// Messages exchanged with the supervising agent: the envelope, the reply
// record, the payload records and how they are written and read.
//
// Writing: every record is written with its members in declared order;
// members marked "omitted when empty" are left out when their text is empty,
// their number zero or their list or map empty. Durations are integer
// nanoseconds; instants are RFC 3339 texts with up to nine fractional digits,
// and an instant that was never set is the zero time 0001-01-01T00:00:00Z.
// The envelope's and the heartbeat's time stamps are written in UTC; the
// control replies' instants (start time, last activity, last error time)
// come from the local clock and carry the local zone offset.
//
// Reading follows RecordReader: unknown keys are ignored, null leaves a field
// as it is, a member of the wrong type fails the read.
//
// Thread-safety: plain values and reentrant functions.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace vostrel::ipc {

// Longest type, source and target of an envelope, in bytes.
inline constexpr std::size_t kMaxNameLength = 64;
// Largest frame body and largest payload, in bytes.
inline constexpr std::size_t kMaxMessageSize = 1048576;

inline constexpr std::string_view kAgentName = "vostrel-agent";

// Message types this program sends or receives.
inline constexpr std::string_view kTypeRegister = "ipc_register";
inline constexpr std::string_view kTypeWelcome = "welcome";
inline constexpr std::string_view kTypeHeartbeat = "ipc_heartbeat";
inline constexpr std::string_view kTypeHealthCheck = "ipc_health_check";
inline constexpr std::string_view kTypeHealthResponse = "ipc_health_response";
inline constexpr std::string_view kTypeStop = "ipc_stop";
inline constexpr std::string_view kTypeStopResponse = "ipc_stop_response";
inline constexpr std::string_view kTypePause = "ipc_pause";
inline constexpr std::string_view kTypePauseResponse = "ipc_pause_response";
inline constexpr std::string_view kTypeResume = "ipc_resume";
inline constexpr std::string_view kTypeResumeResponse = "ipc_resume_response";
inline constexpr std::string_view kTypeStatus = "ipc_status";
inline constexpr std::string_view kTypeStatusResponse = "ipc_status_response";
inline constexpr std::string_view kTypeActionTrigger = "action_trigger";
inline constexpr std::string_view kTypeDisconnect = "ipc_disconnect";
inline constexpr std::string_view kTypeResponse = "response";

// The envelope. Keys: id, type, source, target (omitted when empty),
// timestamp, data.
struct Message {
  std::string ID{};
  std::string Type{};
  std::string Source{};
  std::string Target{};
  std::optional<SysTime> Timestamp{};  // none: the zero time
  // The payload's JSON text exactly as received or as written; empty when
  // there is none (written as null). A payload of null reads as "null".
  std::string Data{};
};

// Keys: id, success, error (omitted when empty), data (omitted when empty).
struct Response {
  std::string ID{};
  bool Success = false;
  std::string Error{};
  std::string Data{};  // raw JSON text, empty when absent
};

struct RegisterRequest {
  std::string Name{};
  std::string Version{};
  std::int64_t PID = 0;  // "pid"
  std::vector<std::string> MessageTypes{};
};

struct RegisterResponse {
  bool Success = false;
  std::string Error{};         // omitted when empty
  std::string AgentVersion{};  // omitted when empty
};

struct HeartbeatRequest {
  std::string Name{};
  std::optional<SysTime> Timestamp{};
};

struct StopRequest {
  bool Graceful = false;
  std::chrono::nanoseconds Timeout{0};  // omitted when zero
  std::string Reason{};                 // omitted when empty
};

struct StopResponse {
  bool Acknowledged = false;
  std::int64_t ActiveTasks = 0;
  std::chrono::nanoseconds EstimatedShutdownTime{0};  // omitted when zero
};

struct PauseRequest {
  std::string Reason{};  // omitted when empty
};

struct PauseResponse {
  bool Paused = false;
  std::int64_t ActiveTasks = 0;
};

struct ResumeRequest {
  std::string Reason{};  // omitted when empty
};

struct ResumeResponse {
  bool Resumed = false;
};

struct StatusRequest {
  bool IncludeDetails = false;
};

struct HealthCheckResponse {
  bool Healthy = false;
  std::string Status{};
  std::chrono::nanoseconds Uptime{0};
  std::optional<SysTime> LastActivity{};  // always present
  std::int64_t ActiveTasks = 0;
  double MemoryUsageMB = 0;  // omitted when zero
  std::string Version{};
  Json Extra = Json::object();  // omitted when empty
};

struct StatusResponse {
  std::string Name{};
  std::string Version{};
  std::string State{};
  bool Healthy = false;
  std::chrono::nanoseconds Uptime{0};
  std::optional<SysTime> StartTime{};
  std::int64_t ActiveTasks = 0;
  std::int64_t CompletedTasks = 0;
  std::int64_t FailedTasks = 0;
  std::string LastError{};                 // omitted when empty
  std::optional<SysTime> LastErrorTime{};  // always present
  double MemoryUsageMB = 0;                // omitted when zero
  std::vector<std::string> Features{};     // omitted when empty
  Json Extra = Json::object();             // omitted when empty
};

// Payloads this program writes.
OrderedJson ToJSON(const RegisterRequest& r);
OrderedJson ToJSON(const HeartbeatRequest& r);
OrderedJson ToJSON(const StopResponse& r);
OrderedJson ToJSON(const PauseResponse& r);
OrderedJson ToJSON(const ResumeResponse& r);
OrderedJson ToJSON(const HealthCheckResponse& r);
OrderedJson ToJSON(const StatusResponse& r);

// Payloads this program reads, from their JSON text.
Status Unmarshal(std::string_view data, Response& out);
Status Unmarshal(std::string_view data, RegisterResponse& out);
Status Unmarshal(std::string_view data, StopRequest& out);
Status Unmarshal(std::string_view data, PauseRequest& out);
Status Unmarshal(std::string_view data, ResumeRequest& out);
Status Unmarshal(std::string_view data, StatusRequest& out);

// A fresh version 4 identifier (36 lower-case characters) from the system's
// cryptographically secure random source.
Result<std::string> generateUUID();
// Marks 16 random bytes as a version 4, RFC 4122 variant identifier and
// writes them as 8-4-4-4-12 lower-case hexadecimal digits.
std::string formatUUID(std::array<std::uint8_t, 16> bytes);

// An envelope with a fresh identifier and the current UTC time. Errors:
// "message type too long: 65 > 64", "source too long: %d > %d",
// "target too long: %d > %d", "data too large: %d > %d".
Result<Message> NewMessage(std::string_view type, std::string_view source, std::string_view target,
                           const std::optional<OrderedJson>& payload = std::nullopt);

// The envelope's JSON text. Fails only when Data is not valid JSON.
Result<std::string> EncodeMessage(const Message& message);

// Reads one envelope from a frame body, then checks its limits: "message type
// too long: %d", "source too long: %d", "target too long: %d", "data too
// large: %d" (each with the actual length).
Result<Message> DecodeMessage(std::string_view body);

}  // namespace vostrel::ipc
