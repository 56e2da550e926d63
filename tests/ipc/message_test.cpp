/*
 * Tests the length-prefixed framing of IPC messages, and the JSON envelope and payload records
 * carried inside the frames. In-memory streams take the place of a connection. writeMessage sends
 * into a MemorySink that records each write. readMessage pulls through a BufferedReader over a
 * MemorySource that can hand out bytes in small pieces. Envelopes are built with NewMessage,
 * encoded with EncodeMessage and read back with DecodeMessage, and the tests check exact error
 * texts, key order and size limits.
 */
#include "ipc/message.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "ipc/frame.h"

namespace vostrel::ipc {
namespace {

using namespace std::chrono_literals;

// Serves `data` in pieces of at most `chunk` bytes, then the end of stream.
class MemorySource final : public ByteSource {
 public:
  // The default chunk of SIZE_MAX leaves only the caller's buffer and the bytes remaining to bound
  // a read; a chunk of 1 makes every read return a single byte.
  explicit MemorySource(std::string data, std::size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // Once every byte has been served, each further call fails with end of stream, which is how
    // readMessage sees the stream close.
    if (pos_ == data_.size()) return Fail(Error::EndOfStream());
    // Example: with 70000-byte chunks, a larger buffer and 150000 bytes left, the call returns
    // 70000.
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Keeps each Write as its own entry so a test can count how many writes a frame took; All joins
// them back into the byte stream.
class MemorySink final : public ByteSink {
 public:
  Status Write(std::string_view data) override {
    writes.emplace_back(data);
    return {};
  }
  std::string All() const {
    std::string out;
    for (const auto& w : writes)
      out += w;
    return out;
  }
  std::vector<std::string> writes;
};

// Builds a 4-byte big-endian length prefix; each narrowing cast keeps only the low byte of its
// shift, so 1048576 gives 0x00, 0x10, 0x00, 0x00.
std::string Prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(FrameTest, LargestBodyIsWrittenInTwoWritesAndReadBack) {
  const std::string body(kMaxMessageSize, 'x');
  MemorySink sink;
  ASSERT_TRUE(writeMessage(sink, body));
  ASSERT_EQ(sink.writes.size(), 2u);
  // A body of exactly kMaxMessageSize bytes is sent, so the limit itself is accepted, as the
  // prefix first and then the body.
  EXPECT_EQ(sink.writes[0], Prefix(1048576));
  EXPECT_EQ(sink.writes[1].size(), kMaxMessageSize);

  // Pieces smaller than a read, and a body larger than the reader's buffer.
  MemorySource source(sink.All() + sink.All(), 70000);
  BufferedReader reader(source);
  // Two frames are read back to back; the third readMessage finds the stream ending between frames
  // and reports a clean end of stream.
  for (int i = 0; i < 2; ++i) {
    auto read = readMessage(reader);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, body);
  }
  auto end = readMessage(reader);
  ASSERT_FALSE(end);
  EXPECT_TRUE(IsEndOfStream(end.error()));
}

TEST(FrameTest, OversizedBodyIsRefusedBeforeAnythingIsWritten) {
  MemorySink sink;
  // One byte over the limit is refused with the size in the text, and the empty writes show that
  // no prefix went out first.
  auto written = writeMessage(sink, std::string(kMaxMessageSize + 1, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "message too large: 1048577 bytes");
  EXPECT_TRUE(sink.writes.empty());
}

TEST(FrameTest, ReadErrors) {
  struct Case {
    std::string name;
    std::string stream;
    std::string error;
  };
  // Each stream is served one byte at a time, so the reader must assemble prefix and body across
  // many reads. Lengths of 0 or above 1048576 are refused from the prefix alone. The all-ones
  // prefix shows the length is read as unsigned. A stream cut inside the prefix, right after it or
  // inside the body gives unexpected EOF.
  const std::vector<Case> cases = {
      {"zero length", Prefix(0) + "x", "invalid message length: 0"},
      {"one past the limit", Prefix(1048577) + "x", "invalid message length: 1048577"},
      {"largest prefix", "\xff\xff\xff\xff", "invalid message length: 4294967295"},
      {"stream ends inside the prefix", std::string(2, '\0'), "unexpected EOF"},
      {"stream ends after the prefix", Prefix(5), "unexpected EOF"},
      {"stream ends inside the body", Prefix(5) + "abc", "unexpected EOF"},
      {"empty stream", "", "EOF"},
  };
  for (const auto& c : cases) {
    MemorySource source(c.stream, 1);
    BufferedReader reader(source);
    auto read = readMessage(reader);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().Text(), c.error) << c.name;
    // Only a stream that ends between frames is a clean end.
    EXPECT_EQ(IsEndOfStream(read.error()), c.stream.empty()) << c.name;
  }
}

TEST(MessageTest, EnvelopeWithoutPayloadOrTarget) {
  auto m = NewMessage("ipc_disconnect", "vostrel-actions", "");
  ASSERT_TRUE(m) << m.error().Text();
  auto text = EncodeMessage(*m);
  ASSERT_TRUE(text);
  std::smatch match;
  // The pattern fixes the key order and the field forms: the id is 36 hex digits and dashes, and
  // the target key is absent when the target is empty. The timestamp is UTC with a Z and at most
  // nine fractional digits, and data is null when there is no payload.
  ASSERT_TRUE(std::regex_match(
      *text, match,
      std::regex(
          R"re(\{"id":"([0-9a-f-]{36})","type":"ipc_disconnect","source":"vostrel-actions",)re"
          R"re("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z","data":null\})re")))
      << *text;
  EXPECT_EQ(match[1].str(), m->ID);
}

TEST(MessageTest, EnvelopeKeysInOrderWithPayload) {
  // OrderedJson keeps insertion order, so name stays before a.
  auto m = NewMessage("ipc_heartbeat", "vostrel-actions", "vostrel-agent",
                      OrderedJson{{"name", "x"}, {"a", "<&>"}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Data, R"({"name":"x","a":"\u003c\u0026\u003e"})");
  auto text = EncodeMessage(*m);
  ASSERT_TRUE(text);
  auto parsed = ParseOrderedJSON(*text);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (auto it = parsed->begin(); it != parsed->end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "type", "source", "target", "timestamp", "data"}));
  EXPECT_TRUE(text->ends_with(R"("data":{"name":"x","a":"\u003c\u0026\u003e"}})")) << *text;
}

TEST(MessageTest, NewMessageLimits) {
  const std::string n64(64, 't');
  const std::string n65(65, 't');
  struct Case {
    std::string type, source, target;
    std::string error;  // empty: accepted
  };
  // Each field accepts 64 characters and refuses 65. Where several fields are too long, only the
  // first is reported, so the checks run type, then source, then target.
  const std::vector<Case> cases = {
      {n64, n64, n64, ""},
      {n65, n65, n65, "message type too long: 65 > 64"},
      {"t", n65, n65, "source too long: 65 > 64"},
      {"t", "s", n65, "target too long: 65 > 64"},
  };
  for (const auto& c : cases) {
    auto m = NewMessage(c.type, c.source, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << m.error().Text();
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Text(), c.error);
    }
  }
}

TEST(MessageTest, PayloadAtTheLimitPassesButItsEnvelopeIsRefusedAsAFrame) {
  // A JSON string of exactly 1,048,576 bytes, quotes included.
  auto atLimit = NewMessage("t", "s", "", OrderedJson(std::string(kMaxMessageSize - 2, 'a')));
  ASSERT_TRUE(atLimit) << atLimit.error().Text();
  // The data limit counts the encoded payload with its two quotes, so 1048574 characters make
  // exactly 1048576 bytes and pass.
  EXPECT_EQ(atLimit->Data.size(), kMaxMessageSize);
  auto body = EncodeMessage(*atLimit);
  ASSERT_TRUE(body);
  MemorySink sink;
  // The envelope wraps that data in id, type, source and timestamp, so the whole body exceeds
  // kMaxMessageSize and writeMessage refuses it with the body's size.
  auto written = writeMessage(sink, *body);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), fmt::format("message too large: {} bytes", body->size()));

  auto over = NewMessage("t", "s", "", OrderedJson(std::string(kMaxMessageSize - 1, 'a')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "data too large: 1048577 > 1048576");
}

