// Feeds arbitrary bytes to what the agent's pipe delivers: once as a single
// frame body, once as a stream of frames arriving in pieces. Every message
// that decodes must respect the envelope limits and survive being written and
// read again unchanged; every payload reader must cope with its data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "ipc/frame.h"
#include "ipc/message.h"

namespace {

using namespace vostrel;
using namespace vostrel::ipc;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Hands out the input in pieces of a size taken from its first byte.
class PieceSource final : public ByteSource {
 public:
  PieceSource(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return Fail(Error::EndOfStream());
    std::size_t n = std::min({buf.size(), piece_, data_.size()});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
};

// The payload's JSON in the encoder's canonical form.
std::string Canonical(const std::string& data) {
  if (data.empty()) return "null";
  auto parsed = ParseOrderedJSON(data);
  Check(parsed.has_value());
  return EncodeJSON(*parsed);
}

void ReadPayloads(const std::string& data) {
  Response response;
  RegisterResponse registered;
  StopRequest stop;
  PauseRequest pause;
  ResumeRequest resume;
  StatusRequest status;
  if (Unmarshal(data, response)) (void)Unmarshal(response.Data, registered);
  (void)Unmarshal(data, stop);
  (void)Unmarshal(data, pause);
  (void)Unmarshal(data, resume);
  (void)Unmarshal(data, status);
}

void CheckMessage(std::string_view body) {
  auto message = DecodeMessage(body);
  if (!message) return;
  Check(message->Type.size() <= kMaxNameLength && message->Source.size() <= kMaxNameLength &&
        message->Target.size() <= kMaxNameLength && message->Data.size() <= kMaxMessageSize);
  ReadPayloads(message->Data);

  auto text = EncodeMessage(*message);
  Check(text.has_value());
  // Escaping may push a payload near the limit over it; that case is a
  // refusal, not a difference.
  if (text->size() > kMaxMessageSize / 2) return;
  auto again = DecodeMessage(*text);
  Check(again.has_value());
  Check(again->ID == message->ID && again->Type == message->Type &&
        again->Source == message->Source && again->Target == message->Target &&
        again->Timestamp == message->Timestamp);
  Check(Canonical(again->Data) == Canonical(message->Data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckMessage(input);

  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 16;
  PieceSource source(input, piece);
  BufferedReader reader(source, 64);
  for (;;) {
    auto body = readMessage(reader);
    if (!body) break;
    Check(!body->empty() && body->size() <= kMaxMessageSize);
    CheckMessage(*body);
  }
  return 0;
}
