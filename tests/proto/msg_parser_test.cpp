/*
 * Tests a stream parser that gathers pushed byte chunks into a buffer, finds frames by their
 * magic, checks their length and CRC, decodes the payload and publishes each decoded message to
 * every subscriber under the name of the chunk that completed it. Frames come from the simulated
 * hand's codec and are pushed whole or cut into chunks. The outcome is read from three places: the
 * subscription, the parser's own log lines held by LogCapture, and buffered(). The helpers at the
 * top build and damage frames and collect what was published or logged. The tests cover
 * resynchronising after stray bytes, bad CRCs and damaged lengths, the buffer limit, other header
 * kinds, lagging and threaded subscribers, and random chunking.
 */
#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "proto/msg_parser.h"
#include "proto_test_util.h"
#include "sim/hand_frames.h"
#include "support/proto_random.h"

using namespace nimbal;
using namespace nimbal::proto;
using Status = MsgParser::Channel::Status;

namespace {

// ------------------------------------------------------------- test frames

// Payloads come from libprotobuf, frames from the simulated hand's codec.
Bytes serialize(const pb::Message& m) { return as_bytes(m.SerializeAsString()); }

// The same bytes serve as the frame payload and as the expected decimal payload list in
// accepted_lines, so the two always agree.
Bytes rs485_payload(uint32_t id, uint32_t baudrate) {
  np::UMtrToMain m;
  m.mutable_rs485_cfg_resp()->set_id(id);
  m.mutable_rs485_cfg_resp()->set_baudrate(baudrate);
  return serialize(m);
}

// Rs485Config reply from slave 10 to the main board.
Bytes rs485_frame(uint32_t id, uint32_t baudrate) { return sim::build_hand_frame(10, 1, rs485_payload(id, baudrate)); }

// Doubled braces are literal braces in fmt, so id 10 and baudrate 115200 give the exact JSON that
// OneFrameLogsEveryStep expects after "Decoded message:".
std::string rs485_json(uint32_t id, uint32_t baudrate) {
  return fmt::format(R"({{"Nimbal":{{"Mtr2Mcu":{{"rs485CfgResp":{{"id":{},"baudrate":{}}}}}}}}})", id, baudrate);
}

// Joins the parts in order, so two 20-byte frames give 40 bytes with the second frame starting at
// index 20, the index the resync warnings report.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the half-open range [from, to). There is no bounds check, so callers keep from <= to <=
// b.size().
Bytes slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// hex_list gives lowercase two-digit hex, the form the parser uses for whole buffers. dec_list
// gives the decimal form it uses for payloads.
std::string hex_list(const Bytes& b) { return fmt::format("[{:02x}]", fmt::join(b, ", ")); }
std::string dec_list(const Bytes& b) { return fmt::format("[{}]", fmt::join(b, ", ")); }

// Reads the last four bytes big-endian, the same order the Kind0 case uses when it appends a CRC.
// The frame must hold at least four bytes.
uint32_t stored_crc(const Bytes& frame) {
  size_t n = frame.size();
  return static_cast<uint32_t>(frame[n - 4]) << 24 | static_cast<uint32_t>(frame[n - 3]) << 16 |
         static_cast<uint32_t>(frame[n - 2]) << 8 | frame[n - 1];
}

// Only the stored CRC changes and the data it covers does not, so the parser's calculated CRC
// stays that of the intact frame; this is why the scenarios expect calculated == stored_crc(f1).
Bytes with_bad_crc(Bytes frame) {
  frame.back() ^= 0x5A;
  return frame;
}

// The frame with its payload length's high byte replaced.
Bytes with_length_high(Bytes frame, uint8_t high) {
  // Byte 6 is the high byte of the big-endian payload length at bytes 6 and 7, as the "00 08" in
  // OneFrameLogsEveryStep shows, so 0xFF turns a length of 8 into 0xFF08.
  frame[6] = high;
  return frame;
}

// This is the warning logged when a complete frame with a valid CRC is found at index inside the
// length claimed by an earlier header, and the bytes before it are discarded.
std::string resync_line(size_t index, size_t expected_length) {
  return fmt::format("WARN Valid frame at index: {} inside expected length: {}, dropping the bytes before it", index,
                     expected_length);
}

// ------------------------------------------------------------ observation

// The parser's records, "LEVEL message".
std::vector<std::string> parser_lines(const LogCapture& cap, Level at_most = Level::Trace) {
  // Only records from the parser's own target are kept. More severe levels compare lower, so
  // at_most = Warn keeps the Warn and Error lines, and the default Trace keeps everything.
  std::vector<std::string> out;
  for (const LogRecord& r : cap.records()) {
    if (r.target != targets::kProtoMsgParser || r.level > at_most) continue;
    out.push_back(fmt::format("{} {}", level_name_upper(r.level), r.message));
  }
  return out;
}

// Holds a published item as text, so expected and actual lists compare with == and gtest can print
// both through the operator<< below.
struct Published {
  std::string name;
  std::string json;
  bool operator==(const Published&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Published& p) { return os << p.name << ": " << p.json; }

// Everything the subscription holds now.
std::vector<Published> drain(MsgParser::Subscription& sub) {
  // recv with a deadline of now returns at once, so the loop stops at the first status other than
  // Item. That is TimedOut when the queue is empty, and also Lagged or Closed, which callers must
  // read themselves before draining.
  std::vector<Published> out;
  for (;;) {
    auto r = sub.recv(std::chrono::steady_clock::now());
    if (r.status != Status::Item) break;
    out.push_back({r.item->name, to_json(r.item->message)});
  }
  return out;
}

// Checks that wanted is a subsequence of lines: each wanted line must come after the previous
// match, other lines in between are ignored, and an empty wanted list always passes.
bool contains_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  size_t at = 0;
  for (const std::string& line : lines) {
    if (at < wanted.size() && line == wanted[at]) ++at;
  }
  return at == wanted.size();
}

// A decodable frame's Trace and Debug lines after its magic was found.
std::vector<std::string> accepted_lines(const Bytes& frame, const Bytes& payload, const std::string& json) {
  // The three lines appear in log order. First the CRC pass with the whole frame in hex, then the
  // header with the source taken from byte 5 and the destination from byte 4, then the decoded
  // JSON.
  return {"TRACE CRC verification passed, buffer: " + hex_list(frame),
          fmt::format("DEBUG Source module: {}, Destination module: {}, payload: {}, payload_len={}", frame[5],
                      frame[4], dec_list(payload), payload.size()),
          "DEBUG Decoded message: " + json};
}

}  // namespace

