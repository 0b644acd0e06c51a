// Register reads and writes on a Modbus RTU context, against the simulated
// hand on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "device/device_context.h"
#include "device/register_ops.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "sim/rtu_wire.h"
#include "sim/sim_modbus_hand.h"

using namespace nimbal;
using namespace std::chrono_literals;
using sim::Fault;
using sim::RegisterKind;

namespace {

using Lines = std::vector<std::pair<Level, std::string>>;

// The device-context records of the capture, in order.
Lines ctx_lines(const LogCapture& cap) {
  // Keeps only records whose target is the device-context target, with their level and message, in
  // capture order. Expectations then ignore logging from other targets.
  Lines out;
  for (const auto& r : cap.records()) {
    if (r.target == targets::kDeviceCtx) out.emplace_back(r.level, r.message);
  }
  return out;
}

// Returns the what() text of any std::exception thrown by f, or an empty string if nothing is
// thrown.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  // Reads a fixed stride of three characters, two digits and one separator, so it needs single
  // spaces. "01 04" reads at 0 and then at 3.
  for (size_t i = 0; i + 1 < s.size(); i += 3) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// hand is declared first, so its path exists when ctx opens it. cap is declared last, so it is
// destroyed first and ctx closes the port before hand goes away.
class RtuRegisters : public ::testing::Test {
 protected:
  sim::SimModbusHand hand{{1, nimbal::HardwareType::Tesso2Basic}, {2, nimbal::HardwareType::Tesso1Basic}};
  DeviceContext ctx = DeviceContext::open(hand.path(), 115200);
  sim::ModbusHandModel& model = hand.model();
  LogCapture cap;
};

// Request texts that open both the log lines and the error messages, which add " failed" or "
// failed after 2 attempts".
const std::string kInput2000 = "slave[1] read_input_registers(address: 2000, count: 24)";
const std::string kHolding901 = "slave[1] read_holding_registers(address: 901, count: 1)";

}  // namespace

TEST_F(RtuRegisters, EachFunctionCodeRoundTrip) {
  // Expects the model's value of 800 at each holding register from 930 to 935 on the Tesso2Basic
  // slave.
  EXPECT_EQ(read_holding_registers(ctx, 1, 930, 6), std::vector<uint16_t>(6, 800));
  EXPECT_EQ(read_input_registers(ctx, 1, 2000, 24, false), model.get_range(1, RegisterKind::Input, 2000, 24));
  write_single_register(ctx, 1, 1009, 1, false);
  EXPECT_EQ(model.get(1, RegisterKind::Holding, 1009), 1);
  const std::vector<uint16_t> positions{100, 100};
  write_multiple_registers(ctx, 1, 1010, positions, false);
  EXPECT_EQ(model.get_range(1, RegisterKind::Holding, 1010, 2), positions);
  EXPECT_EQ(read_holding_registers(ctx, 1, 1010, 2), positions);

  // The hand received exactly the standard frames.
  auto frames = hand.front().frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[1], hex("01 04 07 D0 00 18 F0 8D"));
  EXPECT_EQ(frames[2], hex("01 06 03 F1 00 01 19 BD"));
  EXPECT_EQ(frames[3], hex("01 10 03 F2 00 02 04 00 64 00 64 29 F6"));

  // A successful call logs one Trace line with its request text and nothing more.
  EXPECT_EQ(ctx_lines(cap), (Lines{
                                {Level::Trace, "slave[1] read_holding_registers(address: 930, count: 6)"},
                                {Level::Trace, kInput2000},
                                {Level::Trace, "slave[1] write_single_register(address: 1009, value: 1)"},
                                {Level::Trace, "slave[1] write_multiple_registers(address: 1010, data: [100, 100])"},
                                {Level::Trace, "slave[1] read_holding_registers(address: 1010, count: 2)"},
                            }));
}

