/*
 * Implements the length-prefixed framing over the agent's pipe. BufferedReader keeps the window
 * [start_, end_) of bytes already taken from the source and serves ReadFull from it, refilling
 * only when the window is empty. readMessage calls ReadFull twice per frame, first for the 4-byte
 * prefix and then for the body. writeMessage writes the same layout.
 */
#include "ipc/frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ipc/message.h"

namespace vostrel::ipc {

BufferedReader::BufferedReader(ByteSource& source, std::size_t size)
    : source_(source), buf_(size) {}

Status BufferedReader::ReadFull(std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // A refill happens only once the window is empty. If at least a buffer's worth is still needed
    // (for example 100,000 bytes with a 65,536-byte buffer), the read goes directly into out.
    if (start_ == end_) {
      // A read larger than the buffer goes straight into the destination.
      std::span<char> target = out.size() - done >= buf_.size()
                                   ? out.subspan(done)
                                   : std::span<char>(buf_.data(), buf_.size());
      auto n = source_.Read(target);
      if (!n) {
        // Only a stream that ends with part of out already filled becomes "unexpected EOF"; at
        // zero bytes the source's own error passes through unchanged.
        if (done > 0 && IsEndOfStream(n.error())) return Fail("unexpected EOF");
        return Fail(n.error());
      }
      // Bytes from a direct read are counted and the loop continues, leaving the buffer window
      // empty.
      if (target.data() != buf_.data()) {
        done += *n;
        continue;
      }
      start_ = 0;
      end_ = *n;
    }
    std::size_t take = std::min(end_ - start_, out.size() - done);
    std::memcpy(out.data() + done, buf_.data() + start_, take);
    start_ += take;
    done += take;
  }
  return {};
}

Result<std::string> readMessage(BufferedReader& reader) {
  std::array<char, 4> prefix{};
  if (auto ok = reader.ReadFull(prefix); !ok) return Fail(ok.error());
  std::uint32_t n = 0;
  // Builds the length big-endian: the bytes 00 00 01 02 give 258.
  for (char c : prefix)
    n = (n << 8) | static_cast<std::uint8_t>(c);
  if (n == 0 || n > kMaxMessageSize) return Fail(Errorf("invalid message length: {}", n));
  std::string body(n, '\0');
  if (auto ok = reader.ReadFull(body); !ok) {
    // The length was read, so the frame has begun: its end is not clean.
    if (IsEndOfStream(ok.error())) return Fail("unexpected EOF");
    return Fail(ok.error());
  }
  return body;
}

Status writeMessage(ByteSink& sink, std::string_view body) {
  if (body.size() > kMaxMessageSize)
    return Fail(Errorf("message too large: {} bytes", body.size()));
  const auto n = static_cast<std::uint32_t>(body.size());
  // Each char cast keeps the low 8 bits of its shift, so 258 is written as 00 00 01 02.
  const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  // If the prefix write fails, the body is not written.
  if (auto ok = sink.Write(std::string_view(prefix, sizeof prefix)); !ok) return ok;
  return sink.Write(body);
}

}  // namespace vostrel::ipc