// Construction alone logs the kind's settings. The second parser's line is the newest record,
// which is why back() is checked.
TEST(MsgParser, CreationLine) {
  LogCapture cap;
  MsgParser parser("nimbal-device", ProtoType::Nimbal);
  EXPECT_EQ(parser_lines(cap),
            (std::vector<std::string>{
                "DEBUG ParserType: Nimbal, Project ID: 0xa, Header version: 0, header_prefix: [51, 78, 52, 64]"}));
  MsgParser other("x", ProtoType::Kind12);
  EXPECT_EQ(parser_lines(cap).back(),
            "DEBUG ParserType: Kind12, Project ID: 0xc, Header version: 2, header_prefix: [5a, 54, 51, 4d, 2, c]");
}

TEST(MsgParser, OneFrameLogsEveryStep) {
  const Bytes frame = rs485_frame(10, 115200);
  // The header bytes are fixed: the magic, destination 01, source 0A and length 00 08, then the
  // 8-byte payload. The trailing four CRC bytes are taken from the frame itself.
  ASSERT_EQ(hex(frame),
            "51 78 52 64 01 0A 00 08 52 06 08 0A 10 80 84 07 " + hex(slice(frame, 16, 20)));  // no padding for 8 bytes
  LogCapture cap;
  MsgParser parser("nimbal-device", ProtoType::Nimbal);
  auto sub = parser.subscribe();
  // Clearing drops the creation line logged by the constructor, so the expected list starts with
  // the pushed frame.
  cap.clear();
  parser.push("10", frame);
  EXPECT_EQ(
      parser_lines(cap),
      (std::vector<std::string>{
          "TRACE CRC verification passed, buffer: " + hex_list(frame),
          "DEBUG Source module: 10, Destination module: 1, payload: [82, 6, 8, 10, 16, 128, 132, 7], payload_len=8",
          R"(DEBUG Decoded message: {"Nimbal":{"Mtr2Mcu":{"rs485CfgResp":{"id":10,"baudrate":115200}}}})"}));
  EXPECT_EQ(drain(sub), (std::vector<Published>{{"10", rs485_json(10, 115200)}}));
  // After one whole frame nothing is left waiting, and name() reports the name passed with the
  // push.
  EXPECT_EQ(parser.buffered(), 0u);
  EXPECT_EQ(parser.name(), "10");
}