TEST_F(RtuRegisters, WrappersAndText) {
  EXPECT_EQ(read_holding_register(ctx, 1, 901), 1);
  EXPECT_TRUE(read_holding_register_bool(ctx, 1, 904));
  EXPECT_FALSE(read_holding_register_bool(ctx, 1, 905));
  EXPECT_EQ(read_input_register(ctx, 2, 2024), 12100);
  model.set_text(1, 3010, 10, "QZXBR2401000001");
  EXPECT_EQ(read_input_registers_as_string(ctx, 1, 3010, 10), "QZXBR2401000001");
  // Each text read covers ten registers. 3010 returns what set_text just stored, and 3000 returns
  // the model's own text.
  EXPECT_EQ(read_input_registers_as_string(ctx, 1, 3000, 10), "V2.0.9");
  EXPECT_EQ(read_input_registers_with_retry(ctx, 1, 2025, 1), std::vector<uint16_t>{0});
  EXPECT_EQ(read_input_registers_without_retry(ctx, 1, 2000, 6), model.get_range(1, RegisterKind::Input, 2000, 6));
}

TEST_F(RtuRegisters, ExceptionSurfacesByName) {
  // Holding reads retry every kind of failure.
  EXPECT_EQ(error_of([&] { read_holding_registers(ctx, 1, 1, 1); }),
            "slave[1] read_holding_registers(address: 1, count: 1) failed after 2 attempts");
  // Single form.
  EXPECT_EQ(error_of([&] { read_input_registers(ctx, 1, 5, 2, false); }),
            "slave[1] read_input_registers(address: 5, count: 2) failed");
  // An exception code without a name.
  model.add_fault(1, Fault::exception(7));
  EXPECT_EQ(error_of([&] { read_input_registers(ctx, 1, 2025, 1, false); }),
            "slave[1] read_input_registers(address: 2025, count: 1) failed");
  const std::string h = "slave[1] read_holding_registers(address: 1, count: 1)";
  const std::string i = "slave[1] read_input_registers(address: 5, count: 2)";
  const std::string b = "slave[1] read_input_registers(address: 2025, count: 1)";
  EXPECT_EQ(ctx_lines(cap), (Lines{
                                {Level::Trace, h},
                                {Level::Warn, h + " failed with exception: IllegalDataAddress, retry 0/2"},
                                {Level::Warn, h + " failed with exception: IllegalDataAddress, retry 1/2"},
                                {Level::Trace, i},
                                {Level::Warn, i + " failed with exception: IllegalDataAddress"},
                                {Level::Trace, b},
                                {Level::Warn, b + " failed with exception: Custom(7)"},
                            }));
  // 4 requests: two holding attempts, one input attempt, and one request that used up the
  // exception(7) fault.
  EXPECT_EQ(model.request_count(), 4u);
}

TEST_F(RtuRegisters, SilentSlaveEndsAttemptAtTimeLimit) {
  // kAlways keeps the silence fault for every request instead of using it up once.
  model.add_fault(1, Fault::silence(), sim::kAlways);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { read_input_registers_without_retry(ctx, 1, 2000, 24); }), kInput2000 + " failed");
  auto one = std::chrono::steady_clock::now() - start;
  // One attempt lasts at least its 100 ms time limit.
  EXPECT_GE(one, 100ms);
  EXPECT_LT(one, 2s);
  // In the single form a timeout is logged at Debug with no retry counter.
  EXPECT_EQ(ctx_lines(cap), (Lines{{Level::Trace, kInput2000}, {Level::Debug, kInput2000 + " timeout"}}));
  EXPECT_EQ(model.request_count(), 1u);

  // Two attempts take two time limits.
  cap.clear();
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { read_holding_registers(ctx, 1, 901, 1); }), kHolding901 + " failed after 2 attempts");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // The Trace line is logged once per call, not once per attempt. Each timed-out attempt adds a
  // Warn with its counter.
  EXPECT_EQ(ctx_lines(cap), (Lines{{Level::Trace, kHolding901},
                                   {Level::Warn, kHolding901 + " timeout, retry 0/2"},
                                   {Level::Warn, kHolding901 + " timeout, retry 1/2"}}));
  // 1 from the first read plus 2 attempts here.
  EXPECT_EQ(model.request_count(), 3u);
}

