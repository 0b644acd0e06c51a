// Modbus requests in CAN FD frames, against a scripted bus behind the host's
// CAN callbacks: identifiers, padding, response matching, draining and the
// process-wide serialisation of transactions.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "device/can_dfu_command.h"
#include "device/canfd_context.h"
#include "device/device_context.h"
#include "foundation/can_registry.h"
#include "foundation/error.h"
#include "foundation/logging.h"
#include "qz_nimbal_sdk.h"
#include "sim/rtu_wire.h"

using namespace nimbal;

namespace {

// One record per call the transport makes on the scripted bus: a send when tx is set, a receive
// otherwise. Tests read these records to check the order of traffic and the identifiers used.
struct Call {
  bool tx;
  uint8_t slave;
  uint32_t id;  // tx: the frame's identifier; rx: the expected identifier
  std::vector<uint8_t> data;
};

// The bus behind the host's CAN callbacks: records every call; a receive
// takes the next scripted frame (nothing when none is left, or forever the
// `flood` frame when set).
struct ScriptedBus {
  // Guards every field below. The callbacks run on the runtime's worker threads while the test
  // thread inspects the bus.
  std::mutex mu;
  std::vector<Call> calls;
  // Frames handed out by receives, first in first out.
  std::deque<CanFrame> rx;
  // Returned by every receive once rx is empty. It is never consumed, so it models a bus that
  // never falls idle.
  std::optional<CanFrame> flood;
  // Called after each send with the recorded call. The frames it returns are queued in rx, so a
  // reply only becomes visible after its request has gone out.
  std::function<std::vector<CanFrame>(const Call&)> respond;
  // Name of the thread that made the most recent send.
  std::string tx_thread_name;

  // The host callbacks are plain function pointers with no context argument, so they reach the
  // fixture's bus through this static slot. SetUp fills it in.
  static ScriptedBus*& current() {
    static ScriptedBus* b = nullptr;
    return b;
  }
  // Records the send and copies respond while holding the lock. It then runs respond without the
  // lock and takes the lock again only to queue the replies. The handler always returns 0.
  static int on_tx(uint8_t slave, uint32_t id, const uint8_t* data, size_t len) {
    ScriptedBus& b = *current();
    Call c{true, slave, id, {data, data + len}};
    // Zero-initialised so that a failed name lookup leaves an empty string.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::function<std::vector<CanFrame>(const Call&)> respond;
    {
      std::lock_guard l(b.mu);
      b.calls.push_back(c);
      b.tx_thread_name = name;
      respond = b.respond;
    }
    if (respond) {
      auto replies = respond(c);
      std::lock_guard l(b.mu);
      for (auto& r : replies) b.rx.push_back(std::move(r));
    }
    return 0;
  }
  // The third argument is ignored. Each receive is logged with the identifier the transport
  // expects. When nothing is queued and no flood is set, the default-constructed CanFrame is
  // returned, which these tests use as silence.
  static int on_rx(uint8_t slave, uint32_t expected, uint8_t, uint32_t* id, uint8_t* out, size_t* len) {
    ScriptedBus& b = *current();
    std::lock_guard l(b.mu);
    b.calls.push_back({false, slave, expected, {}});
    CanFrame f;
    if (!b.rx.empty()) {
      f = std::move(b.rx.front());
      b.rx.pop_front();
    } else if (b.flood) {
      f = *b.flood;
    }
    *id = f.id;
    *len = f.data.size();
    std::copy(f.data.begin(), f.data.end(), out);
    return 0;
  }