TEST(MessageTest, DecodeKeepsPayloadTextAndReadsFields) {
  // Keys arrive out of order, with an unknown key whose value nests arrays and objects; it is
  // skipped and the named fields are read wherever they appear.
  auto m = DecodeMessage(
      R"({"type":"ipc_stop","id":"abc","extra":[1,{"x":2}],"source":"vostrel-agent",)"
      R"("timestamp":"2026-03-04T05:06:07.5+01:00","data": {"graceful" : true, "t":[1, 2]} })");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->ID, "abc");
  EXPECT_EQ(m->Type, "ipc_stop");
  EXPECT_EQ(m->Source, "vostrel-agent");
  EXPECT_EQ(m->Target, "");
  // Data keeps the payload's own text with its inner spaces, while the whitespace around it in the
  // envelope is dropped.
  EXPECT_EQ(m->Data, R"({"graceful" : true, "t":[1, 2]})");
  ASSERT_TRUE(m->Timestamp);
  // The +01:00 offset is removed when converting to UTC, so hour 05 becomes 04, and the .5
  // fraction is kept.
  EXPECT_EQ(FormatRFC3339Nano(*m->Timestamp, Zone::kUTC), "2026-03-04T04:06:07.5Z");
}

TEST(MessageTest, DecodeDataForms) {
  // A literal null payload is kept as the text null, unlike an absent data key, which leaves Data
  // empty; a timestamp at the zero time leaves Timestamp unset.
  auto null = DecodeMessage(R"({"type":"t","data":null})");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->Data, "null");
  auto absent = DecodeMessage(R"({"type":"t","timestamp":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->Data, "");
  EXPECT_FALSE(absent->Timestamp);
  auto escapedKey = DecodeMessage(R"({"type":"t","d\u0061ta":"x\"}"})");
  ASSERT_TRUE(escapedKey);
  EXPECT_EQ(escapedKey->Data, R"("x\"}")");
}

