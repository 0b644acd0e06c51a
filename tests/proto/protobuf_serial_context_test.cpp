/*
 * Tests ProtobufSerialContext against a simulated hand (sim::ProtobufHand) reached through a real
 * serial port. Each test scripts the hand's answers, sends a framed request and compares either
 * the returned payload or the exception text. The tests cover the pause before the read, a
 * deadline that counts from the read, recovery from stray, split, corrupted and oversized replies,
 * replies from other modules being passed over, hang-up, and the RS-485 settings read and write.
 * Most tests also check that whatever is left of one reply is not taken as the answer to the next
 * request.
 */
#include <sys/ioctl.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/logging.h"
#include "links/serial_port.h"
#include "proto/protobuf_serial_context.h"
#include "proto/requests.h"
#include "proto_test_util.h"
#include "sim/protobuf_hand.h"

using namespace nimbal;
using namespace nimbal::proto;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sim::HandAnswer;

namespace {

// A context on a simulated hand; the test keeps its own reference to the
// stream to look at the port.
struct Link {
  // Members initialise in declaration order, so the hand and its path exist before the port is
  // opened on them, and the context is built from that same open stream; reordering these fields
  // would use the path before it exists.
  sim::ProtobufHand hand;
  SerialStreamPtr stream = open_serial_port(hand.path(), 115200);
  ProtobufSerialContext ctx{stream, hand.path()};
};

// The default slave id 10 matches the source byte that reply_frame writes, so a plain exchange
// gets back a reply from the module it addressed.
Bytes hand_type_request(uint8_t slave_id = 10) {
  np::UMainToMtr m;
  m.mutable_hand_type_req()->set_req(true);
  return encode_mcu_to_mtr(std::move(m), slave_id);
}

// Only the message is built here; the tests frame it with reply_frame or sim::envelope_frame,
// which is how they choose the source module.
np::UMtrToMain hand_type_reply(np::HandType::Value type) {
  np::UMtrToMain m;
  m.mutable_hand_type_resp()->set_hand_type(type);
  return m;
}

Bytes cat_bytes(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A successful exchange returns the serialized payload without the frame, so this is what each
// successful case expects.
Bytes payload_of(const pb::Message& m) { return as_bytes(m.SerializeAsString()); }

// A reply frame from slave 10 to the main board.
Bytes reply_frame(const pb::Message& m) { return sim::envelope_frame(10, 1, m); }

// Both outcomes become one string, "returned <hex>" or the exception text, so a table case
// compares success and failure with a single EXPECT_EQ.
std::string exchange_error(Link& link, const Bytes& request, uint64_t limit_ms) {
  try {
    Bytes got = link.ctx.send_and_wait_response(request, limit_ms);
    return "returned " + hex(got);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Only exceptions derived from std::exception are caught; "no error" means f returned normally.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Waits until the port holds at least `count` unread bytes.
bool wait_unread(const SerialStream& s, int count) {
  // Polls FIONREAD once a millisecond for up to 5 s; a failing ioctl is treated the same as too
  // few bytes, and false means the count was never reached.
  auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    int n = 0;
    if (::ioctl(s.fd(), FIONREAD, &n) == 0 && n >= count) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

}  // namespace

TEST(ProtobufSerialContext, NormalExchange) {
  Link link;
  const auto reply = hand_type_reply(np::HandType::REGULAR_RIGHT);
  link.hand.script({sim::answer(reply_frame(reply))});
  const Bytes request = hand_type_request();

  auto start = Clock::now();
  Bytes got = link.ctx.send_and_wait_response(request, 300);
  // The exchange pauses before it reads. The time is measured around the call, so it takes at
  // least 50 ms even when the hand answers at once.
  EXPECT_GE(Clock::now() - start, 50ms);  // the pause before the read
  EXPECT_EQ(hex(got), hex(payload_of(reply)));
  // The hand read exactly the request frame.
  EXPECT_EQ(hex(link.hand.received()), hex(request));
  ASSERT_EQ(link.hand.requests().size(), 1u);
  // Destination 10 is the slave id passed to hand_type_request, and source 1 is the main board, as
  // in reply_frame.
  EXPECT_EQ(link.hand.requests()[0].destination, 10);
  EXPECT_EQ(link.hand.requests()[0].source, 1);
  EXPECT_EQ(link.ctx.port_name(), link.hand.path());

  // The context stays usable.
  const auto second = hand_type_reply(np::HandType::REGULAR_LEFT);
  // A second scripted answer, sent 20 ms late, shows that the same context still completes a later
  // exchange.
  link.hand.script({sim::answer(reply_frame(second), 20ms)});
  EXPECT_EQ(hex(link.ctx.send_and_wait_response(request, 300)), hex(payload_of(second)));
}

TEST(ProtobufSerialContext, SilentHandTimesOutAfterThePauseAndTheLimit) {
  Link link;
  link.hand.script({sim::silence()});
  auto start = Clock::now();
  // The limit is 120 ms and it starts only after the 50 ms pause, so the error can come no sooner
  // than 50 + 120 = 170 ms, which is the bound checked below.
  EXPECT_EQ(exchange_error(link, hand_type_request(), 120), "deadline has elapsed");
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 170ms);
  // The 5 s ceiling only stops a hung read from passing.
  EXPECT_LT(elapsed, 5s);
  // The hand still received the request even though it never answered.
  EXPECT_TRUE(link.hand.wait_requests(1, 1s));

  // The limit counts from the read, not from the request (the time above
  // covers the pause and the whole limit); a reply that arrived during the
  // pause is waiting for the read and is taken.
  const auto reply = hand_type_reply(np::HandType::REGULAR_LEFT);
  // This answer is sent without delay, so it lands during the pause and is already waiting when
  // the read starts.
  link.hand.script({sim::answer(reply_frame(reply))});
  EXPECT_EQ(hex(link.ctx.send_and_wait_response(hand_type_request(), 120)), hex(payload_of(reply)));
}

TEST(ProtobufSerialContext, RepliesAsTheyArrive) {
  const auto reply = hand_type_reply(np::HandType::REGULAR_RIGHT);
  const Bytes frame = reply_frame(reply);
  const Bytes payload = payload_of(reply);
  // The expected frames in this file start with 51 78 52 64, so the 51 78 here is a false start
  // that the parser must skip before it finds the real frame.
  const Bytes stray = {0x00, 0xFF, 0x51, 0x78, 0x13};  // holds a partial magic

  // The 1500-character log message makes a frame longer than the 1024 bytes the context gets in
  // one read, as the expected "have 1024" error shows.
  np::UMtrToApp big;
  big.mutable_sys_log()->set_message(std::string(1500, 'x'));
  const Bytes big_frame = sim::envelope_frame(10, 3, big);

  struct Case {
    const char* name;
    HandAnswer answer;
    std::string want;  // "returned <hex>" or an error text
  };
  const Case cases[] = {
      {"stray bytes before the frame", sim::answer(cat_bytes(stray, frame)), "returned " + hex(payload)},
      {"bytes after the frame are ignored", sim::answer(cat_bytes(frame, Bytes{1, 2, 3})), "returned " + hex(payload)},
      {"a reply split while the request pauses", sim::split_answer(frame, 9, 0ms, 10ms), "returned " + hex(payload)},
      {"a corrupted reply", sim::answer([&] {
         // Frames are 8 header bytes (magic, destination, source and a two-byte length), then the
         // payload and a CRC. Byte 9 is therefore inside the payload, and flipping its low bit
         // breaks only the checksum.
         Bytes f = frame;
         f[9] ^= 0x01;
         return f;
       }()),
       "CRC32 validation failed"},
      {"a reply cut after the pause", sim::split_answer(frame, 13, 0ms, 400ms),
       fmt::format("Incomplete message: need {} bytes, have 13", frame.size())},
      {"a reply longer than 1024 bytes", sim::answer(big_frame),
       fmt::format("Incomplete message: need {} bytes, have 1024", big_frame.size())},
      {"a magic with too few bytes", sim::answer(Bytes{'Q', 'x', 'R', 'd', 0x01}), "Buffer too small: 5 bytes"},
      {"bytes without a magic come back as they are", sim::answer(payload), "returned " + hex(payload)},
  };
  // Every case gets a fresh Link, so a failure in one case cannot leave bytes behind for the next
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.hand.script({c.answer});
    EXPECT_EQ(exchange_error(link, hand_type_request(), 300), c.want);
    // Whatever was left of that reply is not the next answer.
    ASSERT_TRUE(link.hand.wait_sent(2s));
    const auto next = hand_type_reply(np::HandType::REGULAR_LEFT);
    link.hand.script({sim::answer(reply_frame(next), 20ms)});
    EXPECT_EQ(exchange_error(link, hand_type_request(), 300), "returned " + hex(payload_of(next)));
  }
}

TEST(ProtobufSerialContext, LateReplyIsNotTheNextAnswer) {
  Link link;
  const auto late = hand_type_reply(np::HandType::REGULAR_RIGHT);
  const auto next = hand_type_reply(np::HandType::REGULAR_LEFT);
  // With a 100 ms limit the exchange gives up at about 150 ms (50 ms pause plus 100 ms). The first
  // answer, at 250 ms, therefore comes after the timeout.
  link.hand.script({sim::answer(reply_frame(late), 250ms), sim::answer(reply_frame(next), 30ms)});

  EXPECT_EQ(exchange_error(link, hand_type_request(), 100), "deadline has elapsed");
  // The late reply is waiting on the port when the next request goes out.
  ASSERT_TRUE(link.hand.wait_sent(2s));
  // The test waits until the whole late frame is unread on the port, so the next exchange starts
  // with stale bytes in front of its own reply.
  ASSERT_TRUE(wait_unread(*link.stream, static_cast<int>(reply_frame(late).size())));
  EXPECT_EQ(exchange_error(link, hand_type_request(), 300), "returned " + hex(payload_of(next)));
}

// On a shared bus other modules answer too: only the addressed module's
// reply is the answer; the others are passed over within the limit.
TEST(ProtobufSerialContext, RepliesFromOtherModulesArePassedOver) {
  const auto ours = hand_type_reply(np::HandType::REGULAR_RIGHT);
  const Bytes payload = payload_of(ours);
  const auto theirs = hand_type_reply(np::HandType::REGULAR_LEFT);
  // The source byte (11, 2 or 10) decides whose reply it is. The destination is always 1, the main
  // board.
  const Bytes from_11 = sim::envelope_frame(11, 1, theirs);
  const Bytes from_board = sim::envelope_frame(2, 1, theirs);
  const Bytes other_from_10 = sim::envelope_frame(10, 1, theirs);
  const Bytes from_10 = reply_frame(ours);
  const Bytes from_board_ours = sim::envelope_frame(2, 1, ours);

  struct Case {
    const char* name;
    uint8_t slave_id;  // below 10 the request goes to the motor board (2)
    HandAnswer answer;
    uint64_t limit_ms;
    std::string want;
  };
  // In the motor-board case, slave 5 sends the request to module 2, so there the frame from 10 is
  // the foreign one and the frame from 2 is the answer.
  const Case cases[] = {
      {"another hand answers first", 10, HandAnswer{{{from_11, 0ms}, {from_10, 30ms}}}, 300,
       "returned " + hex(payload)},
      {"both replies in one read", 10, sim::answer(cat_bytes(from_11, from_10)), 300, "returned " + hex(payload)},
      {"two other modules, then ours in two parts", 10,
       HandAnswer{{{cat_bytes(cat_bytes(from_board, from_11), Bytes(from_10.begin(), from_10.begin() + 5)), 0ms},
                   {Bytes(from_10.begin() + 5, from_10.end()), 30ms}}},
       300, "returned " + hex(payload)},
      {"the motor board addressed, a hand answers first", 5,
       HandAnswer{{{other_from_10, 0ms}, {from_board_ours, 30ms}}}, 300, "returned " + hex(payload)},
      {"only another hand answers", 10, sim::answer(from_11), 100, "deadline has elapsed"},
  };
  // The last case expects a timeout: a reply from module 11 alone is skipped until the 100 ms
  // limit runs out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.hand.script({c.answer});
    EXPECT_EQ(exchange_error(link, hand_type_request(c.slave_id), c.limit_ms), c.want);
  }

  // The RS-485 settings read is one such exchange.
  Link link;
  np::UMtrToMain other;
  other.mutable_rs485_cfg_resp()->set_id(11);
  other.mutable_rs485_cfg_resp()->set_baudrate(9600);
  np::UMtrToMain mine;
  mine.mutable_rs485_cfg_resp()->set_id(10);
  mine.mutable_rs485_cfg_resp()->set_baudrate(115200);
  // Both RS-485 replies arrive in one burst with module 11 first; the config read must decode
  // module 10's id and baud rate, not the first frame.
  link.hand.script({sim::answer(cat_bytes(sim::envelope_frame(11, 1, other), sim::envelope_frame(10, 1, mine)))});
  EXPECT_EQ(link.ctx.get_serial_port_config(10), (SerialPortConfig{10, 115200}));
}

TEST(ProtobufSerialContext, HangUp) {
  Link link;
  link.hand.script({sim::hang_up_answer()});
  // "No response received" is the error when the far end closes the port, as opposed to the
  // deadline error.
  EXPECT_EQ(exchange_error(link, hand_type_request(), 300), "No response received");
  // Nothing more can be written once the far end is gone.
  EXPECT_NE(error_of([&] { link.ctx.send_without_response(hand_type_request()); }), "no error");
}

TEST(ProtobufSerialContext, LimitTooFarAwayMeansNoDeadline) {
  Link link;
  const auto reply = hand_type_reply(np::HandType::REGULAR_RIGHT);
  // A limit of the largest uint64_t counts as no deadline, so the reply that arrives after 80 ms
  // is still returned.
  link.hand.script({sim::answer(reply_frame(reply), 80ms)});
  EXPECT_EQ(hex(link.ctx.send_and_wait_response(hand_type_request(), std::numeric_limits<uint64_t>::max())),
            hex(payload_of(reply)));
}

TEST(ProtobufSerialContext, SendWithoutResponseWritesTheFrameOnly) {
  Link link;
  link.hand.script({sim::answer(reply_frame(hand_type_reply(np::HandType::REGULAR_RIGHT)))});
  // Slave 12 is used so that the stale answer and the next answer both come from the same module;
  // source filtering alone could not tell them apart.
  const Bytes request = hand_type_request(12);
  link.ctx.send_without_response(request);
  ASSERT_TRUE(link.hand.wait_requests(1, 2s));
  EXPECT_EQ(hex(link.hand.received()), hex(request));
  // Nothing was read: the answer stays on the port, and it does not reach
  // the next exchange.
  ASSERT_TRUE(link.hand.wait_sent(2s));
  const auto next = hand_type_reply(np::HandType::REGULAR_LEFT);
  link.hand.script({sim::answer(sim::envelope_frame(12, 1, next), 20ms)});
  // The next reply is sent 20 ms late, and the exchange starts once at least one unread byte is on
  // the port, so the old answer is always there first.
  ASSERT_TRUE(wait_unread(*link.stream, 1));
  EXPECT_EQ(exchange_error(link, request, 300), "returned " + hex(payload_of(next)));
}

TEST(ProtobufSerialContext, SerialPortConfig) {
  Link link;
  link.hand.set_rs485({10, 115200});
  EXPECT_EQ(link.ctx.get_serial_port_config(10), (SerialPortConfig{10, 115200}));
  // The expected frame reads as destination 0A and source 01, a length of 00 04 for the four
  // payload bytes 52 02 08 01, and then the CRC.
  EXPECT_EQ(hex(link.hand.received()), "51 78 52 64 0A 01 00 04 52 02 08 01 37 6E E0 A3");

  // Below 10 the request goes to the motor board (2).
  link.hand.device().clear_received();
  // The destination byte becomes 02 for slave 5, while the reply still carries the hand's stored
  // id of 10.
  EXPECT_EQ(link.ctx.get_serial_port_config(5), (SerialPortConfig{10, 115200}));
  EXPECT_EQ(hex(link.hand.received()), "51 78 52 64 02 01 00 04 52 02 08 01 76 87 E7 A5");

  link.hand.device().clear_received();
  link.ctx.set_serial_port_config(10, {11, 9600});
  // The hand counts requests across clear_received, so 3 means the two earlier reads plus this
  // write.
  ASSERT_TRUE(link.hand.wait_requests(3, 2s));
  // The baud rate is the varint 80 4B: 0x00 + 0x4B·128 = 9600. The 0B before it is the new id, 11.
  EXPECT_EQ(hex(link.hand.received()), "51 78 52 64 0A 01 00 07 5A 05 08 0B 10 80 4B 00 86 AD 8E 41");
  EXPECT_EQ(link.hand.rs485().id, 11u);
  // The simulated hand applied the new settings, so the next read has to address module 11.
  EXPECT_EQ(link.hand.rs485().baudrate, 9600u);
  EXPECT_EQ(link.ctx.get_serial_port_config(11), (SerialPortConfig{11, 9600}));

  link.hand.device().clear_received();
  link.ctx.set_serial_port_config(12, {12, 1000000});
  // The test waits for the 20 bytes of the frame rather than for a request count.
  ASSERT_TRUE(link.hand.device().wait_received(20, 2s));
  // The varint C0 84 3D decodes as 0x40 + 0x04·128 + 0x3D·16384 = 1000000. With three varint bytes
  // the payload grows to 8 bytes (length 00 08).
  EXPECT_EQ(hex(link.hand.received()), "51 78 52 64 0C 01 00 08 5A 06 08 0C 10 C0 84 3D B4 FD ED 5B");
}

TEST(ProtobufSerialContext, SerialPortConfigFailures) {
  const std::string parse_failure = "Failed to parse serial port config response";
  np::UMtrToMain without;
  without.mutable_hand_type_resp()->set_hand_type(np::HandType::REGULAR_RIGHT);
  struct Case {
    const char* name;
    HandAnswer answer;
    std::string want;
  };
  const Case cases[] = {
      {"a reply without rs485_cfg_resp", sim::answer(reply_frame(without)), parse_failure},
      // Field 10 is a message; a varint there does not decode.
      {"a payload that is no UMtrToMain", sim::answer(sim::build_hand_frame(10, 1, Bytes{0x50, 0x01})), parse_failure},
      {"bytes without a frame that are no UMtrToMain", sim::answer(Bytes{0xFF, 0xFF, 0xFF}), parse_failure},
      {"a corrupted reply", sim::answer([&] {
         // Flipping a bit in the last byte damages only the stored CRC, and that alone is enough
         // to fail validation.
         Bytes f = reply_frame(without);
         f.back() ^= 1;
         return f;
       }()),
       "CRC32 validation failed"},
      {"silence", sim::silence(), "deadline has elapsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.hand.script({c.answer});
    auto start = Clock::now();
    EXPECT_EQ(error_of([&] { link.ctx.get_serial_port_config(10); }), c.want);
    // On silence the config read takes at least 350 ms before it reports the deadline.
    if (c.want == "deadline has elapsed") {
      EXPECT_GE(Clock::now() - start, 350ms);
    }
  }
}