  // Copies only the send records, taken under the lock, so callers can inspect them freely.
  std::vector<Call> sent() {
    std::lock_guard l(mu);
    std::vector<Call> out;
    for (const auto& c : calls) {
      if (c.tx) out.push_back(c);
    }
    return out;
  }
  size_t receives() {
    std::lock_guard l(mu);
    size_t n = 0;
    for (const auto& c : calls) n += c.tx ? 0 : 1;
    return n;
  }
  // Leaves respond installed. Tests that must not answer sends reset it themselves.
  void clear() {
    std::lock_guard l(mu);
    calls.clear();
    rx.clear();
    flood.reset();
  }
};

// Catches any std::exception. A call that succeeds yields the literal "<no error>", which write
// cases compare against directly.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Request frames, built here from the sim's own wire helpers.
std::vector<uint8_t> read_request(uint8_t slave, uint8_t fc, uint16_t address, uint16_t count) {
  // Address and count go big-endian. The sim helper then seals the frame with two more bytes,
  // giving 8 bytes for a read.
  std::vector<uint8_t> f{slave, fc, uint8_t(address >> 8), uint8_t(address), uint8_t(count >> 8), uint8_t(count)};
  sim::rtu_seal(f);
  return f;
}

// The high byte of the register count is fixed at 0 and the byte count is count*2. For 27 values
// this is 7+54 = 61 bytes, and 63 once sealed.
std::vector<uint8_t> write_multiple_request(uint8_t slave, uint16_t address, const std::vector<uint16_t>& values) {
  std::vector<uint8_t> f{slave, 0x10, uint8_t(address >> 8), uint8_t(address), 0, uint8_t(values.size()),
                         uint8_t(values.size() * 2)};
  for (uint16_t v : values) {
    f.push_back(uint8_t(v >> 8));
    f.push_back(uint8_t(v));
  }
  sim::rtu_seal(f);
  return f;
}

// Packs the slave into bits 16-23, the master into bits 8-15 and the length into the low byte. For
// example, reply_id(1, 2, 9) = 0x00020109. The length defaults to 0.
uint32_t reply_id(uint8_t master, uint8_t slave, size_t len = 0) {
  return uint32_t{slave} << 16 | uint32_t{master} << 8 | static_cast<uint32_t>(len);
}

class CanFdTransport : public ::testing::Test {
 protected:
  // The bus pointer is set before the callbacks are installed, so no callback can see a pointer
  // left over from a previous test.
  void SetUp() override {
    ScriptedBus::current() = &bus;
    // A new connection: nothing left over from other tests is drained.
    set_can_tx_callback(&ScriptedBus::on_tx);
    set_can_rx_callback(&ScriptedBus::on_rx);
  }
  // Removes the callbacks and checks that no CAN call is still counted as running once the test
  // ends.
  void TearDown() override {
    set_can_tx_callback(nullptr);
    set_can_rx_callback(nullptr);
    EXPECT_EQ(can_calls_in_flight(), 0u);
  }

  // A read of `count` holding registers of slave 2 through master 1.
  std::vector<uint16_t> read2(uint16_t count = 2) { return canfd_read_holding_registers(1, 2, 10, count); }

  ScriptedBus bus;
};

TEST(CanFdFrames, LengthsAndIdentifiers) {
  // Payloads of up to 8 bytes keep their length. Longer ones round up to the next CAN FD data
  // length (12, 16, 20, 24, 32, 48 or 64), so 9 becomes 12 and 33 becomes 48.
  const std::pair<size_t, size_t> lengths[] = {{1, 1},   {5, 5},   {8, 8},   {9, 12},  {12, 12}, {13, 16},
                                               {16, 16}, {17, 20}, {21, 24}, {24, 24}, {25, 32}, {32, 32},
                                               {33, 48}, {48, 48}, {49, 64}, {63, 64}, {64, 64}};
  for (auto [payload, frame] : lengths) EXPECT_EQ(canfd_frame_length(payload), frame) << payload;
  // The request identifier packs the same way as reply_id. The low byte is the unpadded payload
  // length: 64 gives 0x40.
  EXPECT_EQ(canfd_request_id(0x01, 0x7F, 8), 0x007F0108u);
  EXPECT_EQ(canfd_request_id(0x01, 0x02, 5), (2u << 16) + (1u << 8) + 5u);
  EXPECT_EQ(canfd_request_id(0xFF, 0xFF, 64), 0x00FFFF40u);
}

TEST_F(CanFdTransport, ReadOf29RegistersGoesUnpaddedAndComesBackWhole) {
  std::vector<uint16_t> values;
  // The reply holds 3 header bytes, 58 data bytes and 2 seal bytes, 63 in all. One zero pads it to
  // 64, while the identifier still states 63. The request is 8 bytes, so it goes out unpadded with
  // 8 in its identifier.
  for (uint16_t i = 0; i < 29; ++i) values.push_back(static_cast<uint16_t>(0x1000 + i));
  bus.respond = [&](const Call&) {
    auto reply = sim::rtu_read_response(0x7F, 0x03, values);  // 63 bytes
    reply.push_back(0);                                          // padding to 64
    return std::vector<CanFrame>{{reply_id(1, 0x7F, 63), reply}};
  };
  EXPECT_EQ(canfd_read_holding_registers(1, 0x7F, 100, 29), values);
  auto sent = bus.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 0x007F0108u);
  EXPECT_EQ(sent[0].slave, 0x7F);
  EXPECT_EQ(sent[0].data, read_request(0x7F, 0x03, 100, 29));
  // The transaction runs on the runtime's blocking pool, not on this thread.
  EXPECT_EQ(bus.tx_thread_name, "main-worker");
}