TEST(MsgParser, Scenarios) {
  const Bytes f1 = rs485_frame(10, 115200);
  const Bytes f2 = rs485_frame(11, 9600);
  const Bytes f3 = rs485_frame(12, 1000000);
  const std::string j1 = rs485_json(10, 115200), j2 = rs485_json(11, 9600), j3 = rs485_json(12, 1000000);
  const Bytes stray5 = {1, 2, 3, 4, 5};
  const Bytes garbage20 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                           0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x10, 0x20, 0x30, 0x40};
  // Valid frame from the app (3) to slave 12: no envelope for that pair.
  const Bytes app_to_slave = sim::build_hand_frame(3, 12, Bytes{0x0A, 0x02, 0x08, 0x01});
  // A hand type reply holding the undeclared number 5.
  const Bytes undeclared = sim::build_hand_frame(10, 1, Bytes{0x2A, 0x02, 0x08, 0x05});
  // A field number with the wrong wire type.
  const Bytes wire_type = sim::build_hand_frame(10, 1, Bytes{0x50, 0x01});
  // bad1 keeps f1's length and data, so it is exactly as long as f1 and only its stored CRC fails.
  const Bytes bad1 = with_bad_crc(f1);
  // Claims 0xFF08 payload bytes: 65300 in all.
  const Bytes long1 = with_length_high(f1, 0xFF);
  // A magic in noise claiming 0x1234 payload bytes: 4672 in all.
  const Bytes noise_magic = {'Q', 'x', 'R', 'd', 0x07, 0x33, 0x12, 0x34, 0xAB};
  // Claims 12 payload bytes: 24 in all, ending inside the frame after it.
  Bytes short1 = f1;
  // Byte 7 is the low length byte, so the frame now claims 12 payload bytes and ends at 24. That
  // is four bytes into f2, where the parser reads f2's magic as the stored CRC, giving the
  // "expected: 51785264" of the last case.
  short1[7] = 12;
  const Bytes short_stream = cat({short1, f2});

  // The name is what the parser attaches to any frame that this chunk completes.
  struct Push {
    std::string name;
    Bytes chunk;
  };
  // Each scenario runs on a fresh parser. As the first case expects, a bare header logs only its
  // buffer length, 8, and once the length is known the parser logs the expected and held lengths,
  // 20 and 11.
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    std::vector<Published> published;
    std::vector<std::string> warnings;  // every Warn and Error line, in order
    std::vector<std::string> in_order;  // further lines that must appear in this order
    // This defaults to zero, so only the cases that leave bytes waiting set it.
    size_t buffered = 0;
  };
  // For these lengths a frame is 8 header bytes, the payload and 4 CRC bytes. 0xFF08 gives 65288 +
  // 12 = 65300, and 0x1234 gives 4660 + 12 = 4672. f2 at index 20 lies inside the 65300 claim and
  // wins; with bad1 there, the search passes over it and takes f2 at 40. Garbage alone is dropped
  // at once, leaving 0 buffered, while garbage behind a published frame waits, leaving 20. In the
  // half-magic case the whole buffer is logged as dropped, yet f1 is still published from the next
  // chunk.
  const Case cases[] = {
      {"frame in three chunks, the first exactly a header",
       {{"a", slice(f1, 0, 8)}, {"b", slice(f1, 8, 11)}, {"c", slice(f1, 11, 20)}},
       {{"c", j1}},
       {},
       {"TRACE Buffer length: 8", "TRACE Expected length: 20, buffer length: 11",
        accepted_lines(f1, rs485_payload(10, 115200), j1)[0]}},
      {"two frames in one chunk",
       {{"a", cat({f1, f2})}},
       {{"a", j1}, {"a", j2}},
       {},
       {"DEBUG Decoded message: " + j1, "TRACE parsing next message", "DEBUG Decoded message: " + j2}},
      {"names come from the chunk completing each frame",
       {{"a", cat({f1, slice(f2, 0, 10)})}, {"b", cat({slice(f2, 10, 20), slice(f3, 0, 3)})}, {"c", slice(f3, 3, 20)}},
       {{"a", j1}, {"b", j2}, {"c", j3}},
       {},
       {}},
      {"five stray bytes before a frame",
       {{"a", cat({stray5, f1})}},
       {{"a", j1}},
       {"WARN Found header at index: 5, unexpected_data: [1, 2, 3, 4, 5]"},
       {}},
      {"stray bytes, then the chunk ends inside the header",
       {{"a", cat({Bytes{0xEE, 0xEF}, slice(f1, 0, 7)})}, {"b", slice(f1, 7, 20)}},
       {{"b", j1}},
       {"WARN Found header at index: 2, unexpected_data: [238, 239]"},
       {"TRACE Buffer length: 7", "TRACE CRC verification passed, buffer: " + hex_list(f1)}},
      {"twenty bytes without a magic",
       {{"a", garbage20}},
       {},
       {"WARN Proto header is mismatch, drop the message, buffer: " + hex_list(garbage20),
        "WARN header_prefix: [81, 120, 82, 100]"},
       {},
       0},
      {"garbage ending in half a magic, the rest in the next chunk",
       {{"a", cat({garbage20, slice(f1, 0, 2)})}, {"b", slice(f1, 2, 20)}},
       {{"b", j1}},
       {"WARN Proto header is mismatch, drop the message, buffer: " + hex_list(cat({garbage20, slice(f1, 0, 2)})),
        "WARN header_prefix: [81, 120, 82, 100]"},
       {}},
      {"bad CRC, then a good frame in the same chunk",
       {{"a", cat({bad1, f2})}},
       {{"a", j2}},
       {fmt::format("ERROR CRC32 verification failed, expected: {:08X}, calculated: {:08X}", stored_crc(bad1),
                    stored_crc(f1)),
        "ERROR CRC verification failed"},
       {}},
      {"bad CRC with the next frame's magic split across chunks",
       {{"a", cat({bad1, slice(f2, 0, 3)})}, {"b", slice(f2, 3, 20)}},
       {{"b", j2}},
       {fmt::format("ERROR CRC32 verification failed, expected: {:08X}, calculated: {:08X}", stored_crc(bad1),
                    stored_crc(f1)),
        "ERROR CRC verification failed"},
       {}},
      {"module 3 to module 12 is not published; the next frame is",
       {{"a", cat({app_to_slave, f2})}},
       {{"a", j2}},
       {"ERROR Failed to parse message, error: InvalidModule(Nimbal, 3, 12)"},
       {}},
      {"an undeclared enumeration number is not published",
       {{"a", cat({undeclared, f1})}},
       {{"a", j1}},
       {R"(ERROR Failed to parse message, error: JsonError(Error("Invalid variant 5", line: 0, column: 0)))"},
       {"DEBUG Source module: 10, Destination module: 1, payload: [42, 2, 8, 5], payload_len=4"}},
      {"an empty chunk changes nothing",
       {{"a", slice(f1, 0, 12)}, {"b", {}}, {"c", slice(f1, 12, 20)}},
       {{"c", j1}},
       {"ERROR Data should not be empty"},
       {}},
      {"a frame left incomplete stays buffered",
       {{"a", cat({f1, slice(f2, 0, 15)})}},
       {{"a", j1}},
       {},
       {"TRACE parsing next message", "TRACE Expected length: 20, buffer length: 15"},
       15},
      {"bytes without a whole magic after a frame wait", {{"a", cat({f1, garbage20})}}, {{"a", j1}}, {}, {}, 20},
      {"a damaged length holds back no frame behind it",
       {{"a", cat({long1, f2, f3})}},
       {{"a", j2}, {"a", j3}},
       {resync_line(20, 65300)},
       {}},
      {"a magic in noise holds back no frame behind it",
       {{"a", cat({noise_magic, slice(f2, 0, 10)})}, {"b", slice(f2, 10, 20)}},
       {{"b", j2}},
       {resync_line(9, 4672)},
       {"TRACE Expected length: 4672, buffer length: 19"}},
      {"a frame with a wrong CRC inside the claimed length is passed over",
       {{"a", cat({long1, bad1})}, {"b", f2}},
       {{"b", j2}},
       {resync_line(40, 65300)},
       {"TRACE Expected length: 65300, buffer length: 40"}},
      {"a frame reaching past the claimed length does not count",
       {{"a", slice(short_stream, 0, 30)}, {"b", slice(short_stream, 30, 40)}},
       {{"b", j2}},
       {fmt::format("ERROR CRC32 verification failed, expected: 51785264, calculated: {:08X}",
                    sim::hand_frame_crc(slice(short_stream, 0, 20))),
        "ERROR CRC verification failed"},
       {}},
  };

  // The capture starts after construction, so the creation line is never among the expected lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgParser parser("nimbal-device", ProtoType::Nimbal);
    auto sub = parser.subscribe();
    LogCapture cap;
    for (const Push& p : c.pushes) parser.push(p.name, p.chunk);
    EXPECT_EQ(drain(sub), c.published);
    // Warn and Error lines must match exactly and in order. The in_order lines only need to appear
    // as a subsequence of all lines.
    EXPECT_EQ(parser_lines(cap, Level::Warn), c.warnings);
    EXPECT_TRUE(contains_in_order(parser_lines(cap), c.in_order))
        << fmt::format("{}", fmt::join(parser_lines(cap), "\n"));
    EXPECT_EQ(parser.buffered(), c.buffered);
  }

  // A payload with the wrong wire type: the decoder's own line, then the parser's.
  MsgParser parser("nimbal-device", ProtoType::Nimbal);
  auto sub = parser.subscribe();
  LogCapture cap;
  // The undecodable frame comes first in the same chunk, so f1 being published shows that a
  // decoding failure does not stall what follows it.
  parser.push("a", cat({wire_type, f1}));
  EXPECT_EQ(drain(sub), (std::vector<Published>{{"a", j1}}));
  auto errors = parser_lines(cap, Level::Warn);
  ASSERT_EQ(errors.size(), 1u);
  // This checks only the prefix: rfind at position 0 returns 0 exactly when the line starts with
  // it.
  EXPECT_EQ(errors[0].rfind("ERROR Failed to parse message, error: DecodingError(", 0), 0u) << errors[0];
  // The decoder logs under its own target, so its line is looked up in the whole capture rather
  // than in parser_lines.
  EXPECT_TRUE(cap.contains(Level::Error,
                           "Decoding error for type qz_nimbal_sdk::generated::nimbal_proto::UMtrToMain: [80, 1]"));
}

