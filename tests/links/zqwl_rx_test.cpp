// Cutting the adapter's byte stream: heartbeats, configuration replies,
// CAN frames, partial packets and garbage; the bounded frame buffer.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "links/zqwl/zqwl_rx.h"

using namespace nimbal;

namespace {

// Parses whitespace-separated hex tokens into bytes, so hex("5A 00 A5") gives {0x5A, 0x00, 0xA5}.
// A token std::stoul cannot read throws, and the cast cuts a value above 0xFF to its low byte.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

// Joins the parts in the order given, which lays packets back to back as one stream.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// Packets written out by hand, independent of the encoder.
std::vector<uint8_t> config(uint8_t code, char rw, uint8_t data_fill = 0) {
  // A configuration reply is 22 bytes: 'I', ';', the function code, 'R' or 'W', 16 bytes of
  // data_fill, then the footer 'E', '.' at indices 20 and 21.
  auto out = cat({{'I', ';', code, static_cast<uint8_t>(rw)}, filled(16, data_fill), {'E', '.'}});
  return out;
}
// A heartbeat is 17 bytes (0x5A 0xFF plus 15 filler) and the quad-channel one is 32 bytes (0x5A
// 0xFE plus 30). Both begin with 0x5A, the same byte as a CAN frame header.
std::vector<uint8_t> heartbeat() { return cat({{0x5A, 0xFF}, filled(15, 0x11)}); }
std::vector<uint8_t> quad_heartbeat() { return cat({{0x5A, 0xFE}, filled(30, 0x22)}); }
// Copies the first n bytes. n must not exceed v.size(), or the iterator runs past the end.
std::vector<uint8_t> prefix(const std::vector<uint8_t>& v, size_t n) { return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)}; }
// Declared ahead because config_with_bad_footer_then_frame below builds a frame before the
// definition.
std::vector<uint8_t> frame(uint32_t id, std::vector<uint8_t> data);
std::vector<uint8_t> config_with_bad_footer_then_frame() {
  auto c = config(0x42, 'W');
  // Index 21 is the final '.', so the footer check fails. The config data is all zero, so no 0x5A
  // comes before the appended frame, and the test expects frame 0x7 to be the only thing decoded.
  c[21] = '!';
  return cat({c, frame(0x7, {1})});
}
std::vector<uint8_t> frame(uint32_t id, std::vector<uint8_t> data) {
  // A CAN packet is 0x5A, the DLC (data size cut to a byte), a zero byte, the identifier in four
  // big-endian bytes, the data, then 0xA5. Its length is therefore 8 plus the data size:
  // frame(0x123, {}) gives 5A 00 00 00 00 01 23 A5.
  auto out = std::vector<uint8_t>{0x5A, static_cast<uint8_t>(data.size()), 0, static_cast<uint8_t>(id >> 24),
                                  static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                                  static_cast<uint8_t>(id)};
  // gcc 12 at -O3 misreads the grow path of vector::insert as out of bounds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  out.insert(out.end(), data.begin(), data.end());
#pragma GCC diagnostic pop
  out.push_back(0xA5);
  return out;
}

// What one or more calls to process_rx_buffer left behind, as collected by drain.
struct Got {
  // Bytes not yet consumed, which the parser keeps for its next call.
  std::vector<uint8_t> rest;
  std::vector<ConfigFrame> configs;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> frames;  // oldest first
};

// Copies the leftover bytes and the queued configs, then empties fb by taking frames with no
// identifier filter until take returns nothing. The buffer is empty afterwards, so drain reports
// each frame only once.
Got drain(std::vector<uint8_t>& rx, ZqwlConfigQueue& q, ZqwlFrameBuffer& fb) {
  Got g;
  g.rest = rx;
  g.configs.assign(q.begin(), q.end());
  while (auto f = fb.take(std::nullopt)) g.frames.emplace_back(f->can_id, f->data);
  return g;
}

// Feeds the whole input in a single call to a fresh queue and buffer; the split test compares
// against this result.
Got run(const std::vector<uint8_t>& input) {
  std::vector<uint8_t> rx = input;
  ZqwlConfigQueue q;
  ZqwlFrameBuffer fb;
  process_rx_buffer(rx, q, fb);
  return drain(rx, q, fb);
}

struct Case {
  const char* name;
  std::vector<uint8_t> input;
  size_t rest;          // bytes left in the buffer
  size_t configs;       // configuration replies queued
  std::vector<uint32_t> frame_ids;  // frames decoded, in order
  Level level;          // a line that must be logged...
  std::string line;     // ...with this exact text ("" for none)
};

