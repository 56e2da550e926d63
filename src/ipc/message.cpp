/*
 * Turns the IPC records into JSON for sending, reads incoming payloads through RecordReader, and
 * builds, encodes and decodes the envelope. Each ToJSON inserts members into an OrderedJson in the
 * record's declared order and leaves optional members out when zero or empty. Each Unmarshal
 * parses the text once, then reads member by member through All, which stops at the first failing
 * read. NewMessage checks the name and payload limits before drawing a random identifier.
 * EncodeMessage re-parses the stored payload text so it is embedded as a JSON value, and
 * DecodeMessage applies the same limits after reading.
 */
#include "ipc/message.h"

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "ipc/record_reader.h"

namespace vostrel::ipc {
namespace {

// Used for the envelope's and the heartbeat's stamps; an unset optional is written as the zero
// time.
std::string UTCTime(const std::optional<SysTime>& t) {
  return FormatRFC3339NanoOrZero(t, Zone::kUTC);
}

// Used for the control replies' instants, which carry the local zone offset.
std::string LocalTime(const std::optional<SysTime>& t) {
  return FormatRFC3339NanoOrZero(t, Zone::kLocal);
}

// The clock reading is cast to nanoseconds, the finest resolution the written stamps carry (nine
// fractional digits).
SysTime Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Runs the reads in order and stops at the first failure.
template <typename... Reads>
Status All(Reads&&... reads) {
  // The default Status is success. The fold calls each read only while result is still success, so
  // the first failure is kept and every later read is skipped. For example, if "success" holds a
  // string, "error" and "data" are never read, but out.ID may already have been set.
  Status result;
  ((result ? (result = reads(), void()) : void()), ...);
  return result;
}

}  // namespace

OrderedJson ToJSON(const RegisterRequest& r) {
  return OrderedJson{
      {"name", r.Name}, {"version", r.Version}, {"pid", r.PID}, {"message_types", r.MessageTypes}};
}

OrderedJson ToJSON(const HeartbeatRequest& r) {
  return OrderedJson{{"name", r.Name}, {"timestamp", UTCTime(r.Timestamp)}};
}

OrderedJson ToJSON(const StopResponse& r) {
  OrderedJson j{{"acknowledged", r.Acknowledged}, {"active_tasks", r.ActiveTasks}};
  // A zero estimate is left out entirely. A five-second estimate is written as the integer
  // 5000000000 (nanoseconds).
  if (r.EstimatedShutdownTime.count() != 0) {
    j["estimated_shutdown_time"] = r.EstimatedShutdownTime.count();
  }
  return j;
}

OrderedJson ToJSON(const PauseResponse& r) {
  return OrderedJson{{"paused", r.Paused}, {"active_tasks", r.ActiveTasks}};
}

OrderedJson ToJSON(const ResumeResponse& r) {
  return OrderedJson{{"resumed", r.Resumed}};
}

OrderedJson ToJSON(const HealthCheckResponse& r) {
  // Uptime is written as integer nanoseconds. last_activity is always present: an unset value
  // becomes the zero time.
  OrderedJson j{{"healthy", r.Healthy},
                {"status", r.Status},
                {"uptime", r.Uptime.count()},
                {"last_activity", LocalTime(r.LastActivity)},
                {"active_tasks", r.ActiveTasks}};
  // Optional members are assigned in declared order after the fixed ones, so "version" still
  // follows "memory_usage_mb" when that is present.
  if (r.MemoryUsageMB != 0) j["memory_usage_mb"] = r.MemoryUsageMB;
  j["version"] = r.Version;
  // Extra is converted to OrderedJson so it can be stored inside the ordered object; it is written
  // only when it has members.
  if (!r.Extra.empty()) j["extra"] = OrderedJson(r.Extra);
  return j;
}

OrderedJson ToJSON(const StatusResponse& r) {
  OrderedJson j{{"name", r.Name},
                {"version", r.Version},
                {"state", r.State},
                {"healthy", r.Healthy},
                {"uptime", r.Uptime.count()},
                {"start_time", LocalTime(r.StartTime)},
                {"active_tasks", r.ActiveTasks},
                {"completed_tasks", r.CompletedTasks},
                {"failed_tasks", r.FailedTasks}};
  if (!r.LastError.empty()) j["last_error"] = r.LastError;
  // Unlike last_error, this member is written even when unset, as the zero time.
  j["last_error_time"] = LocalTime(r.LastErrorTime);
  if (r.MemoryUsageMB != 0) j["memory_usage_mb"] = r.MemoryUsageMB;
  if (!r.Features.empty()) j["features"] = r.Features;
  if (!r.Extra.empty()) j["extra"] = OrderedJson(r.Extra);
  return j;
}

// data is kept as raw text so the payload reaches the caller byte for byte. A document that is
// null leaves out unchanged.
Status Unmarshal(std::string_view data, Response& out) {
  auto r = RecordReader::Parse(data, "Response");
  if (!r) return Fail(r.error());
  return All(
      [&] { return r->String("id", out.ID); }, [&] { return r->Bool("success", out.Success); },
      [&] { return r->String("error", out.Error); }, [&] { return r->Raw("data", out.Data); });
}

Status Unmarshal(std::string_view data, RegisterResponse& out) {
  auto r = RecordReader::Parse(data, "RegisterResponse");
  if (!r) return Fail(r.error());
  return All([&] { return r->Bool("success", out.Success); },
             [&] { return r->String("error", out.Error); },
             [&] { return r->String("agent_version", out.AgentVersion); });
}

Status Unmarshal(std::string_view data, StopRequest& out) {
  auto r = RecordReader::Parse(data, "StopRequest");
  if (!r) return Fail(r.error());
  return All([&] { return r->Bool("graceful", out.Graceful); },
             [&] { return r->Duration("timeout", out.Timeout); },
             [&] { return r->String("reason", out.Reason); });
}

Status Unmarshal(std::string_view data, PauseRequest& out) {
  auto r = RecordReader::Parse(data, "PauseRequest");
  if (!r) return Fail(r.error());
  return r->String("reason", out.Reason);
}

Status Unmarshal(std::string_view data, ResumeRequest& out) {
  auto r = RecordReader::Parse(data, "ResumeRequest");
  if (!r) return Fail(r.error());
  return r->String("reason", out.Reason);
}

Status Unmarshal(std::string_view data, StatusRequest& out) {
  auto r = RecordReader::Parse(data, "StatusRequest");
  if (!r) return Fail(r.error());
  return r->Bool("include_details", out.IncludeDetails);
}

// The bytes are taken by value, so the caller's array keeps its original bits. Byte 6 gets 4 in
// its high nibble (version) and byte 8 gets 10 in its top two bits (variant). For example, 0xFF
// becomes 0x4F at byte 6 and 0xBF at byte 8.
std::string formatUUID(std::array<std::uint8_t, 16> b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 16 bytes at two hex digits each, plus four dashes, make 36 characters.
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 yields the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

Result<std::string> generateUUID() {
  std::array<std::uint8_t, 16> bytes{};
  // RAND_bytes returns 1 on success. On failure, the first queued OpenSSL error is rendered into
  // the buffer, truncated to fit.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Fail(Errorf("reading random bytes: {}", buf));
  }
  return formatUUID(bytes);
}

Result<Message> NewMessage(std::string_view type, std::string_view source, std::string_view target,
                           const std::optional<OrderedJson>& payload) {
  // All limits are in bytes. They are checked before the payload is encoded and before any random
  // bytes are drawn.
  if (type.size() > kMaxNameLength) {
    return Fail(Errorf("message type too long: {} > {}", type.size(), kMaxNameLength));
  }
  if (source.size() > kMaxNameLength) {
    return Fail(Errorf("source too long: {} > {}", source.size(), kMaxNameLength));
  }
  if (target.size() > kMaxNameLength) {
    return Fail(Errorf("target too long: {} > {}", target.size(), kMaxNameLength));
  }
  std::string data;
  // Without a payload, Data stays empty, and EncodeMessage later writes it as null.
  if (payload) {
    data = EncodeJSON(*payload);
    if (data.size() > kMaxMessageSize) {
      return Fail(Errorf("data too large: {} > {}", data.size(), kMaxMessageSize));
    }
  }
  auto id = generateUUID();
  if (!id) return Fail(id.error());
  return Message{.ID = std::move(*id),
                 .Type = std::string(type),
                 .Source = std::string(source),
                 .Target = std::string(target),
                 .Timestamp = Now(),
                 .Data = std::move(data)};
}

Result<std::string> EncodeMessage(const Message& m) {
  // Key order is id, type, source, target when not empty, timestamp, then data.
  OrderedJson j{{"id", m.ID}, {"type", m.Type}, {"source", m.Source}};
  if (!m.Target.empty()) j["target"] = m.Target;
  j["timestamp"] = UTCTime(m.Timestamp);
  // Stored payload text is parsed back into a value so it appears as nested JSON rather than a
  // quoted string. This parse is the only way encoding can fail.
  if (m.Data.empty()) {
    j["data"] = nullptr;
  } else {
    auto data = ParseOrderedJSON(m.Data);
    if (!data) return Fail(Error::Wrap("encoding message data", data.error()));
    j["data"] = std::move(*data);
  }
  return EncodeJSON(j);
}

// Members that are missing keep their defaults. The limits are checked only after reading, so each
// error reports the actual length. Data's size is that of its raw text, so a null payload counts
// as 4 bytes.
Result<Message> DecodeMessage(std::string_view body) {
  auto r = RecordReader::Parse(body, "Message");
  if (!r) return Fail(r.error());
  Message m;
  auto read = All(
      [&] { return r->String("id", m.ID); }, [&] { return r->String("type", m.Type); },
      [&] { return r->String("source", m.Source); }, [&] { return r->String("target", m.Target); },
      [&] { return r->Time("timestamp", m.Timestamp); }, [&] { return r->Raw("data", m.Data); });
  if (!read) return Fail(read.error());
  if (m.Type.size() > kMaxNameLength)
    return Fail(Errorf("message type too long: {}", m.Type.size()));
  if (m.Source.size() > kMaxNameLength) return Fail(Errorf("source too long: {}", m.Source.size()));
  if (m.Target.size() > kMaxNameLength) return Fail(Errorf("target too long: {}", m.Target.size()));
  if (m.Data.size() > kMaxMessageSize) return Fail(Errorf("data too large: {}", m.Data.size()));
  return m;
}

}  // namespace vostrel::ipc