TEST(MsgParser, OverflowDropsEverything) {
  const Bytes f1 = rs485_frame(10, 115200);
  MsgParser parser("first", ProtoType::Nimbal);
  auto sub = parser.subscribe();
  // A frame followed by bytes without a magic: the frame is published and
  // the 81000 bytes after it wait.
  Bytes big = f1;
  // Filler of 0x07 never forms a magic, so after f1 is published the 81000 filler bytes stay
  // buffered.
  big.resize(f1.size() + 81000, 0x07);
  parser.push("second", big);
  ASSERT_EQ(parser.buffered(), 81000u);

  LogCapture cap;
  // 81000 + 1000 = 82000 exceeds the 81920 limit. Both the held bytes and the new chunk are
  // discarded, and only the error line is logged.
  parser.push("fourth", Bytes(1000, 0x07));
  EXPECT_EQ(parser_lines(cap),
            (std::vector<std::string>{
                "ERROR Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: 81000, data len: 1000"}));
  EXPECT_EQ(parser.buffered(), 0u);
  // The rejected push leaves name() at the last accepted chunk's name.
  EXPECT_EQ(parser.name(), "second");
  EXPECT_EQ(drain(sub), (std::vector<Published>{{"second", rs485_json(10, 115200)}}));

  // Filling the buffer exactly is accepted; one byte more is not.
  MsgParser full("x", ProtoType::Nimbal);
  auto full_sub = full.subscribe();
  // f1 plus fill is exactly kBufferMaxSize bytes, which is accepted.
  const Bytes fill(MsgParser::kBufferMaxSize - f1.size(), 0x07);
  full.push("a", cat({f1, fill}));
  EXPECT_EQ(full.buffered(), fill.size());
  // The held fill plus f1.size() + 1 is one byte over the limit, so everything is dropped.
  full.push("b", Bytes(f1.size() + 1, 0x07));
  EXPECT_EQ(full.buffered(), 0u);
  full.push("c", cat({f1, fill}));
  // The held max - 20 bytes plus 20 reaches the limit exactly, so the push is accepted: f1 is
  // found behind the filler and published, and nothing remains buffered.
  full.push("d", f1);
  EXPECT_EQ(full.buffered(), 0u);
  const std::string j = rs485_json(10, 115200);
  EXPECT_EQ(drain(full_sub), (std::vector<Published>{{"a", j}, {"c", j}, {"d", j}}));
}