TEST_F(RtuRegisters, FirstAttemptTimesOutSecondSucceeds) {
  // A fault added without a count is used up by the first request only, so the second attempt gets
  // the value.
  model.add_fault(1, Fault::silence());
  EXPECT_EQ(read_holding_registers(ctx, 1, 901, 1), std::vector<uint16_t>{1});
  EXPECT_EQ(ctx_lines(cap), (Lines{{Level::Trace, kHolding901}, {Level::Warn, kHolding901 + " timeout, retry 0/2"}}));
  EXPECT_EQ(model.request_count(), 2u);
}

TEST_F(RtuRegisters, WriteSingleRetryRules) {
  const std::string reboot = "slave[1] write_single_register(address: 1009, value: 1)";
  model.add_fault(1, Fault::silence());
  // Single form: a timeout fails the write after one request and is logged at Debug.
  EXPECT_EQ(error_of([&] { write_single_register(ctx, 1, 1009, 1, false); }), reboot + " failed");
  EXPECT_EQ(model.request_count(), 1u);

  // Retry form: an exception is retried like a time-out.
  const std::string led = "slave[1] write_single_register(address: 5, value: 1)";
  // Address 5 is not in the model, so both attempts draw an exception: 1 + 2 = 3 requests.
  EXPECT_EQ(error_of([&] { write_single_register(ctx, 1, 5, 1, true); }), led + " failed after 2 attempts");
  EXPECT_EQ(model.request_count(), 3u);

  // The exception fault is used up by the first attempt, and the retry writes 0: 3 + 2 = 5
  // requests.
  model.add_fault(1, Fault::exception(2));
  write_single_register(ctx, 1, 904, 0, true);
  EXPECT_EQ(model.get(1, RegisterKind::Holding, 904), 0);
  EXPECT_EQ(model.request_count(), 5u);

  const std::string off = "slave[1] write_single_register(address: 904, value: 0)";
  EXPECT_EQ(ctx_lines(cap), (Lines{
                                {Level::Trace, reboot},
                                {Level::Debug, reboot + " timeout"},
                                {Level::Trace, led},
                                {Level::Warn, led + " failed with exception: IllegalDataAddress, retry 0/2"},
                                {Level::Warn, led + " failed with exception: IllegalDataAddress, retry 1/2"},
                                {Level::Trace, off},
                                {Level::Warn, off + " failed with exception: IllegalDataAddress, retry 0/2"},
                            }));
}