TEST(MessageTest, DecodeErrors) {
  const std::string long65(65, 'x');
  const std::string bigData = "\"" + std::string(kMaxMessageSize - 1, 'a') + "\"";
  // Unlike NewMessage, decode errors give the length without the limit; bigData is 1048577 encoded
  // bytes. A year outside the accepted range fails like a malformed time.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":")" + long65 + R"("})", "message type too long: 65"},
      {R"({"type":"t","source":")" + long65 + R"("})", "source too long: 65"},
      {R"({"type":"t","target":")" + long65 + R"("})", "target too long: 65"},
      {R"({"type":"t","data":)" + bigData + "}", "data too large: 1048577"},
      {R"({"id":5})", "json: cannot unmarshal number 5 into field Message.id of type string"},
      {R"({"timestamp":"yesterday"})",
       R"(parsing time "yesterday": not an RFC 3339 time in range)"},
      {R"({"timestamp":"1013-03-04T05:06:07Z"})",
       R"(parsing time "1013-03-04T05:06:07Z": not an RFC 3339 time in range)"},
      {R"([1,2])", "json: cannot unmarshal array into value of type Message"},
      {R"({"id":)", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& [body, error] : cases) {
    auto m = DecodeMessage(body);
    // Only the first 80 characters go into the failure message, since one body is over a megabyte.
    ASSERT_FALSE(m) << body.substr(0, 80);
    EXPECT_EQ(m.error().Text(), error);
  }
}