// One damaged length, then a hundred frames arriving seven bytes at a time:
// each frame is published by the push that brings its last byte.
TEST(MsgParser, DamagedLengthHoldsBackNothing) {
  // The damaged first frame claims 65300 bytes, more than the whole stream holds. The claim is
  // never met, so each frame behind it can only be published through the resync.
  Bytes stream = with_length_high(rs485_frame(1, 2), 0xFF);
  std::vector<size_t> ends;
  for (uint32_t i = 0; i < 100; ++i) {
    Bytes f = rs485_frame(i + 1, 9600);
    stream.insert(stream.end(), f.begin(), f.end());
    // ends holds each good frame's end offset in the stream, in ascending order.
    ends.push_back(stream.size());
  }
  MsgParser parser("p", ProtoType::Nimbal);
  auto sub = parser.subscribe();
  std::vector<Published> got;
  for (size_t at = 0; at < stream.size(); at += 7) {
    size_t to = std::min(at + 7, stream.size());
    parser.push("p", slice(stream, at, to));
    auto more = drain(sub);
    got.insert(got.end(), more.begin(), more.end());
    // upper_bound counts the ends that are <= to, which are the frames whose last byte has
    // arrived. For example, if ends began 40, 60, a push ending at 35 expects 0 frames and one
    // ending at 42 expects 1.
    size_t complete = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), to) - ends.begin());
    ASSERT_EQ(got.size(), complete) << "after " << to << " bytes";
  }
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(got[i].json, rs485_json(i + 1, 9600));
  EXPECT_EQ(parser.buffered(), 0u);
}

// A whole valid frame inside another frame's claimed length wins over it,
// whether the outer frame is still arriving or already complete.
TEST(MsgParser, FrameInsideAnotherWinsWhateverTheChunks) {
  const Bytes inner = rs485_frame(10, 115200);
  np::UAppToMtr carrier;
  // The inner frame's bytes travel as firmware data, so the outer frame's payload holds a complete
  // frame with a valid CRC.
  carrier.mutable_ota_operation_request()->mutable_firmware_data()->set_data(std::string(inner.begin(), inner.end()));
  const Bytes outer = sim::build_hand_frame(3, 2, serialize(carrier));
  const Bytes after = rs485_frame(11, 9600);
  const Bytes stream = cat({outer, after});
  const std::vector<Published> want = {{"p", rs485_json(10, 115200)}, {"p", rs485_json(11, 9600)}};

  // A step of stream.size() pushes everything at once; steps of 1, 5 and 16 split the outer frame
  // at different points.
  for (size_t step : {stream.size(), size_t{1}, size_t{5}, size_t{16}}) {
    SCOPED_TRACE(step);
    MsgParser parser("p", ProtoType::Nimbal);
    auto sub = parser.subscribe();
    for (size_t at = 0; at < stream.size(); at += step)
      parser.push("p", slice(stream, at, std::min(at + step, stream.size())));
    // The outer frame itself is never published; only the inner frame and the one after it are.
    EXPECT_EQ(drain(sub), want);
    EXPECT_EQ(parser.buffered(), 0u);
  }
}

