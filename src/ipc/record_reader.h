// Reads a JSON document into one of the IPC records the way the agent's own
// decoder does: null leaves the record as it is, unknown keys are ignored, a
// member that is null leaves its field as it is, the last of two members with
// the same key wins, and a member of the wrong JSON type fails the whole read
// ("json: cannot unmarshal string into field StopRequest.graceful of type
// bool"). Raw members keep their exact text, so embedded payloads are handed
// on byte for byte.
//
// Ownership: the reader points into the text it was made from, which must
// outlive it. Thread-safety: none needed (one reader, one thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vostrel::ipc {

class RecordReader {
 public:
  // `record` names the record in error texts. A syntax error reads as
  // ParseJSON reports it; a value that is neither an object nor null as
  // "json: cannot unmarshal array into value of type StopRequest".
  static Result<RecordReader> Parse(std::string_view text, std::string_view record);

  Status String(std::string_view key, std::string& out) const;
  Status Bool(std::string_view key, bool& out) const;
  Status Int64(std::string_view key, std::int64_t& out) const;
  // An integer count of nanoseconds.
  Status Duration(std::string_view key, std::chrono::nanoseconds& out) const;
  // An RFC 3339 text; the zero time reads as none.
  Status Time(std::string_view key, std::optional<SysTime>& out) const;
  // The member's JSON text as it stands in the document (null included).
  Status Raw(std::string_view key, std::string& out) const;

 private:
  struct Member {
    std::string key;
    std::string_view value;
  };
  explicit RecordReader(std::string_view record) : record_(record) {}
  // The value of the last member named `key`, or none.
  std::optional<std::string_view> Find(std::string_view key) const;
  Status Integer(std::string_view key, std::string_view type, std::int64_t& out) const;
  Error TypeError(std::string_view key, std::string_view value, std::string_view type) const;

  std::string record_;
  std::vector<Member> members_;
};

}  // namespace vostrel::ipc