TEST(IdentifierTest, VersionAndVariantBits) {
  // formatUUID overwrites the version nibble with 4 and the top two variant bits with 10 whatever
  // the input, so all zeros give 4 and 8 there and all ones give 4 and b.
  std::array<std::uint8_t, 16> zeros{};
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(formatUUID(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(formatUUID(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");

  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = generateUUID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, shape)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PayloadTest, WrittenRecordsFollowOmitRules) {
  // Durations are written as integer nanoseconds, so 10s becomes 10000000000. A zero
  // estimated_shutdown_time is left out, while a zero active_tasks is still written.
  EXPECT_EQ(EncodeJSON(ToJSON(StopResponse{
                .Acknowledged = true, .ActiveTasks = 2, .EstimatedShutdownTime = 10s})),
            R"({"acknowledged":true,"active_tasks":2,"estimated_shutdown_time":10000000000})");
  EXPECT_EQ(EncodeJSON(ToJSON(StopResponse{.Acknowledged = true})),
            R"({"acknowledged":true,"active_tasks":0})");
  EXPECT_EQ(EncodeJSON(ToJSON(RegisterRequest{
                .Name = "n", .Version = "v", .PID = 42, .MessageTypes = {"welcome", "ipc_stop"}})),
            R"({"name":"n","version":"v","pid":42,"message_types":["welcome","ipc_stop"]})");
  EXPECT_EQ(EncodeJSON(ToJSON(HealthCheckResponse{.Healthy = true, .Status = "running"})),
            R"({"healthy":true,"status":"running","uptime":0,)"
            R"("last_activity":"0001-01-01T00:00:00Z","active_tasks":0,"version":""})");
  // At its zero value StatusResponse writes its required fields and leaves out last_error,
  // memory_usage_mb, features and extra.
  EXPECT_EQ(EncodeJSON(ToJSON(StatusResponse{})),
            R"({"name":"","version":"","state":"","healthy":false,"uptime":0,)"
            R"("start_time":"0001-01-01T00:00:00Z","active_tasks":0,"completed_tasks":0,)"
            R"("failed_tasks":0,"last_error_time":"0001-01-01T00:00:00Z"})");

  StatusResponse full;
  full.LastError = "e";
  full.MemoryUsageMB = 1.5;
  full.Features = {"action_execution"};
  // Extra is a plain Json object, whose keys come out sorted, so b, given before a, is written
  // after it.
  full.Extra = Json{{"b", 1}, {"a", 2}};
  auto text = EncodeJSON(ToJSON(full));
  EXPECT_TRUE(text.ends_with(R"("last_error":"e","last_error_time":"0001-01-01T00:00:00Z",)"
                             R"("memory_usage_mb":1.5,"features":["action_execution"],)"
                             R"("extra":{"a":2,"b":1}})"))
      << text;
  EXPECT_EQ(EncodeJSON(ToJSON(HeartbeatRequest{
                .Name = "n", .Timestamp = SysTime(std::chrono::seconds(1767225600))})),
            R"({"name":"n","timestamp":"2026-01-01T00:00:00Z"})");
}

TEST(PayloadTest, RequestReading) {
  StopRequest stop;
  // The timeout of 2500000000 nanoseconds reads back as 2500ms, and the unknown key x is ignored.
  ASSERT_TRUE(Unmarshal(R"({"graceful":true,"timeout":2500000000,"reason":"r","x":1})", stop));
  EXPECT_TRUE(stop.Graceful);
  EXPECT_EQ(stop.Timeout, 2500ms);
  EXPECT_EQ(stop.Reason, "r");

  StopRequest fromNull;
  // A null payload succeeds and leaves the record at its defaults.
  EXPECT_TRUE(Unmarshal("null", fromNull));
  EXPECT_FALSE(fromNull.Graceful);

  // A number with a fraction cannot fill a duration and a string cannot fill a bool; each error
  // names the record and the JSON key.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "unexpected end of JSON input"},
      {R"("stop")", "json: cannot unmarshal string into value of type StopRequest"},
      {R"({"timeout":1.5})",
       "json: cannot unmarshal number 1.5 into field StopRequest.timeout of type duration"},
      {R"({"graceful":"yes"})",
       "json: cannot unmarshal string into field StopRequest.graceful of type bool"},
  };
  for (const auto& [data, error] : bad) {
    StopRequest r;
    auto ok = Unmarshal(data, r);
    ASSERT_FALSE(ok) << data;
    EXPECT_EQ(ok.error().Text(), error);
  }

  Response response;
  // Response keeps its data as raw JSON text, which a second Unmarshal reads into the specific
  // response record.
  ASSERT_TRUE(Unmarshal(R"({"id":"1","success":true,"data":{"agent_version":"2.0"}})", response));
  EXPECT_EQ(response.Data, R"({"agent_version":"2.0"})");
  RegisterResponse registered;
  ASSERT_TRUE(Unmarshal(response.Data, registered));
  EXPECT_EQ(registered.AgentVersion, "2.0");
}

}  // namespace
}  // namespace vostrel::ipc