TEST(MsgParser, LargestFrameWaitsForItsLastByte) {
  // A 65535-byte payload: a log line whose message fills it.
  np::UMtrToApp m;
  // The 65535 - 8 characters plus the envelope's encoding fill the payload to 65535, the largest
  // value the two length bytes can hold, as the ASSERT confirms.
  m.mutable_sys_log()->set_message(std::string(65535 - 8, 'm'));
  Bytes payload = serialize(m);
  ASSERT_EQ(payload.size(), 65535u);
  Bytes frame = sim::build_hand_frame(2, 3, payload);
  // The frame is 13 bytes longer than this payload, which gives the expected length of 65548
  // logged below.
  ASSERT_EQ(frame.size(), 65535u + 13u);

  MsgParser parser("p", ProtoType::Nimbal);
  auto sub = parser.subscribe();
  LogCapture cap;
  parser.push("a", slice(frame, 0, 9));
  // This push brings all but the last byte, so the parser must keep waiting and must not check a
  // CRC it has not yet received.
  parser.push("b", slice(frame, 9, frame.size() - 1));
  EXPECT_TRUE(contains_in_order(parser_lines(cap), {"TRACE Expected length: 65548, buffer length: 9",
                                                    "TRACE Expected length: 65548, buffer length: 65547"}));
  EXPECT_TRUE(drain(sub).empty());
  EXPECT_FALSE(cap.contains(Level::Trace, "CRC verification passed, buffer: " + hex_list(frame)));
  parser.push("c", slice(frame, frame.size() - 1, frame.size()));
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "c");
  EXPECT_EQ(parser.buffered(), 0u);
}

TEST(MsgParser, OtherKinds) {
  // CRC-16/MODBUS written out bitwise.
  auto crc16 = [](const Bytes& b) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : b) {
      crc ^= byte;
      for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
  };
  // Header version 1: "ZTQM", 1, kind, little-endian length, payload, CRC-16 low byte first.
  Bytes v1 = {'Z', 'T', 'Q', 'M', 1, 1, 2, 0, 0xAA, 0xBB};
  uint16_t c = crc16(v1);
  v1.push_back(static_cast<uint8_t>(c));
  v1.push_back(static_cast<uint8_t>(c >> 8));
  {
    MsgParser parser("p", ProtoType::Kind1);
    auto sub = parser.subscribe();
    LogCapture cap;
    // The CRC passes, so the failure is at decoding: this header version is rejected for Kind1.
    parser.push("a", v1);
    EXPECT_EQ(parser_lines(cap),
              (std::vector<std::string>{"TRACE CRC verification passed, buffer: " + hex_list(v1),
                                        "ERROR Failed to parse message, error: UnsupportedHeaderVersion(Kind1, 1)"}));
    Bytes bad = v1;
    // Flipping a payload bit makes the CRC computed over the first 10 bytes differ from the stored
    // c. expected_length 12 is 8 header bytes, 2 payload bytes and 2 CRC bytes.
    bad[9] ^= 1;
    cap.clear();
    parser.push("b", bad);
    EXPECT_EQ(parser_lines(cap, Level::Warn),
              (std::vector<std::string>{fmt::format("ERROR CRC16 verification failed, expected: {:04X}, calculated: "
                                                    "{:04X}, expected_length: 12, buffer: {}",
                                                    c, crc16(slice(bad, 0, 10)), hex_list(bad)),
                                        "ERROR CRC verification failed"}));
    EXPECT_TRUE(drain(sub).empty());
    EXPECT_EQ(parser.buffered(), 0u);
  }
  // Header version 2 with a seven-byte prefix and a twelve-byte header.
  Bytes v2 = {'Z', 'T', 'Q', 'M', 2, 2, 1, 3, 0, 0, 0, 0, 0x01, 0x02, 0x03};
  c = crc16(v2);
  v2.push_back(static_cast<uint8_t>(c));
  v2.push_back(static_cast<uint8_t>(c >> 8));
  {
    MsgParser parser("p", ProtoType::Kind2);
    LogCapture cap;
    // The cut falls one byte past the twelve-byte header, so the payload and CRC must be gathered
    // across two pushes.
    parser.push("a", slice(v2, 0, 13));
    parser.push("a", slice(v2, 13, v2.size()));
    EXPECT_EQ(parser_lines(cap, Level::Warn),
              (std::vector<std::string>{"ERROR Failed to parse message, error: UnsupportedHeaderVersion(Kind2, 2)"}));
  }
  // Kind 0 reads like a frame of kind 10 with its own magic, but never decodes.
  Bytes k0 = {'Z', 'T', 'Q', 'M', 0, 0, 0, 4, 0x0A, 0x02, 0x08, 0x01};
  // This is the hand codec's CRC-32 over the 12 header and payload bytes, appended high byte
  // first, the order in which stored_crc reads it.
  uint32_t crc = sim::hand_frame_crc(k0);
  for (int shift = 24; shift >= 0; shift -= 8) k0.push_back(static_cast<uint8_t>(crc >> shift));
  {
    MsgParser parser("p", ProtoType::Kind0);
    LogCapture cap;
    parser.push("a", k0);
    EXPECT_EQ(parser_lines(cap, Level::Warn),
              (std::vector<std::string>{"ERROR Failed to parse message, error: UnknownProtoType(Kind0)"}));
    // The frame was taken whole before decoding failed, so nothing stays buffered.
    EXPECT_EQ(parser.buffered(), 0u);
  }
  // A Nimbal frame means nothing to a parser of another kind.
  {
    MsgParser parser("p", ProtoType::Kind1);
    LogCapture cap;
    parser.push("a", rs485_frame(1, 2));
    // Only the first line is checked, and only by its prefix.
    EXPECT_EQ(parser_lines(cap, Level::Warn)[0].rfind("WARN Proto header is mismatch", 0), 0u);
  }
}