TEST_F(RtuRegisters, WriteMultipleRetryRules) {
  const std::vector<uint16_t> six(6, 100);
  const std::string pos = "slave[1] write_multiple_registers(address: 1010, data: [100, 100, 100, 100, 100, 100])";

  // Single form: a time-out counts as done, logged at warn.
  model.add_fault(1, Fault::silence());
  // Single form: the write returns normally after a timeout, but it logs at Warn, where
  // write_single_register logs at Debug.
  write_multiple_registers(ctx, 1, 1010, six, false);
  EXPECT_EQ(model.request_count(), 1u);
  // Single form: a client error (corrupted reply) counts as done too.
  model.add_fault(1, Fault::corrupt_crc());
  write_multiple_registers(ctx, 1, 1010, six, false);
  EXPECT_EQ(model.request_count(), 2u);
  // Single form: an exception fails the write with the exception.
  model.add_fault(1, Fault::exception(3));
  try {
    write_multiple_registers(ctx, 1, 1010, six, false);
    ADD_FAILURE() << "exception response accepted";
  } catch (const ModbusException& e) {
    EXPECT_EQ(e.code(), 3);
    EXPECT_STREQ(e.what(), "Modbus exception: IllegalDataValue");
  }
  EXPECT_EQ(model.request_count(), 3u);

  // Retry form: an exception ends the write at once, without a second attempt.
  model.add_fault(1, Fault::exception(2));
  EXPECT_EQ(error_of([&] { write_multiple_registers(ctx, 1, 1010, six, true); }),
            "Modbus exception: IllegalDataAddress");
  EXPECT_EQ(model.request_count(), 4u);
  // Retry form: two time-outs fail the write.
  model.add_fault(1, Fault::silence(), 2);
  EXPECT_EQ(error_of([&] { write_multiple_registers(ctx, 1, 1010, six, true); }), pos + " failed after 2 attempts");
  EXPECT_EQ(model.request_count(), 6u);

  // More values than one request holds are refused before sending: a
  // failure in both forms, and nothing reaches the hand.
  const std::vector<uint16_t> many(124, 1);
  const std::string big = fmt::format("slave[1] write_multiple_registers(address: 1010, data: [{}])",
                                      fmt::join(many, ", "));
  EXPECT_EQ(error_of([&] { write_multiple_registers(ctx, 1, 1010, many, false); }), big + " failed");
  EXPECT_EQ(error_of([&] { write_multiple_registers(ctx, 1, 1010, many, true); }), big + " failed after 2 attempts");
  // Both refused writes send nothing, so the count stays at 6 even though the retry form logs two
  // attempts.
  EXPECT_EQ(model.request_count(), 6u);

  auto lines = ctx_lines(cap);
  // 16 lines: two each for the first four writes, three for the timed-out retry write, two for the
  // refused single write and three for the refused retry write. Indexes 4, 6 and 13 are the Trace
  // lines not checked.
  ASSERT_EQ(lines.size(), 16u);
  const std::string refusal = " failed: Refused(\"too many registers to write: 124 (at most 123)\")";
  EXPECT_EQ(lines[11], (std::pair{Level::Trace, big}));
  EXPECT_EQ(lines[12], (std::pair{Level::Warn, big + refusal}));
  EXPECT_EQ(lines[14], (std::pair{Level::Warn, big + refusal + ", retry 0/2"}));
  EXPECT_EQ(lines[15], (std::pair{Level::Warn, big + refusal + ", retry 1/2"}));
  EXPECT_EQ(lines[0], (std::pair{Level::Trace, pos}));
  EXPECT_EQ(lines[1], (std::pair{Level::Warn, pos + " timeout"}));
  EXPECT_EQ(lines[2], (std::pair{Level::Trace, pos}));
  EXPECT_EQ(lines[3].first, Level::Warn);
  EXPECT_TRUE(lines[3].second.starts_with(pos + " failed: Protocol(\"CRC mismatch: received 0x")) << lines[3].second;
  EXPECT_EQ(lines[5], (std::pair{Level::Warn, pos + " failed with exception: IllegalDataValue"}));
  EXPECT_EQ(lines[7], (std::pair{Level::Warn, pos + " failed with exception: IllegalDataAddress, retry 0/2"}));
  EXPECT_EQ(lines[8], (std::pair{Level::Trace, pos}));
  EXPECT_EQ(lines[9], (std::pair{Level::Warn, pos + " timeout, retry 0/2"}));
  EXPECT_EQ(lines[10], (std::pair{Level::Warn, pos + " timeout, retry 1/2"}));
}

TEST_F(RtuRegisters, ClientErrorIsRetriedByReads) {
  // The corrupted reply counts as a client error. The holding read retries it, so the second
  // attempt returns 1 after one Warn that carries the CRC text and "retry 0/2".
  model.add_fault(1, Fault::corrupt_crc());
  EXPECT_EQ(read_holding_registers(ctx, 1, 901, 1), std::vector<uint16_t>{1});
  auto lines = ctx_lines(cap);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].first, Level::Warn);
  EXPECT_TRUE(lines[1].second.starts_with(kHolding901 + " failed: Protocol(\"CRC mismatch")) << lines[1].second;
  EXPECT_TRUE(lines[1].second.ends_with("\"), retry 0/2")) << lines[1].second;
}

