// Records that the diagnostic families read from PowerShell's JSON output
// (parsePSJsonArray) and write into their results. JSON keys in field order;
// omit-empty keys are left out of the output when "" or 0.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "actions/json_record.h"

namespace vostrel::actions {

// Holds one process entry. jsonFields below maps its fields to keys in this order, and only "user"
// carries the omit-empty flag, so a process with an empty User is written with just the four keys
// name, pid, cpu_pct and mem_mb.
struct diagProcess {
  std::string Name;
  std::int64_t PID = 0;
  double CPUPct = 0;
  double MemMB = 0;
  std::string User;
};
// The std::type_identity tag lets this overload be chosen by record type alone, with no instance
// needed; because it is constexpr, the returned tuple of JsonField entries can be built at compile
// time.
constexpr auto jsonFields(std::type_identity<diagProcess>) {
  using R = diagProcess;
  return std::tuple{JsonField("name", &R::Name), JsonField("pid", &R::PID),
                    JsonField("cpu_pct", &R::CPUPct), JsonField("mem_mb", &R::MemMB),
                    JsonField("user", &R::User, true)};
}

struct diagKernelMessage {
  std::string Timestamp;
  std::string Message;
};
// Neither key is omit-empty, so a message with an empty Timestamp still keeps "timestamp": "".
constexpr auto jsonFields(std::type_identity<diagKernelMessage>) {
  using R = diagKernelMessage;
  return std::tuple{JsonField("timestamp", &R::Timestamp), JsonField("message", &R::Message)};
}

// Four of the six keys are omit-empty here, so an entry with only Name and Status set is written
// as {"name":...,"status":...}.
struct diagServiceInventory {
  std::string Name;
  std::string DisplayName;
  std::string Status;
  std::string LoadState;
  std::string SubState;
  std::string StartType;
};
constexpr auto jsonFields(std::type_identity<diagServiceInventory>) {
  using R = diagServiceInventory;
  return std::tuple{JsonField("name", &R::Name),
                    JsonField("display_name", &R::DisplayName, true),
                    JsonField("status", &R::Status),
                    JsonField("load_state", &R::LoadState, true),
                    JsonField("sub_state", &R::SubState, true),
                    JsonField("start_type", &R::StartType, true)};
}

struct diagFailedService {
  std::string Name;
  std::string DisplayName;
  std::string Status;
  std::string StartType;
};
// Unlike diagServiceInventory, display_name has no omit-empty flag, so a failed service with an
// empty DisplayName still gets "display_name": "".
constexpr auto jsonFields(std::type_identity<diagFailedService>) {
  using R = diagFailedService;
  return std::tuple{JsonField("name", &R::Name), JsonField("display_name", &R::DisplayName),
                    JsonField("status", &R::Status), JsonField("start_type", &R::StartType, true)};
}

struct diagRecentError {
  std::string Timestamp;
  std::string Source;
  std::string Message;
};
constexpr auto jsonFields(std::type_identity<diagRecentError>) {
  using R = diagRecentError;
  return std::tuple{JsonField("timestamp", &R::Timestamp), JsonField("source", &R::Source),
                    JsonField("message", &R::Message)};
}

struct diagMiddlewareService {
  std::string Name;
  std::string DisplayName;
  std::string Status;
};
constexpr auto jsonFields(std::type_identity<diagMiddlewareService>) {
  using R = diagMiddlewareService;
  return std::tuple{JsonField("name", &R::Name), JsonField("display_name", &R::DisplayName, true),
                    JsonField("status", &R::Status)};
}

struct diagListeningPort {
  std::int64_t Port = 0;
  std::int64_t PID = 0;
  std::string Process;
};
// Port is always written. A PID of 0 drops the "pid" key and an empty Process drops "process",
// which leaves an entry such as {"port":445}.
constexpr auto jsonFields(std::type_identity<diagListeningPort>) {
  using R = diagListeningPort;
  return std::tuple{JsonField("port", &R::Port), JsonField("pid", &R::PID, true),
                    JsonField("process", &R::Process, true)};
}

struct diagJavaProcess {
  std::int64_t PID = 0;
  double CPUPct = 0;
  double MemMB = 0;
};
// None of the three keys is omit-empty, so a PID of 0 or a CPU share of 0 still appears in the
// output.
constexpr auto jsonFields(std::type_identity<diagJavaProcess>) {
  using R = diagJavaProcess;
  return std::tuple{JsonField("pid", &R::PID), JsonField("cpu_pct", &R::CPUPct),
                    JsonField("mem_mb", &R::MemMB)};
}

struct diagIISAppPool {
  std::string Name;
  std::string State;
};
constexpr auto jsonFields(std::type_identity<diagIISAppPool>) {
  using R = diagIISAppPool;
  return std::tuple{JsonField("name", &R::Name), JsonField("state", &R::State)};
}

// No field is omit-empty, so every partition is written with all six keys, even when a byte count
// or PctUsed is 0.
struct diagPartition {
  std::string Mount;
  std::string FSType;
  std::int64_t TotalBytes = 0;
  std::int64_t UsedBytes = 0;
  std::int64_t FreeBytes = 0;
  double PctUsed = 0;
};
constexpr auto jsonFields(std::type_identity<diagPartition>) {
  using R = diagPartition;
  return std::tuple{JsonField("mount", &R::Mount),
                    JsonField("fs_type", &R::FSType),
                    JsonField("total_bytes", &R::TotalBytes),
                    JsonField("used_bytes", &R::UsedBytes),
                    JsonField("free_bytes", &R::FreeBytes),
                    JsonField("pct_used", &R::PctUsed)};
}

}  // namespace vostrel::actions