TEST(MsgParser, LaggingSubscriberIsToldWhatItMissed) {
  // The third argument limits the backlog to 4 items, as the missed count below shows.
  MsgParser parser("p", ProtoType::Nimbal, 4);
  auto slow = parser.subscribe();
  auto fast = parser.subscribe();
  std::vector<Published> fast_got;
  // fast drains after every push, so it never falls behind.
  for (uint32_t i = 0; i < 7; ++i) {
    parser.push(fmt::format("n{}", i), rs485_frame(i, 9600));
    auto more = drain(fast);
    fast_got.insert(fast_got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(fast_got.size(), 7u);

  // slow read nothing while 7 items were published into room for 4. Its first recv therefore
  // reports Lagged with missed = 7 - 4 = 3 instead of an item.
  auto r = slow.recv(std::chrono::steady_clock::now());
  ASSERT_EQ(r.status, Status::Lagged);
  EXPECT_EQ(r.missed, 3u);
  // Then the oldest four still held, in order.
  EXPECT_EQ(drain(slow), (std::vector<Published>{{"n3", rs485_json(3, 9600)},
                                                 {"n4", rs485_json(4, 9600)},
                                                 {"n5", rs485_json(5, 9600)},
                                                 {"n6", rs485_json(6, 9600)}}));

  // A late subscriber starts at the next message.
  auto late = parser.subscribe();
  EXPECT_EQ(late.recv(std::chrono::steady_clock::now()).status, Status::TimedOut);
  parser.push("n7", rs485_frame(7, 9600));
  EXPECT_EQ(drain(late), (std::vector<Published>{{"n7", rs485_json(7, 9600)}}));
}

TEST(MsgParser, SubscribersOnOtherThreadsSeeEveryMessageThenTheEnd) {
  constexpr uint32_t kMessages = 200;
  // The parser is held by pointer so that reset() can destroy it while the readers are still
  // blocked in recv.
  auto parser = std::make_unique<MsgParser>("p", ProtoType::Nimbal);
  std::vector<std::thread> readers;
  std::vector<std::vector<uint32_t>> seen(3);
  std::vector<char> closed(3, 0);  // not vector<bool>: each thread writes its own element
  for (size_t k = 0; k < seen.size(); ++k) {
    // Each thread owns a subscription made before any push, and it waits with no deadline.
    readers.emplace_back([&, k, sub = parser->subscribe()]() mutable {
      for (;;) {
        auto r = sub.recv();
        if (r.status == Status::Closed) {
          closed[k] = 1;
          return;
        }
        ASSERT_EQ(r.status, Status::Item);
        auto* m = r.item->message.nimbal.get_if<np::UMtrToMain>();
        ASSERT_NE(m, nullptr);
        seen[k].push_back(m->rs485_cfg_resp().id());
      }
    });
  }
  for (uint32_t i = 0; i < kMessages; ++i) parser->push("p", rs485_frame(i, 9600));
  // Waiting receivers are woken by the parser's end.
  parser.reset();
  for (auto& t : readers) t.join();
  for (size_t k = 0; k < seen.size(); ++k) {
    EXPECT_TRUE(closed[k]);
    ASSERT_EQ(seen[k].size(), kMessages);
    // Each reader must have seen all 200 ids, in push order, before Closed.
    for (uint32_t i = 0; i < kMessages; ++i) ASSERT_EQ(seen[k][i], i);
  }
}

TEST(MsgParser, SubscriberWaitsUntilItsDeadline) {
  MsgParser parser("p", ProtoType::Nimbal);
  auto sub = parser.subscribe();
  auto start = std::chrono::steady_clock::now();
  // With nothing pushed, recv blocks until the deadline, which is at least 30 ms away.
  auto r = sub.recv(start + std::chrono::milliseconds(30));
  EXPECT_EQ(r.status, Status::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  std::thread pusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The push lands 20 ms into the 10-second wait, so recv returns the item well before its
    // deadline.
    parser.push("late", rs485_frame(1, 2));
  });
  r = sub.recv(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  pusher.join();
  ASSERT_EQ(r.status, Status::Item);
  EXPECT_EQ(r.item->name, "late");
}

// Random envelopes, framed and cut into random chunks; a clean stream, one
// with stray bytes between frames, and one also holding frames with a wrong
// CRC or a length damaged upwards: every good frame is published, in order,
// equal to what was sent.
TEST(MsgParser, RandomChunkingPublishesEveryFrame) {
  // A fixed seed makes each round's messages, stray bytes and chunk cuts the same on every run.
  std::mt19937_64 rng(20240612);
  nimbal::testing::RandomFillOptions fill;
  // Only declared enumeration values are used, because an undeclared number fails conversion, as
  // the scenarios show, and that frame would not be published.
  fill.declared_enums_only = true;
  fill.max_depth = 3;

  for (int round = 0; round < 60; ++round) {
    // Rounds where round % 3 == 0 are clean, 1 adds stray bytes, and 2 adds stray bytes and
    // damaged frames.
    const bool strays = round % 3 != 0;
    const bool bad_frames = round % 3 == 2;
    std::vector<std::pair<const pb::Descriptor*, Bytes>> sent;
    Bytes stream;
    for (int i = 0; i < 30; ++i) {
      std::unique_ptr<pb::Message> m;
      uint8_t source, destination;
      // Each envelope type is framed with a source and destination pair under which it is
      // published.
      switch (rng() % 3) {
        case 0:
          m = std::make_unique<np::UMtrToMain>();
          source = 10 + rng() % 20;
          destination = 1;
          break;
        case 1:
          m = std::make_unique<np::UMtrToApp>();
          source = 2;
          destination = 3;
          break;
        default:
          m = std::make_unique<np::UMainToMtr>();
          source = 1;
          destination = 2;
          break;
      }
      nimbal::testing::fill_random(*m, rng, fill);
      Bytes payload = serialize(*m);
      // A message that is skipped here is neither framed nor recorded in sent.
      if (payload.size() > 8000) continue;
      if (strays) {
        // Stray bytes never hold a 'Q', so they cannot begin a magic.
        size_t n = rng() % 12;
        for (size_t k = 0; k < n; ++k) stream.push_back(static_cast<uint8_t>('Q' + 1 + rng() % 100));
      }
      Bytes f = sim::build_hand_frame(source, destination, payload);
      if (bad_frames && rng() % 4 == 0) {
        // A high length byte of at least 0x80 claims 32768 or more payload bytes, more than any
        // payload here, which stays under 8000. The damaged length therefore always reaches past
        // the good copy that follows.
        Bytes bad = rng() % 2 ? with_bad_crc(f) : with_length_high(f, static_cast<uint8_t>(0x80 | rng()));
        stream.insert(stream.end(), bad.begin(), bad.end());
      }
      // The good frame always follows its damaged copy, and only the good frame is recorded in
      // sent.
      stream.insert(stream.end(), f.begin(), f.end());
      sent.emplace_back(m->GetDescriptor(), std::move(payload));
    }

    MsgParser parser("p", ProtoType::Nimbal);
    auto sub = parser.subscribe();
    size_t at = 0;
    while (at < stream.size()) {
      // Chunks are mostly 1 to 24 bytes, and one time in four up to 2000, so cuts fall inside
      // headers and some chunks span several frames.
      size_t n = 1 + rng() % (rng() % 4 == 0 ? 2000 : 24);
      n = std::min(n, stream.size() - at);
      parser.push("p", slice(stream, at, at + n));
      at += n;
    }
    size_t got = 0;
    for (;;) {
      auto r = sub.recv(std::chrono::steady_clock::now());
      if (r.status != Status::Item) break;
      ASSERT_LT(got, sent.size());
      // libprotobuf writes fields in number order, so equal messages give equal bytes.
      const pb::Message& received = r.item->message.nimbal.message();
      ASSERT_EQ(received.GetDescriptor(), sent[got].first) << "round " << round << " frame " << got;
      ASSERT_EQ(hex(serialize(received)), hex(sent[got].second)) << "round " << round << " frame " << got;
      ++got;
    }
    // got counts the published items, and it must equal the number of good frames, which are
    // checked one by one and in order above.
    EXPECT_EQ(got, sent.size()) << "round " << round;
    EXPECT_EQ(parser.buffered(), 0u);
  }
}
