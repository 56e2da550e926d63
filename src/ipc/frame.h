// Frames on the agent's pipe: a 4-byte big-endian length N, then N bytes of
// one message's JSON text. N lies between 1 and kMaxMessageSize.
//
// Errors of the underlying stream are returned unchanged, so callers can tell
// a clean end of stream (kEndOfStream, before the first byte of a frame) from
// a closed connection or a time-out. A stream that ends inside a frame reads
// as "unexpected EOF".
//
// Thread-safety: a BufferedReader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vostrel::ipc {

// Size of the reader's buffer over the pipe.
inline constexpr std::size_t kReaderBufferSize = 65536;

// A stream of bytes: Read returns at least one byte or an error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

// Takes whole writes: Write sends all of `data` or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Write(std::string_view data) = 0;
};

class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source, std::size_t size = kReaderBufferSize);

  // Fills `out` completely. EOF before the first byte: the source's EOF
  // error; EOF after it: "unexpected EOF".
  Status ReadFull(std::span<char> out);

 private:
  ByteSource& source_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Reads one frame body. A length of 0 or above kMaxMessageSize fails with
// "invalid message length: N".
Result<std::string> readMessage(BufferedReader& reader);

// Writes one frame: the length prefix, then the body, in two writes. A body
// above kMaxMessageSize fails with "message too large: N bytes" and nothing is
// written.
Status writeMessage(ByteSink& sink, std::string_view body);

}  // namespace vostrel::ipc