TEST_F(RtuRegisters, LateReplyDoesNotPolluteNextRequest) {
  // The motor status reply leaves 150 ms late, after the attempt gave up.
  model.add_fault(1, Fault::delayed(150ms));
  EXPECT_EQ(error_of([&] { read_input_registers_without_retry(ctx, 1, 2000, 6); }),
            "slave[1] read_input_registers(address: 2000, count: 6) failed");
  // 150 ms later the delayed reply has been sent. wait_sent then confirms it was written into the
  // port before the next read starts.
  std::this_thread::sleep_for(150ms);  // the late reply now waits in the port
  ASSERT_TRUE(hand.pty().wait_sent(1s));
  // Same function and count, so a stale reply would pass every check.
  EXPECT_EQ(read_input_registers_without_retry(ctx, 1, 2006, 6), model.get_range(1, RegisterKind::Input, 2006, 6));
  EXPECT_EQ(read_input_registers_without_retry(ctx, 1, 2012, 6), model.get_range(1, RegisterKind::Input, 2012, 6));
}

TEST(RtuLateReply, ArrivingDuringNextRequestIsDrained) {
  // At 2400 bit/s the line must stay quiet for ten characters (about 42 ms)
  // before a request may follow a failed one.
  sim::SimModbusHand hand;
  DeviceContext ctx = DeviceContext::open(hand.path(), 2400);
  sim::ModbusHandModel& model = hand.model();
  // Values 100 to 111 give the reply for 2000 and the reply for 2006 different contents, so a
  // stale reply would show up as a wrong value.
  std::vector<uint16_t> regs(12);
  for (size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<uint16_t>(100 + i);
  model.set_range(1, RegisterKind::Input, 2000, regs);
  // The reply leaves 20 ms after the attempt gave up: once the next request
  // has begun, not while the line sits idle in between.
  model.add_fault(1, Fault::delayed(120ms));
  EXPECT_EQ(error_of([&] { read_input_registers_without_retry(ctx, 1, 2000, 6); }),
            "slave[1] read_input_registers(address: 2000, count: 6) failed");
  // Same function and count, so the late reply would pass every check.
  EXPECT_EQ(read_input_registers_without_retry(ctx, 1, 2006, 6), model.get_range(1, RegisterKind::Input, 2006, 6));
  EXPECT_EQ(read_input_registers_without_retry(ctx, 1, 2000, 6), model.get_range(1, RegisterKind::Input, 2000, 6));
  // 3 requests, one per call: the late reply does not count as a request.
  EXPECT_EQ(model.request_count(), 3u);
}

TEST_F(RtuRegisters, SlaveAnsweringAfterTheTimeLimitNeverAnswersTheNextRead) {
  std::vector<uint16_t> regs(12);
  // Values 300 to 311 make each six-register window distinct, so a reply taken by the wrong read
  // changes the result.
  for (size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<uint16_t>(300 + i);
  model.set_range(1, RegisterKind::Input, 2000, regs);
  const std::vector<uint16_t> at2000(regs.begin(), regs.begin() + 6);
  const std::vector<uint16_t> at2006(regs.begin() + 6, regs.end());
  // Every reply leaves 130 ms after its request, 30 ms after the time limit.
  model.add_fault(1, Fault::delayed(130ms), sim::kAlways);
  // A read either fails or returns its own registers; with a retry the
  // repeated request may take the first one's late reply.
  auto read = [&](uint16_t address, bool retry) -> std::vector<uint16_t> {
    try {
      // An Error from a failed read turns into an empty vector, which the checks below accept as a
      // failure.
      return read_input_registers(ctx, 1, address, 6, retry);
    } catch (const Error&) {
      return {};
    }
  };
  // Five rounds in each form. With retry, a second attempt may meet the first attempt's late
  // reply.
  for (bool retry : {false, true}) {
    for (int round = 0; round < 5; ++round) {
      const auto first = read(2000, retry);
      const auto second = read(2006, retry);
      EXPECT_TRUE(first.empty() || first == at2000) << fmt::format("retry {}, round {}: {}", retry, round, first);
      EXPECT_TRUE(second.empty() || second == at2006) << fmt::format("retry {}, round {}: {}", retry, round, second);
    }
  }
}

TEST_F(RtuRegisters, ReplyBehindAStrayByteNeverAnswersTheNextRead) {
  std::vector<uint16_t> regs(12);
  for (size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<uint16_t>(2000 + i);
  model.set_range(1, RegisterKind::Input, 2000, regs);
  const std::vector<uint16_t> at2006(regs.begin() + 6, regs.end());
  for (int round = 0; round < 5; ++round) {
    // A stray byte fails the read at once; the real reply follows 40 ms later.
    model.add_fault(1, Fault::stray_byte_then(40ms));
    EXPECT_EQ(error_of([&] { read_input_registers_without_retry(ctx, 1, 2000, 6); }),
              "slave[1] read_input_registers(address: 2000, count: 6) failed");
    // The next read of the slave drops that reply and gets its own.
    EXPECT_EQ(read_input_registers_without_retry(ctx, 1, 2006, 6), at2006) << "round " << round;
  }
  // 10 = 5 rounds × 2 reads. The stray byte and the late reply add no requests.
  EXPECT_EQ(model.request_count(), 10u);
}

TEST_F(RtuRegisters, WaitAfterTimeOutKeepsTheNextReadsWholeWindow) {
  // No late reply comes: the next read waits out the whole reply window
  // before it goes out, and still has its own window for the answer.
  model.add_fault(1, Fault::silence());
  EXPECT_EQ(error_of([&] { read_input_registers_without_retry(ctx, 1, 2000, 6); }),
            "slave[1] read_input_registers(address: 2000, count: 6) failed");
  EXPECT_EQ(read_input_registers_without_retry(ctx, 1, 2006, 6), model.get_range(1, RegisterKind::Input, 2006, 6));
  EXPECT_EQ(model.request_count(), 2u);
}

TEST_F(RtuRegisters, TimeOutThenOtherSlaveKeepsTheQuietGap) {
  // Slave 1's late answer leaves from a talker of its own, so that slave 2's
  // answer does not queue behind it.
  std::promise<sim::RtuReply> held;
  // The talker sends the held reply after its delay without blocking the pty handler. If no reply
  // comes within 5 s it just returns, and the jthread joins at the end of the test.
  std::jthread talker([&pty = hand.pty(), reply = held.get_future()]() mutable {
    if (reply.wait_for(5s) != std::future_status::ready) return;
    sim::RtuReply r = reply.get();
    std::this_thread::sleep_for(r.delay);
    pty.send(std::move(r.bytes));
  });
  // Replies with no delay are sent at once as the handler's return value. Only the delayed reply
  // goes to the talker.
  hand.pty().set_handler([&](std::span<const uint8_t> received) {
    sim::Bytes now;
    for (auto& r : hand.front().on_bytes(received)) {
      if (r.delay.count() > 0) {
        held.set_value(std::move(r));
      } else {
        now.insert(now.end(), r.bytes.begin(), r.bytes.end());
      }
    }
    return now;
  });
  const auto late = 180ms;
  model.add_fault(1, Fault::delayed(late));
  EXPECT_EQ(error_of([&] { read_input_registers_without_retry(ctx, 1, 2000, 6); }),
            "slave[1] read_input_registers(address: 2000, count: 6) failed");
  EXPECT_EQ(read_input_registers_without_retry(ctx, 2, 2000, 6), model.get_range(2, RegisterKind::Input, 2000, 6));
  // Slave 2 was asked before slave 1's late reply left: it did not wait for it.
  auto times = model.request_times();
  ASSERT_EQ(times.size(), 2u);
  // Slave 2's request came less than 180 ms after slave 1's, so it did not wait for slave 1's late
  // reply.
  EXPECT_LT(times[1], times[0] + late);
  // Slave 1's late reply still counts against slave 1's next read.
  EXPECT_EQ(read_input_registers_without_retry(ctx, 1, 2006, 6), model.get_range(1, RegisterKind::Input, 2006, 6));
  EXPECT_EQ(model.request_count(), 3u);
  // Removes the handler before held, which it captures by reference, goes out of scope.
  hand.pty().set_handler(nullptr);
}

TEST_F(RtuRegisters, ReaddressingBetweenSlaves) {
  EXPECT_EQ(ctx.protocol(), nimbal::ProtocolType::Modbus);
  EXPECT_EQ(ctx.port_name(), hand.path());
  EXPECT_EQ(ctx.serial_baudrate(), 115200u);
  // rtu_slave_id starts at the id given at open and then follows each request's slave.
  EXPECT_EQ(ctx.rtu_slave_id(), 1);
  EXPECT_EQ(read_holding_register(ctx, 1, 1000), 1);
  EXPECT_EQ(read_holding_register(ctx, 2, 1000), 2);
  EXPECT_EQ(ctx.rtu_slave_id(), 2);
  EXPECT_EQ(read_holding_register(ctx, 2, 1002), 2);  // Tesso1 force level
  write_single_register(ctx, 2, 904, 0, true);
  EXPECT_EQ(model.get(2, RegisterKind::Holding, 904), 0);
  EXPECT_EQ(model.get(1, RegisterKind::Holding, 904), 1);
  EXPECT_EQ(read_holding_register(ctx, 1, 1000), 1);
  EXPECT_EQ(ctx.rtu_slave_id(), 1);

  std::vector<uint8_t> slaves;
  for (const auto& f : hand.front().frames()) slaves.push_back(f[0]);
  // Slaves in call order: read 1000 on slave 1, read 1000 and 1002 on slave 2, write on slave 2,
  // read on slave 1.
  EXPECT_EQ(slaves, (std::vector<uint8_t>{1, 2, 2, 2, 1}));

  // A failed read keeps the slave last addressed.
  EXPECT_EQ(error_of([&] { read_input_registers_without_retry(ctx, 9, 2000, 1); }),
            "slave[9] read_input_registers(address: 2000, count: 1) failed");
  // Addressing happens before the attempt, so the id is 9 even though no slave 9 answers.
  EXPECT_EQ(ctx.rtu_slave_id(), 9);
}

TEST_F(RtuRegisters, WrapperMessages) {
  EXPECT_EQ(error_of([&] { read_holding_register(ctx, 1, 1); }),
            "Failed, slave[1] read_holding_registers(address: 1, count: 1) failed after 2 attempts");
  EXPECT_EQ(error_of([&] { read_input_register(ctx, 1, 5); }),
            "Failed, slave[1] read_input_registers(address: 5, count: 1) failed after 2 attempts");
}

TEST_F(RtuRegisters, SilentReads) {
  // A silent read still readdresses the context to the slave it names.
  EXPECT_EQ(read_holding_registers_silent(ctx, 2, 901, 1), std::vector<uint16_t>{1});
  EXPECT_EQ(ctx.rtu_slave_id(), 2);
  EXPECT_EQ(read_input_registers_silent(ctx, 1, 2000, 2), model.get_range(1, RegisterKind::Input, 2000, 2));
  EXPECT_EQ(error_of([&] { read_holding_registers_silent(ctx, 1, 1, 1); }), "Read failed (silent mode for scanning)");
  model.add_fault(1, Fault::silence());
  EXPECT_EQ(error_of([&] { read_input_registers_silent(ctx, 1, 2000, 1); }), "Read failed (silent mode for scanning)");
  // Two successes, one exception and one silence each take one attempt.
  EXPECT_EQ(model.request_count(), 4u);  // one attempt each
  // Silent reads log nothing to the device-context target, even on failure.
  EXPECT_TRUE(ctx_lines(cap).empty());
}

TEST_F(RtuRegisters, CloseDisconnectsAndFreesThePort) {
  // A second open of the same pseudo-terminal fails while ctx holds it.
  EXPECT_THROW(DeviceContext::open(hand.path(), 115200), Error);  // held by ctx
  ctx.close();
  // After close the context still has its client, but that client is disconnected. A read is
  // refused with a Transport error in the log.
  EXPECT_TRUE(ctx.has_modbus_client());
  EXPECT_EQ(error_of([&] { read_input_registers_without_retry(ctx, 1, 2000, 1); }),
            "slave[1] read_input_registers(address: 2000, count: 1) failed");
  EXPECT_EQ(ctx_lines(cap).back(),
            (std::pair{Level::Warn, std::string("slave[1] read_input_registers(address: 2000, count: 1) failed: "
                                                "Transport(\"Modbus RTU client is disconnected\")")}));
  // The port is free again after close, so a new context opens it and reads.
  auto again = DeviceContext::open(hand.path(), 115200);
  EXPECT_EQ(read_holding_register(again, 1, 901), 1);
}

TEST(RegisterOpsNoTransport, EveryOperationRefused) {
  LogCapture cap;
  for (auto protocol : {nimbal::ProtocolType::Auto, nimbal::ProtocolType::Can, nimbal::ProtocolType::EtherCAT}) {
    // These protocol types give a context with no RTU client, so every operation throws the
    // not-initialized message.
    auto ctx = DeviceContext::create(protocol, 1);
    const std::vector<uint16_t> none;
    const std::string msg = "Modbus RTU context is not initialized";
    EXPECT_EQ(error_of([&] { read_holding_registers(ctx, 1, 0, 0); }), msg);
    EXPECT_EQ(error_of([&] { read_input_registers(ctx, 1, 0, 1, true); }), msg);
    EXPECT_EQ(error_of([&] { write_single_register(ctx, 1, 0, 1, true); }), msg);
    EXPECT_EQ(error_of([&] { write_multiple_registers(ctx, 1, 0, none, false); }), msg);
    EXPECT_EQ(error_of([&] { read_holding_registers_silent(ctx, 1, 0, 1); }), msg);
    EXPECT_EQ(error_of([&] { read_input_registers_silent(ctx, 1, 0, 1); }), msg);
  }
  // A CAN FD context has no RTU client for the silent reads either.
  auto canfd = DeviceContext::create(nimbal::ProtocolType::CanFd, 1);
  EXPECT_EQ(error_of([&] { read_holding_registers_silent(canfd, 1, 0, 1); }), "Modbus RTU context is not initialized");
  auto lines = ctx_lines(cap);
  // 12 = 3 protocols × 4 logged operations. The two silent reads per protocol and the CAN FD read
  // log nothing.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], (std::pair{Level::Trace, std::string("slave[1] read_holding_registers(address: 0, count: 0)")}));
  // An empty write list is logged as "data: []" before the refusal.
  EXPECT_EQ(lines[3], (std::pair{Level::Trace, std::string("slave[1] write_multiple_registers(address: 0, data: [])")}));
}

TEST(RegisterOpsOpen, MissingPortErrorUnchanged) {
  // A port path that does not exist makes open throw Error.
  EXPECT_THROW(DeviceContext::open("/dev/nonexistent-nimbal-port", 115200), Error);
}