// The request is 7+54+2 = 63 bytes. It fills a 64-byte frame with one zero pad byte, and the
// identifier's low byte keeps the real 63.
TEST_F(CanFdTransport, WriteOf27RegistersFillsOneFrame) {
  std::vector<uint16_t> values(27, 0xABCD);
  bus.respond = [](const Call&) {
    return std::vector<CanFrame>{{reply_id(1, 2, 8), sim::rtu_write_echo(2, 0x10, 500, 27)}};
  };
  canfd_write_multiple_registers(1, 2, 500, values);
  auto sent = bus.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id & 0xFF, 63u);
  ASSERT_EQ(sent[0].data.size(), 64u);
  EXPECT_EQ(sent[0].data.back(), 0);
  auto request = write_multiple_request(2, 500, values);
  EXPECT_EQ(std::vector<uint8_t>(sent[0].data.begin(), sent[0].data.begin() + 63), request);
}

// Raw commands are zero-padded to the CAN FD frame length, while the identifier carries the
// unpadded length. The reply frame is returned byte for byte, trailing zeros included.
TEST_F(CanFdTransport, RawCommandsArePaddedAndTheReplyKeepsItsPadding) {
  DeviceContext ctx = DeviceContext::create(nimbal::ProtocolType::CanFd, 1);
  struct Case {
    size_t length;
    size_t frame;
  };
  // The cases cover no padding (5), padding to 12 from two lengths (9 and 10), and the largest
  // step (49 to 64).
  for (Case c : {Case{5, 5}, Case{9, 12}, Case{10, 12}, Case{49, 64}}) {
    bus.clear();
    const std::vector<uint8_t> reply = {0xA1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Another master's answer from the same slave is skipped.
    bus.rx = {{reply_id(9, 2, 3), {1, 2, 3}}, {reply_id(1, 2, 1), reply}};
    std::vector<uint8_t> command(c.length, 0x5A);
    EXPECT_EQ(send_can_dfu_command(ctx, 2, command), reply);
    auto sent = bus.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, (2u << 16) + (1u << 8) + c.length);
    ASSERT_EQ(sent[0].data.size(), c.frame);
    for (size_t i = 0; i < c.frame; ++i) EXPECT_EQ(sent[0].data[i], i < c.length ? 0x5A : 0) << i;
  }
}