// Each row runs the parser once and checks the leftover count, the configs queued, the frame
// identifiers in order and, when line is non-empty, one logged line. Take "false header costs one
// byte": the first 0x5A claims DLC 2, so a 10-byte frame whose footer at index 9 is 0x00. One byte
// goes, six more are skipped up to the 0x5A at index 7, and 5A 03 ... CC A5 decodes as identifier
// 0x2 with three data bytes.
TEST(ZqwlRxBuffer, Cases) {
  const Case cases[] = {
      {"minimal frame", hex("5A 00 00 00 00 01 23 A5"), 0, 0, {0x123}, Level::Debug,
       "✅ Received CAN frame - ID: 0x123, DLC: 0, Data: []"},
      {"lone header byte kept", hex("5A"), 1, 0, {}, Level::Trace, "Buffer too short for header check"},
      {"lone I cleared", hex("49"), 0, 0, {}, Level::Warn,
       "No frame header (0x5A) found in buffer, clearing 1 bytes: [49]"},
      {"garbage without header cleared, first 32 bytes listed", filled(40, 0x01), 0, 0, {}, Level::Warn,
       "No frame header (0x5A) found in buffer, clearing 40 bytes: [01, 01, 01, 01, 01, 01, 01, 01, 01, 01, 01, "
       "01, 01, 01, 01, 01, 01, 01, 01, 01, 01, 01, 01, 01, 01, 01, 01, 01, 01, 01, 01, 01]"},
      {"partial config kept", prefix(config(0x42, 'W'), 21), 21,
       0, {}, Level::Trace, "Incomplete config frame, need 22 bytes, have 21"},
      {"config 0x40", config(0x40, 'W'), 0, 1, {}, Level::Info,
       "✅ Received config frame - func_code: 0x40, is_write: true"},
      {"config 0x44", config(0x44, 'W'), 0, 1, {}, Level::Info,
       "✅ Received config frame - func_code: 0x44, is_write: true"},
      {"config read", config(0x42, 'R'), 0, 1, {}, Level::Info,
       "✅ Received config frame - func_code: 0x42, is_write: false"},
      {"config 0x45 dropped", config(0x45, 'W'), 0, 0, {}, Level::Warn,
       "Failed to decode config frame: InvalidFuncCode(69)"},
      {"config 0x3F dropped", config(0x3F, 'W'), 0, 0, {}, Level::Warn,
       "Failed to decode config frame: InvalidFuncCode(63)"},
      {"config bytes logged", config(0x42, 'W'), 0, 1, {}, Level::Debug,
       "Parsing config frame (22 bytes): [49, 3B, 42, 57, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, "
       "00, 00, 45, 2E]"},
      {"config with bad footer costs a byte, rest searched", config_with_bad_footer_then_frame(), 0, 0, {0x7}, Level::Warn, "Invalid config frame footer, skipping first byte"},
      {"heartbeat skipped", heartbeat(), 0, 0, {}, Level::Trace, ""},
      {"heartbeat 16 bytes kept", prefix(heartbeat(), 16), 16, 0, {},
       Level::Trace, "Incomplete heartbeat packet"},
      {"quad heartbeat skipped", quad_heartbeat(), 0, 0, {}, Level::Debug, "Skipping heartbeat packet (quad channel)"},
      {"quad heartbeat 31 bytes kept", prefix(quad_heartbeat(), 31), 31,
       0, {}, Level::Trace, "Incomplete heartbeat packet (quad)"},
      {"selector bit needs 16 bytes", hex("5A 88 00 00 00 02 00 01 02 03 04 05 06 07 08"), 15, 0, {}, Level::Trace,
       "Incomplete CAN frame, need 16 bytes, have 15"},
      {"selector bit frame", hex("5A 88 00 00 00 02 00 01 02 03 04 05 06 07 08 A5"), 0, 0, {0x200}, Level::Trace,
       "CAN frame: byte1=0x88, dlc=8, frame_len=16"},
      {"garbage before frame", cat({hex("00 11"), frame(0x55, {9})}), 0, 0, {0x55}, Level::Debug,
       "Skipping 2 bytes before frame header: [00, 11]"},
      {"false header costs one byte", hex("5A 02 00 00 00 01 00 5A 03 00 00 00 00 02 AA BB CC A5"), 0, 0, {0x2},
       Level::Warn, "Invalid frame footer at position 9: 0x00, expected 0xA5"},
      {"false header then skip to next", hex("5A 02 00 00 00 01 00 5A 03 00 00 00 00 02 AA BB CC A5"), 0, 0, {0x2},
       Level::Debug, "Skipping 6 bytes before frame header: [02, 00, 00, 00, 01, 00]"},
      {"config not at front is skipped", cat({hex("00"), config(0x42, 'W'), frame(0x9, {})}), 0, 0, {0x9},
       Level::Debug, ""},
      {"heartbeats between frames", cat({heartbeat(), frame(0x1, {1}), quad_heartbeat(), frame(0x2, {2}), heartbeat()}),
       0, 0, {0x1, 0x2}, Level::Trace, ""},
      {"frame then partial frame", cat({frame(0x1, {1, 2}), hex("5A 04 00 00 00 02 01")}), 7, 0, {0x1}, Level::Trace,
       "Incomplete CAN frame, need 12 bytes, have 7"},
      {"parsed frame bytes logged", frame(0x1ABCDEF, {0xDE, 0xAD}), 0, 0, {0x1ABCDEF}, Level::Trace,
       "Parsing CAN frame (10 bytes): [5A, 02, 00, 01, AB, CD, EF, DE, AD, A5]"},
      {"config followed by frame", cat({config(0x44, 'W'), frame(0x3, {})}), 0, 1, {0x3}, Level::Trace, ""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to every failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    // A fresh capture per row, so a row's expected line cannot be matched by an earlier row's
    // output.
    LogCapture cap;
    Got g = run(c.input);
    EXPECT_EQ(g.rest.size(), c.rest);
    EXPECT_EQ(g.configs.size(), c.configs);
    std::vector<uint32_t> ids;
    for (auto& f : g.frames) ids.push_back(f.first);
    EXPECT_EQ(ids, c.frame_ids);
    // An empty line means the row checks counts alone.
    if (!c.line.empty()) {
      EXPECT_TRUE(cap.contains(c.level, c.line)) << ::testing::PrintToString(cap.messages());
    }
    // Every record logged while parsing must carry the ZQWL target, whatever the row.
    for (const auto& r : cap.records()) EXPECT_EQ(r.target, targets::kZqwl);
    // Bytes left over are always the tail of the input.
    EXPECT_TRUE(std::equal(g.rest.begin(), g.rest.end(), c.input.end() - static_cast<std::ptrdiff_t>(g.rest.size())));
  }
}

// With no bytes, the parser must consume nothing and log nothing at all.
TEST(ZqwlRxBuffer, EmptyBufferLogsNothing) {
  LogCapture cap;
  Got g = run({});
  EXPECT_TRUE(g.rest.empty());
  EXPECT_TRUE(cap.records().empty());
}

// A configuration reply that arrives one byte short is held intact, and it completes on the next
// call once the 22nd byte is appended.
TEST(ZqwlRxBuffer, ConfigFieldsAndTwentySecondByte) {
  std::vector<uint8_t> rx;
  ZqwlConfigQueue q;
  ZqwlFrameBuffer fb;
  auto packet = config(0x42, 'R', 0x5A);  // data full of header bytes must not confuse the cut
  // Overwrites all 16 data bytes with distinct values, index 4 getting 0x54, so data[i] equals
  // 0x54 + i at the check below.
  for (size_t i = 4; i < 20; ++i) packet[i] = static_cast<uint8_t>(0x50 + i);
  // Only the first 21 bytes: everything but the final '.'.
  rx.assign(packet.begin(), packet.begin() + 21);
  process_rx_buffer(rx, q, fb);
  // Still one byte short of 22, so nothing is consumed or queued.
  EXPECT_EQ(rx.size(), 21u);
  EXPECT_TRUE(q.empty());
  rx.push_back(packet[21]);
  process_rx_buffer(rx, q, fb);
  EXPECT_TRUE(rx.empty());
  ASSERT_EQ(q.size(), 1u);
  EXPECT_FALSE(q[0].is_write);
  EXPECT_EQ(q[0].func_code, 0x42);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(q[0].data[i], 0x54 + i);
  // A configuration reply never yields a CAN frame.
  EXPECT_TRUE(fb.empty());
}

// The 17-byte heartbeat arrives as 16 bytes and then one more.
TEST(ZqwlRxBuffer, HeartbeatOf17BytesBoundary) {
  std::vector<uint8_t> rx = cat({heartbeat(), hex("5A")});
  ZqwlConfigQueue q;
  ZqwlFrameBuffer fb;
  // Drops the heartbeat's last byte and the extra 0x5A, leaving 16 bytes, one short of a
  // heartbeat.
  rx.resize(16);
  process_rx_buffer(rx, q, fb);
  EXPECT_EQ(rx.size(), 16u);
  // The 17th byte completes the packet, and the whole heartbeat is removed, leaving nothing.
  rx.push_back(0x00);
  process_rx_buffer(rx, q, fb);
  EXPECT_TRUE(rx.empty());
}

// Frames are grouped by identifier. take(id) returns the oldest frame of that identifier or
// nothing, and take(std::nullopt) returns the oldest remaining frame of any identifier. After {2},
// {4} and {1} are taken, only {3} is left.
TEST(ZqwlRxBuffer, FramesLandInTheirIdentifiersListsInArrivalOrder) {
  std::vector<uint8_t> rx = cat({frame(0x101, {1}), frame(0x102, {2}), frame(0x101, {3}), frame(0x102, {4})});
  ZqwlConfigQueue q;
  ZqwlFrameBuffer fb;
  process_rx_buffer(rx, q, fb);
  EXPECT_EQ(fb.count(0x101), 2u);
  EXPECT_EQ(fb.count(0x102), 2u);
  EXPECT_EQ(fb.take(0x102)->data, std::vector<uint8_t>{2});
  EXPECT_EQ(fb.take(0x102)->data, std::vector<uint8_t>{4});
  EXPECT_FALSE(fb.take(0x102));
  EXPECT_EQ(fb.take(0x101)->data, std::vector<uint8_t>{1});
  EXPECT_EQ(fb.take(std::nullopt)->data, std::vector<uint8_t>{3});
  EXPECT_TRUE(fb.empty());
}

// Whatever the chunking of the stream, the frames are those of a single read.
// (A configuration reply split right after its "I" is lost by design: a lone
// byte without a frame header is cleared.)
TEST(ZqwlRxBuffer, AnySplitGivesTheSameResult) {
  // Breaking the 'E' at index 20 makes this reply fail its footer check, so it costs a byte and
  // the search goes on.
  auto bad_cfg = config(0x42, 'W');
  bad_cfg[20] = 'X';
  // Read whole, this gives four frames (0x101, 0x7FF, 0x102, 0x1FFFFFFF) and two configs (0x42
  // write and 0x44 read, with 0x45 and the broken one dropped), and leaves the incomplete 5A 00 00
  // at the end. The false header and the data full of 0x5A and 0xA5 check that bytes inside a
  // frame are not taken for a new one.
  const auto stream = cat({hex("00 11"), frame(0x101, {1, 2, 3}), heartbeat(), config(0x42, 'W'), bad_cfg,
                           hex("5A 02 00 00 00 01 00"), frame(0x7FF, std::vector<uint8_t>(64, 0x5A)), quad_heartbeat(),
                           config(0x45, 'W'), frame(0x102, {}), heartbeat(), config(0x44, 'R'),
                           frame(0x1FFFFFFF, {0xA5, 0x5A, 0xA5}), hex("5A 00 00")});
  const Got whole = run(stream);
  ASSERT_EQ(whole.frames.size(), 4u);
  EXPECT_EQ(whole.configs.size(), 2u);
  EXPECT_EQ(whole.rest, hex("5A 00 00"));

  // A fixed seed makes every round's chunking the same from run to run, so a failing round number
  // can be reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> rx;
    ZqwlConfigQueue q;
    ZqwlFrameBuffer fb;
    size_t pos = 0;
    while (pos < stream.size()) {
      // The first 100 rounds cut chunks of 1 to 3 bytes and the rest 1 to 40, never past the end
      // of the stream.
      size_t n = std::min<size_t>(stream.size() - pos, 1 + rng() % (round < 100 ? 3 : 40));
      rx.insert(rx.end(), stream.begin() + static_cast<std::ptrdiff_t>(pos),
                stream.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
      // The parser runs after each chunk on the growing buffer, carrying unconsumed bytes into the
      // next call.
      process_rx_buffer(rx, q, fb);
    }
    Got g = drain(rx, q, fb);
    ASSERT_EQ(g.frames, whole.frames) << round;
    ASSERT_EQ(g.rest, whole.rest) << round;
    // Configs may only be fewer than in the single read, because a reply split just after its 'I'
    // is lost.
    ASSERT_LE(g.configs.size(), whole.configs.size()) << round;
  }
}

// With at most 3 frames per identifier, the fourth and fifth pushes to 0x10 each drop its oldest
// frame, leaving {2}, {3} and {4}. The frame of 0x11 is untouched, so the total is 4.
TEST(ZqwlFrameBuffer, PerIdentifierBoundDropsOldest) {
  LogCapture cap;
  ZqwlFrameBuffer fb(3, 100);
  for (uint8_t i = 0; i < 5; ++i) fb.push(ZqwlFrame{.data = {i}, .can_id = 0x10});
  fb.push(ZqwlFrame{.data = {9}, .can_id = 0x11});
  EXPECT_EQ(fb.count(0x10), 3u);
  EXPECT_EQ(fb.size(), 4u);
  EXPECT_EQ(cap.count("Frame buffer full for CAN ID: 0x10 (3 frames), dropping oldest frame"), 2u);
  EXPECT_TRUE(cap.contains(Level::Debug, "Frame buffer full for CAN ID: 0x10 (3 frames), dropping oldest frame"));
  for (uint8_t want : {2, 3, 4}) EXPECT_EQ(fb.take(0x10)->data, std::vector<uint8_t>{want});
  EXPECT_EQ(fb.take(std::nullopt)->data, std::vector<uint8_t>{9});
}

// With a total bound of 4 and a per-identifier bound of 10, each push past four drops the oldest
// frame overall, whatever its identifier. 0xB loses its only frame, and the survivors come out in
// arrival order 3, 4, 5, 6.
TEST(ZqwlFrameBuffer, TotalBoundDropsTheOldestOfAnyIdentifier) {
  LogCapture cap;
  ZqwlFrameBuffer fb(10, 4);
  fb.push(ZqwlFrame{.data = {1}, .can_id = 0xA});
  fb.push(ZqwlFrame{.data = {2}, .can_id = 0xB});
  fb.push(ZqwlFrame{.data = {3}, .can_id = 0xA});
  fb.push(ZqwlFrame{.data = {4}, .can_id = 0xC});
  fb.push(ZqwlFrame{.data = {5}, .can_id = 0xD});  // drops {1} of 0xA
  fb.push(ZqwlFrame{.data = {6}, .can_id = 0xD});  // drops {2} of 0xB
  EXPECT_EQ(fb.size(), 4u);
  EXPECT_TRUE(cap.contains(Level::Debug, "Frame buffer full (4 frames), dropping oldest frame of CAN ID: 0xA"));
  EXPECT_TRUE(cap.contains(Level::Debug, "Frame buffer full (4 frames), dropping oldest frame of CAN ID: 0xB"));
  EXPECT_EQ(fb.count(0xB), 0u);
  std::vector<uint8_t> order;
  while (auto f = fb.take(std::nullopt)) order.push_back(f->data[0]);
  EXPECT_EQ(order, (std::vector<uint8_t>{3, 4, 5, 6}));
}

// Twenty thousand 16-byte frames, each with its own identifier, are parsed whenever the buffer
// passes 1000 bytes. Only the newest kDefaultMaxTotal survive, so the oldest one left has
// identifier 20000 minus that bound.
TEST(ZqwlFrameBuffer, FloodOfDistinctIdentifiersStaysBounded) {
  std::vector<uint8_t> rx;
  ZqwlConfigQueue q;
  ZqwlFrameBuffer fb;
  for (uint32_t id = 0; id < 20000; ++id) {
    auto f = frame(id, {1, 2, 3, 4, 5, 6, 7, 8});
    rx.insert(rx.end(), f.begin(), f.end());
    if (rx.size() > 1000) process_rx_buffer(rx, q, fb);
  }
  process_rx_buffer(rx, q, fb);
  EXPECT_EQ(fb.size(), ZqwlFrameBuffer::kDefaultMaxTotal);
  EXPECT_FALSE(fb.take(0));  // oldest are gone
  EXPECT_EQ(fb.take(std::nullopt)->can_id, 20000u - ZqwlFrameBuffer::kDefaultMaxTotal);
  EXPECT_EQ(fb.take(19999)->can_id, 19999u);
}

// Twenty back-to-back replies, each using its index as data fill. The queue keeps the newest
// kZqwlMaxConfigQueue, which the log line gives as 16, so the front holds data 4 and the back
// holds 19.
TEST(ZqwlRxBuffer, ConfigQueueIsBounded) {
  std::vector<uint8_t> rx;
  for (uint8_t i = 0; i < 20; ++i) {
    auto c = config(0x42, 'W', i);
    rx.insert(rx.end(), c.begin(), c.end());
  }
  ZqwlConfigQueue q;
  ZqwlFrameBuffer fb;
  LogCapture cap;
  process_rx_buffer(rx, q, fb);
  ASSERT_EQ(q.size(), kZqwlMaxConfigQueue);
  EXPECT_EQ(q.front().data[0], 20 - kZqwlMaxConfigQueue);
  EXPECT_EQ(q.back().data[0], 19);
  EXPECT_TRUE(cap.contains(Level::Debug, "Config queue full (16 frames), dropping oldest config frame"));
}

}  // namespace
