// Client end of the agent's local pipe: a byte stream to a named endpoint on
// this machine, dialled with a time-out, read and written under deadlines.
//
// Errors: a read or write that passes its deadline fails with kind kTimeout
// ("i/o timeout"); any read or write after Close fails with kind
// kConnectionClosed ("connection closed"); a read at the clean end of the
// stream fails with kind kEndOfStream ("EOF"). Other failures are plain
// errors naming the operation.
//
// Peer check: the dial refuses an endpoint served by anyone but an
// administrator or this program's own account, so a squatter never receives
// what the program sends first.
//
// Thread-safety: one reader and one writer may work at the same time; Close
// may be called from any thread at any time and wakes a blocked Read or Write.
// A deadline applies to the reads (or writes) that start after it is set.
// Ownership: the connection owns its OS handle and releases it when
// destroyed, so it must outlive every call that uses it (share it when
// several threads use it).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::platform::os {

class PipeConn {
 public:
  struct Impl;
  explicit PipeConn(std::unique_ptr<Impl> impl);
  ~PipeConn();
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // Reads at least one byte into `buf` (which must not be empty) and returns
  // how many were read.
  Result<std::size_t> Read(std::span<char> buf);
  // Writes all of `data`, or fails; after a failure part of it may have gone.
  Status Write(std::string_view data);

  // None clears the deadline.
  void SetReadDeadline(std::optional<TimePoint> deadline);
  void SetWriteDeadline(std::optional<TimePoint> deadline);

  // Idempotent.
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to the pipe `path` ("\\.\pipe\NAME" or a native endpoint path),
// waiting at most `timeout` for a busy endpoint, and checks who serves it.
// Ends early with the context's error when `ctx` ends.
Result<std::unique_ptr<PipeConn>> DialPipe(const Context& ctx, std::string_view path,
                                           Duration timeout);

}  // namespace vostrel::platform::os