TEST_F(CanFdTransport, ResponseMatching) {
  // good is slave, function, byte count 4, four data bytes and two seal bytes. bad_crc flips the
  // first seal byte.
  const auto good = sim::rtu_read_response(2, 0x03, std::vector<uint16_t>{0x0102, 0x0304});  // 9 bytes
  auto bad_crc = good;
  bad_crc[7] ^= 0xFF;
  auto exception = sim::rtu_exception(2, 0x03, 0x02);
  auto exception_bad = exception;
  // Flips a bit in the last byte of the exception reply.
  exception_bad[4] ^= 0x01;
  // Carries a byte count of 2 where this request asks for 2 registers (4 bytes).
  const auto late = sim::rtu_read_response(2, 0x03, std::vector<uint16_t>{7});  // another count
  auto padded = good;
  padded.resize(12, 0);
  auto other_unit = good;
  other_unit[0] = 3;
  // 65 bytes, one more than a CAN FD frame can carry.
  std::vector<uint8_t> too_long(65, 0);
  too_long[0] = 2;
  too_long[1] = 0x03;
  auto other_fc = good;
  other_fc[1] = 0x04;
  // me = 0x00020109 is this request's reply identifier. The other two differ only in the slave or
  // the master.
  const uint32_t me = reply_id(1, 2, 9), other_slave = reply_id(1, 3, 9), other_master = reply_id(4, 2, 9);
  struct Case {
    const char* name;
    std::vector<CanFrame> frames;
    std::string error;  // empty: the registers come back
    size_t receives;
  };
  // receives counts the frames consumed. "four other nodes" gives up after four non-matching
  // frames, before ours arrives. The crc case expects the stored CRC (bytes 7 and 8,
  // little-endian) from the received frame and the calculated one from the good frame.
  const Case cases[] = {
      {"exact", {{me, good}}, "", 1},
      {"padded", {{me, padded}}, "", 1},
      {"late answer then ours", {{me, late}, {me, good}}, "", 2},
      {"other unit, other function", {{me, other_unit}, {me, other_fc}, {me, good}}, "", 3},
      {"other nodes then ours", {{other_slave, good}, {other_master, good}, {me, good}}, "", 3},
      {"nothing", {}, "No response from slave", 1},
      {"other node then nothing", {{other_slave, good}}, "No matching CAN FD response for the current request", 2},
      {"four other nodes",
       {{other_slave, good}, {other_master, good}, {other_slave, good}, {other_slave, good}, {me, good}},
       "No matching CAN FD response for function 0x03", 4},
      {"too short", {{me, {2, 3, 4, 1}}}, "Invalid Modbus response length", 1},
      {"too long", {{me, too_long}}, "Invalid Modbus response length", 1},
      {"exception", {{me, exception}}, "CAN FD Modbus exception response: function=0x03, code=0x02", 1},
      {"exception crc", {{me, exception_bad}}, "Invalid Modbus exception CRC", 1},
      {"odd count", {{me, {2, 3, 3, 0, 0, 0, 0, 0}}}, "Invalid byte count, expected even number, got 3", 1},
      {"short data", {{me, {2, 3, 4, 0, 1, 0, 2}}}, "Invalid response: requires 9 bytes, but data.len=7", 1},
      {"crc",
       {{me, bad_crc}},
       fmt::format("crc check failed, expected: 0x{:02X}, calculated: 0x{:02X}", bad_crc[7] | bad_crc[8] << 8,
                   good[7] | good[8] << 8),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a failed case would make the next one begin by draining, and its receive count
    // would no longer match.
    set_can_rx_callback(&ScriptedBus::on_rx);  // new connection: no draining
    bus.clear();
    bus.rx.assign(c.frames.begin(), c.frames.end());
    if (c.error.empty()) {
      EXPECT_EQ(read2(), (std::vector<uint16_t>{0x0102, 0x0304}));
    } else {
      EXPECT_EQ(error_of([&] { read2(); }), c.error);
    }
    EXPECT_EQ(bus.receives(), c.receives);
    EXPECT_EQ(bus.sent().size(), 1u);
  }
}

// After a read times out, a write that gets no reply is treated as done. An exception reply to a
// write is still raised.
TEST_F(CanFdTransport, NoResponseIsAFailureKindThatWritesTakeAsDone) {
  EXPECT_THROW(read2(), NoCanFdResponse);
  set_can_rx_callback(&ScriptedBus::on_rx);
  bus.clear();
  canfd_write_multiple_registers(1, 2, 10, std::vector<uint16_t>{1, 2});
  EXPECT_EQ(bus.sent().size(), 1u);
  // Any other failure of a write is reported.
  set_can_rx_callback(&ScriptedBus::on_rx);
  bus.clear();
  bus.rx = {{reply_id(1, 2), sim::rtu_exception(2, 0x10, 0x02)}};
  EXPECT_EQ(error_of([] { canfd_write_multiple_registers(1, 2, 10, std::vector<uint16_t>{1, 2}); }),
            "CAN FD Modbus exception response: function=0x10, code=0x02");
}

// Write acknowledgements accept the full echo, the echo without its seal bytes, and a corrupted
// seal. Five bytes are refused. An echo for address 11 is passed over, and the following empty
// receive ends the exchange after 2 receives.
TEST_F(CanFdTransport, WriteAcknowledgements) {
  const std::vector<uint16_t> values{1, 2};
  const auto echo = sim::rtu_write_echo(2, 0x10, 10, 2);
  auto echo_no_crc = std::vector<uint8_t>(echo.begin(), echo.begin() + 6);
  auto echo_bad_crc = echo;
  echo_bad_crc[7] ^= 0xFF;
  auto other_address = sim::rtu_write_echo(2, 0x10, 11, 2);
  struct Case {
    const char* name;
    std::vector<uint8_t> ack;
    std::string error;
    size_t receives;
  };
  const Case cases[] = {
      {"echo", echo, "<no error>", 1},
      {"six bytes", echo_no_crc, "<no error>", 1},
      {"crc not checked", echo_bad_crc, "<no error>", 1},
      {"five bytes", {2, 0x10, 0, 10, 0}, "Truncated write acknowledgement", 1},
      {"another write's echo", other_address, "No matching CAN FD response for the current request", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_can_rx_callback(&ScriptedBus::on_rx);
    bus.clear();
    bus.rx = {{reply_id(1, 2, c.ack.size()), c.ack}};
    EXPECT_EQ(error_of([&] { canfd_write_multiple_registers(1, 2, 10, values); }), c.error);
    EXPECT_EQ(bus.receives(), c.receives);
  }
  // A single write goes out as the request it is given.
  set_can_rx_callback(&ScriptedBus::on_rx);
  bus.clear();
  // Function 0x06 write of value 7 to register 10, sealed to 8 bytes. It must reach the bus
  // unchanged.
  std::vector<uint8_t> single{2, 0x06, 0, 10, 0, 7};
  sim::rtu_seal(single);
  bus.rx = {{reply_id(1, 2, 8), single}};
  canfd_write_request(1, 2, single);
  ASSERT_EQ(bus.sent().size(), 1u);
  EXPECT_EQ(bus.sent()[0].data, single);
}

// The reply's function 0x05 is refused after it is received.
TEST_F(CanFdTransport, UnsupportedFunctionOfAnAnswer) {
  std::vector<uint8_t> request{2, 0x05, 0, 1, 0xFF, 0};
  sim::rtu_seal(request);
  bus.rx = {{reply_id(1, 2), {2, 0x05, 0, 1, 0xFF, 0, 0, 0}}};
  EXPECT_EQ(error_of([&] { canfd_request(1, 2, request); }), "Unsupported function code: 0x05");
}

// The generation is current, so only the size checks can refuse these calls. Neither call may
// touch the bus.
TEST_F(CanFdTransport, PayloadChecksComeBeforeAnyTraffic) {
  const uint64_t generation = current_can_generation();
  EXPECT_EQ(error_of([&] {
              canfd_transaction_blocking(1, CanFdMode::Raw, 2, std::vector<uint8_t>(65, 1), generation);
            }),
            "Data length exceeds 64 bytes");
  EXPECT_EQ(error_of([&] { canfd_request(1, 2, std::vector<uint8_t>(7, 1)); }), "Invalid Modbus request length: 7");
  EXPECT_TRUE(bus.calls.empty());
}

// The first read finds nothing and throws, which leaves the connection marked for draining.
TEST_F(CanFdTransport, StaleFramesAreDrainedAfterAFailedExchange) {
  const auto good = sim::rtu_read_response(2, 0x03, std::vector<uint16_t>{5, 6});
  EXPECT_THROW(read2(), NoCanFdResponse);  // leaves the reply pending

  // The stale answer arrives late: drained before the next request goes out.
  bus.clear();
  // The stale reply is consumed by the first drain and the second drain finds silence. Only then
  // is the request sent, and respond queues the real answer. All four calls carry 0x00020108:
  // slave 2, master 1, 8 bytes.
  bus.rx = {{reply_id(1, 2), sim::rtu_read_response(2, 0x03, std::vector<uint16_t>{1, 1})}};
  bus.respond = [&](const Call&) { return std::vector<CanFrame>{{reply_id(1, 2), good}}; };
  EXPECT_EQ(read2(), (std::vector<uint16_t>{5, 6}));
  std::vector<bool> order;
  for (const auto& c : bus.calls) order.push_back(c.tx);
  EXPECT_EQ(order, (std::vector<bool>{false, false, true, false}));  // 2 drains, send, reply
  for (const auto& c : bus.calls) EXPECT_EQ(c.id, 0x00020108u);     // the request's identifier throughout

  // Matched: the next exchange drains nothing.
  bus.clear();
  EXPECT_EQ(read2(), (std::vector<uint16_t>{5, 6}));
  EXPECT_EQ(bus.calls.size(), 2u);

  // A bus that never falls idle: refused after four draining calls, nothing sent.
  bus.clear();
  // The read sends, receives another node's frame, then finds silence and fails. That failure
  // marks the connection for draining again.
  bus.respond = nullptr;
  bus.rx = {{reply_id(7, 7), good}};
  EXPECT_THROW(read2(), Error);  // another node's frame, then silence
  bus.clear();
  // The flood answers every drain, so after four drains the read is refused before any send.
  bus.flood = CanFrame{reply_id(7, 7), good};
  EXPECT_EQ(error_of([&] { read2(); }), "CAN FD receive queue did not become idle after draining stale responses");
  EXPECT_EQ(bus.receives(), 4u);
  EXPECT_TRUE(bus.sent().empty());

  // New host callbacks are a new connection: nothing is drained.
  set_can_tx_callback(&ScriptedBus::on_tx);
  bus.clear();
  bus.rx = {{reply_id(1, 2), good}};
  EXPECT_EQ(read2(), (std::vector<uint16_t>{5, 6}));
  EXPECT_EQ(bus.calls.size(), 2u);
}

TEST_F(CanFdTransport, ConnectionChangedSinceCaptureIsRefused) {
  // The generation is captured before the callbacks are replaced. The transaction is refused with
  // no bus traffic and the in-flight count back at 0.
  const uint64_t captured = current_can_generation();
  set_can_rx_callback(&ScriptedBus::on_rx);  // the host replaces its callbacks
  const auto request = read_request(2, 0x03, 10, 2);
  EXPECT_EQ(error_of([&] { canfd_transaction_blocking(1, CanFdMode::Modbus, 2, request, captured); }),
            "CAN connection changed while the transaction was pending");
  EXPECT_TRUE(bus.calls.empty());
  EXPECT_EQ(can_calls_in_flight(), 0u);
}

// Register requests of two contexts and firmware-update commands from other
// threads: on the bus every send is followed only by the receives of its own
// exchange, and every caller gets its own answer.
TEST_F(CanFdTransport, ParallelExchangesNeverInterleave) {
  // respond recovers the slave and master from the sent identifier. An input read is answered with
  // slave*100 plus the address low byte (the loop index). Anything else gets its first byte back,
  // tagged with the slave.
  bus.respond = [](const Call& c) {
    const uint8_t slave = static_cast<uint8_t>(c.id >> 16);
    const uint8_t master = static_cast<uint8_t>(c.id >> 8);
    std::vector<uint8_t> reply;
    if (c.data.size() >= 8 && c.data[1] == 0x04) {
      reply = sim::rtu_read_response(slave, 0x04, std::vector<uint16_t>{uint16_t(slave * 100 + c.data[3])});
    } else {
      reply = {c.data[0], uint8_t(slave)};  // raw: an echo tagged with the slave
    }
    return std::vector<CanFrame>{{reply_id(master, slave, reply.size()), reply}};
  };
  DeviceContext fd2 = DeviceContext::create(nimbal::ProtocolType::CanFd, 2);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Each read thread uses its slave number as master too. The command thread uses fd2 (master 2)
  // toward slave 3, so all three streams have distinct identifiers.
  for (uint8_t slave : {1, 2}) {
    threads.emplace_back([slave, &wrong] {
      for (uint8_t i = 0; i < 40; ++i) {
        auto v = canfd_read_input_registers(slave, slave, i, 1);
        if (v != std::vector<uint16_t>{uint16_t(slave * 100 + i)}) ++wrong;
      }
    });
  }
  threads.emplace_back([&] {
    for (uint8_t i = 0; i < 40; ++i) {
      const std::vector<uint8_t> cmd{i, 0x33};
      if (send_can_dfu_command(fd2, 3, cmd) != std::vector<uint8_t>{i, 3}) ++wrong;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  std::lock_guard l(bus.mu);
  // 3 threads × 40 exchanges × (one send + one receive) = 240. A drain or a lost exchange would
  // change the count.
  ASSERT_EQ(bus.calls.size(), 240u);
  uint32_t open = 0;
  // Each receive must expect the identifier of the most recent send. An exchange from another
  // thread in between would break the pairing.
  for (const auto& c : bus.calls) {
    if (c.tx) {
      open = c.id;
    } else {
      EXPECT_EQ(c.id, open);
    }
  }
}

TEST_F(CanFdTransport, AFaultInsideTheJobIsReportedAndReleasesEverything) {
  // An adapter whose send handler fails with something other than a library error.
  set_can_owner(CanOwner::Halvex);
  install_can_tx_handler([](uint8_t, uint32_t, std::vector<uint8_t>) { throw std::logic_error("handler broke"); });
  install_can_rx_handler([](uint8_t, uint32_t, uint8_t) { return CanFrame{}; });
  EXPECT_EQ(error_of([&] { read2(); }), "CAN FD transaction task failed: handler broke");
  EXPECT_EQ(can_calls_in_flight(), 0u);
  unregister_can_adapter(CanOwner::Halvex);
  // The request lock went back: the host's callbacks carry the next request.
  bus.rx = {{reply_id(1, 2), sim::rtu_read_response(2, 0x03, std::vector<uint16_t>{3, 4})}};
  // This read only succeeds through the host callbacks if the failed transaction released its lock
  // and the adapter is gone.
  EXPECT_EQ(read2(), (std::vector<uint16_t>{3, 4}));
}

// Firmware-update commands over CAN 2.0 share the scripted bus.
using CanDfuCommand = CanFdTransport;

TEST_F(CanDfuCommand, Can2SendsOneFrameAndTakesOnlyTheSlavesReply) {
  DeviceContext ctx = DeviceContext::create(nimbal::ProtocolType::Can, 0);
  LogCapture log;
  const std::vector<uint8_t> command{0x01, 0x02, 0x03};
  // Another hand's traffic first: skipped, not taken for the answer.
  bus.rx = {{0x100, {9, 9}}, {384, {0xAA, 0x0A}}};
  EXPECT_EQ(send_can_dfu_command(ctx, 3, command), (std::vector<uint8_t>{0xAA, 0x0A}));
  auto sent = bus.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 384u);
  EXPECT_EQ(sent[0].data, command);
  EXPECT_EQ(bus.receives(), 2u);
  for (const auto& c : bus.calls) {
    if (!c.tx) {
      EXPECT_EQ(c.id, 0u) << "receives ask for any identifier";
    }
  }
  EXPECT_TRUE(log.contains(Level::Debug, "CAN DFU response from slave 3: ID=0x180, data=0xaa, 0x0a"));

  // Only other nodes, then silence: no response.
  bus.clear();
  log.clear();
  bus.rx = {{0x100, {9, 9}}};
  // The 0x100 frame is skipped and the empty default frame ends the wait. Its id 0 and empty data
  // show in the debug line.
  EXPECT_EQ(error_of([&] { send_can_dfu_command(ctx, 3, command); }), "No response from slave");
  EXPECT_TRUE(log.contains(Level::Debug, "CAN DFU response from slave 3: ID=0x0, data="));
}

TEST_F(CanDfuCommand, RefusedWithoutTraffic) {
  DeviceContext can = DeviceContext::create(nimbal::ProtocolType::Can, 0);
  DeviceContext other = DeviceContext::create(nimbal::ProtocolType::Auto, 0);
  const std::vector<uint8_t> command{0x01};
  // Slave 16 is refused on a CAN context. The Auto context has no CAN interface. Neither refusal
  // sends or receives anything.
  EXPECT_EQ(error_of([&] { send_can_dfu_command(can, 16, command); }), "Invalid slave ID");
  EXPECT_EQ(error_of([&] { send_can_dfu_command(other, 1, command); }), "CAN interface not available");
  EXPECT_TRUE(bus.calls.empty());
}

TEST_F(CanDfuCommand, CanFdRawFailures) {
  DeviceContext ctx = DeviceContext::create(nimbal::ProtocolType::CanFd, 1);
  const std::vector<uint8_t> command{0x01, 0x02};
  // Nothing is queued, so the first command times out.
  EXPECT_THROW(send_can_dfu_command(ctx, 2, command), NoCanFdResponse);
  set_can_rx_callback(&ScriptedBus::on_rx);
  bus.clear();
  // Four frames, each from the wrong slave or the wrong master. The transport stops after the
  // fourth without a match.
  bus.rx = {{reply_id(1, 3), {1}}, {reply_id(2, 2), {1}}, {reply_id(1, 3), {1}}, {reply_id(1, 3), {1}}};
  EXPECT_EQ(error_of([&] { send_can_dfu_command(ctx, 2, command); }),
            "No matching CAN FD response for function 0x00");
}

}  // namespace
