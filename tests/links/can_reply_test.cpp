// Gathering multi-frame CAN replies, shared by both adapter drivers.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "foundation/logging.h"
#include "links/can_reply.h"

using namespace nimbal;

namespace {

constexpr std::string_view kTarget = "test::can_reply";
// Bits 3-6 of each identifier carry the mode number: 11 here, 13 for sequenced and 5 for the plain
// reply.
constexpr uint32_t kMultiReadId = (11u << 3) | 0x102;
constexpr uint32_t kSequencedId = (13u << 3) | 0x101;
constexpr uint32_t kPlainId = (5u << 3) | 0x100;

using Data = std::vector<uint8_t>;

}  // namespace

TEST(CanReplyGatherer, ModeFromTheExpectedIdentifier) {
  EXPECT_EQ(can_reply_mode(0), CanReplyMode::Single);
  EXPECT_EQ(can_reply_mode(kPlainId), CanReplyMode::Single);
  EXPECT_EQ(can_reply_mode(kMultiReadId), CanReplyMode::MultiRead);
  EXPECT_EQ(can_reply_mode(kSequencedId), CanReplyMode::Sequenced);
}

// Each case feeds frames until add returns a reply; a case that never completes takes the partial
// reply instead.
TEST(CanReplyGatherer, Cases) {
  struct Case {
    const char* name;
    uint32_t expected_id;
    std::vector<Data> frames;        // arrive under the expected identifier
    size_t done_after;               // frames taken when the reply is complete (0: never)
    std::optional<CanFrame> reply;   // the complete reply, or the partial one
  };
  // Multi-read frames carry an address byte, then a length byte whose bit 7 marks the last frame.
  // Sequenced frames start with a byte whose high nibble is the total and whose low nibble is the
  // index. An index or total of 0 returns that frame alone.
  const Case cases[] = {
      {"single", kPlainId, {{1, 2}}, 1, CanFrame{kPlainId, {1, 2}}},
      {"multiread", kMultiReadId, {{0x10, 0x08, 1}, {0x18, 0x08, 2}, {0x20, 0x88, 3}}, 3,
       CanFrame{kMultiReadId, {0x10, 0x08, 1, 0x18, 0x08, 2, 0x20, 0x88, 3}}},
      {"multiread cut short", kMultiReadId, {{0x10, 0x08, 1}, {0x18, 0x08, 2}}, 0,
       CanFrame{kMultiReadId, {0x10, 0x08, 1, 0x18, 0x08, 2}}},
      {"multiread frame without the length byte", kMultiReadId, {{0x10, 0x08}, {0x07}}, 2,
       CanFrame{kMultiReadId, {0x07}}},
      {"sequenced", kSequencedId, {{0x21, 5}, {0x22, 6}}, 2, CanFrame{kSequencedId, {0x21, 5, 0x22, 6}}},
      {"sequenced number 0", kSequencedId, {{0x21, 5}, {0x30, 7}}, 2, CanFrame{kSequencedId, {0x30, 7}}},
      {"sequenced total 0", kSequencedId, {{0x01}}, 1, CanFrame{kSequencedId, {0x01}}},
      {"no data", kSequencedId, {{}}, 1, CanFrame{kSequencedId, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument turns progress logging on.
    CanReplyGatherer g(can_reply_mode(c.expected_id), c.expected_id, kTarget, true);
    std::optional<CanFrame> got;
    size_t taken = 0;
    for (const auto& f : c.frames) {
      ++taken;
      got = g.add(c.expected_id, f);
      if (got) break;
    }
    if (c.done_after == 0) {
      EXPECT_FALSE(got);
      // An unfinished reply has counted every frame fed and still holds data.
      EXPECT_EQ(g.frames(), c.frames.size());
      ASSERT_TRUE(g.has_data());
      got = g.take_partial();
    } else {
      EXPECT_EQ(taken, c.done_after);
    }
    EXPECT_EQ(got, c.reply);
  }
}

TEST(CanReplyGatherer, ProgressLinesOnlyWhenAsked) {
  // Per-frame MultiRead lines are logged in both settings; the summary line and all sequenced
  // lines appear only with progress on.
  for (bool progress : {true, false}) {
    SCOPED_TRACE(progress);
    LogCapture log;
    CanReplyGatherer multi(CanReplyMode::MultiRead, kMultiReadId, kTarget, progress);
    multi.add(kMultiReadId, {0x10, 0x08, 1});
    // 0x81 means length 1 with bit 7 set, so this is the last frame.
    multi.add(kMultiReadId, {0x20, 0x81, 2});
    CanReplyGatherer seq(CanReplyMode::Sequenced, kSequencedId, kTarget, progress);
    seq.add(kSequencedId, {0x21, 5});
    seq.add(kSequencedId, {0x22, 6});

    std::vector<std::string> expected = {"MultiRead frame 1: addr=0x10, len=8, is_last=false",
                                         "MultiRead frame 2: addr=0x20, len=1, is_last=true"};
    // 6 bytes are the two MultiRead frames' three each; 4 bytes are the two sequenced frames' two
    // each.
    if (progress) {
      expected.insert(expected.end(), {"All MultiRead frames received, total data: 6 bytes",
                                       "Multi-frame data detected: total=2 frames", "Received frame 1/2, seq=1",
                                       "Received frame 2/2, seq=2", "All 2 frames received, total data: 4 bytes"});
    }
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
      // Only this target's records count, and each must be at Debug.
      if (r.target == kTarget) {
        EXPECT_EQ(r.level, Level::Debug);
        lines.push_back(r.message);
      }
    }
    EXPECT_EQ(lines, expected);
  }
}
