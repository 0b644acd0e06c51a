#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "device/rtu_client.h"
#include "sim/rtu_wire.h"
#include "support/scripted_transport.h"

using namespace nimbal;
using namespace std::chrono_literals;
using nimbal::testing::ScriptedReply;
using nimbal::testing::ScriptedTransport;

namespace {

SteadyTime soon() { return std::chrono::steady_clock::now() + std::chrono::milliseconds(100); }

struct Rig {
  std::shared_ptr<ScriptedTransport::State> state;
  ModbusRtuClient client;
  explicit Rig(uint8_t slave = 1) : Rig(std::make_unique<ScriptedTransport>(), slave) {}

 private:
  Rig(std::unique_ptr<ScriptedTransport> t, uint8_t slave) : state(t->state()), client(std::move(t), slave) {}
};

std::vector<uint8_t> with_bad_crc(std::vector<uint8_t> f) {
  f.back() ^= 0x5A;
  return f;
}

// What a call ended with: values, or the kind and text of its error.
std::string outcome(const std::function<std::vector<uint16_t>()>& call) {
  try {
    auto v = call();
    std::string s = "ok";
    // gcc 12 at -O3 takes the copy inside operator+ for an overlapping one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    for (auto x : v) s += " " + std::to_string(x);
#pragma GCC diagnostic pop
    return s;
  } catch (const ModbusException& e) {
    return "exception " + e.name();
  } catch (const RtuTimeout&) {
    return "timeout";
  } catch (const RtuClientError& e) {
    return e.debug();
  }
}

}  // namespace

TEST(RtuClient, ExceptionNames) {
  const std::pair<uint8_t, const char*> names[] = {
      {1, "IllegalFunction"},      {2, "IllegalDataAddress"},     {3, "IllegalDataValue"},
      {4, "ServerDeviceFailure"},  {5, "Acknowledge"},            {6, "ServerDeviceBusy"},
      {8, "MemoryParityError"},    {10, "GatewayPathUnavailable"}, {11, "GatewayTargetDevice"},
      {7, "Custom(7)"},            {0, "Custom(0)"},              {255, "Custom(255)"},
  };
  for (auto [code, name] : names) EXPECT_EQ(modbus_exception_name(code), name);
}

TEST(RtuClient, ReadResponsesTable) {
  const std::vector<uint16_t> two{0x1234, 0xBEEF};
  const std::vector<uint16_t> three{1, 2, 3};
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string expected;
  };
  const Case cases[] = {
      {"good", {sim::rtu_read_response(1, 0x03, two)}, "ok 4660 48879"},
      {"good in one-byte chunks", {sim::rtu_read_response(1, 0x03, two), 1}, "ok 4660 48879"},
      {"trailing bytes ignored", {[&] {
         auto f = sim::rtu_read_response(1, 0x03, two);
         f.push_back(0x00);
         return f;
       }()},
       "ok 4660 48879"},
      {"exception 2", {sim::rtu_exception(1, 0x03, 2)}, "exception IllegalDataAddress"},
      {"exception 7", {sim::rtu_exception(1, 0x03, 7)}, "exception Custom(7)"},
      {"silence", {}, "timeout"},
      {"truncated", {[&] {
         auto f = sim::rtu_read_response(1, 0x03, two);
         f.resize(5);
         return f;
       }()},
       "timeout"},
      {"bad crc", {with_bad_crc(sim::rtu_read_response(1, 0x03, two))},
       "Protocol(\"CRC mismatch: received 0xF38E, computed 0xA98E\")"},
      {"bad exception crc", {with_bad_crc(sim::rtu_exception(1, 0x03, 2))},
       "Protocol(\"CRC mismatch: received 0xABC0, computed 0xF1C0\")"},
      {"wrong slave", {sim::rtu_read_response(2, 0x03, two)},
       "Protocol(\"response from slave 2, expected slave 1\")"},
      {"wrong function", {sim::rtu_read_response(1, 0x04, two)},
       "Protocol(\"response with function code 0x04, expected 0x03\")"},
      {"wrong count", {sim::rtu_read_response(1, 0x03, three)},
       "Protocol(\"byte count 6 in response, expected 4\")"},
      {"hang-up", {{}, 0, std::string("device disconnected")}, "Transport(\"device disconnected\")"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.state->replies.push_back(c.reply);
    EXPECT_EQ(outcome([&] { return rig.client.read_holding_registers(901, 2, soon()); }), c.expected) << c.name;
    ASSERT_EQ(rig.state->written.size(), 1u) << c.name;
    EXPECT_EQ(rig.state->written[0], (std::vector<uint8_t>{0x01, 0x03, 0x03, 0x85, 0x00, 0x02, 0xD5, 0xA6})) << c.name;
  }
}

TEST(RtuClient, WriteResponsesTable) {
  const std::vector<uint16_t> vals{100, 100};
  struct Case {
    const char* name;
    bool multiple;
    std::vector<uint8_t> reply;
    std::string expected;
  };
  const Case cases[] = {
      {"single echo", false, sim::rtu_write_echo(1, 0x06, 1009, 1), "ok"},
      {"single wrong echo", false, sim::rtu_write_echo(1, 0x06, 1009, 2),
       "Protocol(\"write response does not echo the request\")"},
      {"single exception", false, sim::rtu_exception(1, 0x06, 4), "exception ServerDeviceFailure"},
      {"multiple echo", true, sim::rtu_write_echo(1, 0x10, 1010, 2), "ok"},
      {"multiple wrong quantity", true, sim::rtu_write_echo(1, 0x10, 1010, 3),
       "Protocol(\"write response does not echo the request\")"},
      {"multiple exception", true, sim::rtu_exception(1, 0x10, 3), "exception IllegalDataValue"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.state->replies.push_back({c.reply});
    auto call = [&]() -> std::vector<uint16_t> {
      if (c.multiple) {
        rig.client.write_multiple_registers(1010, vals, soon());
      } else {
        rig.client.write_single_register(1009, 1, soon());
      }
      return {};
    };
    EXPECT_EQ(outcome(call), c.expected) << c.name;
  }
}

TEST(RtuClient, DiscardsStaleInputAndFollowsSlave) {
  Rig rig;
  const std::vector<uint16_t> stale{9};
  const std::vector<uint16_t> fresh{5};
  // A late reply sits in the input before the request goes out.
  rig.state->input = sim::rtu_read_response(1, 0x04, stale);
  rig.state->replies.push_back({sim::rtu_read_response(1, 0x04, fresh)});
  EXPECT_EQ(rig.client.read_input_registers(2025, 1, soon()), fresh);
  EXPECT_EQ(rig.state->discards, 1);

  rig.client.set_slave(7);
  rig.state->replies.push_back({sim::rtu_read_response(7, 0x04, fresh)});
  EXPECT_EQ(rig.client.read_input_registers(2025, 1, soon()), fresh);
  EXPECT_EQ(rig.state->written.back()[0], 7);
}

TEST(RtuClient, LateReplyAfterFailureIsDrainedBeforeTheNextRequest) {
  const std::vector<uint16_t> stale{1, 2, 3, 4, 5, 6};
  const std::vector<uint16_t> fresh{7, 8, 9, 10, 11, 12};
  // What ends the first request: each leaves the slave possibly still talking.
  struct Case {
    const char* name;
    ScriptedReply first;
  };
  const Case cases[] = {
      {"time-out", {}},
      {"truncated", {std::vector<uint8_t>{0x01, 0x04}}},
      {"wrong slave", {sim::rtu_read_response(2, 0x04, stale)}},
      {"bad crc", {with_bad_crc(sim::rtu_read_response(1, 0x04, stale))}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.state->replies.push_back(c.first);
    EXPECT_NE(outcome([&] { return rig.client.read_input_registers(2000, 6, soon()); }).substr(0, 2), "ok")
        << c.name;
    // The answer to the first request arrives after the next one began, while
    // it waits: same slave, function and byte count, so only its timing tells.
    rig.state->late = sim::rtu_read_response(1, 0x04, stale);
    rig.state->replies.push_back({sim::rtu_read_response(1, 0x04, fresh)});
    EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2006, 6, soon()); }), "ok 7 8 9 10 11 12")
        << c.name;
    EXPECT_EQ(rig.state->written.size(), 2u) << c.name;
  }
}

TEST(RtuClient, AfterTimeOutOtherRequestToTheSlaveWaitsOneReplyWindow) {
  using std::chrono::milliseconds;
  const std::vector<uint16_t> first{1, 2, 3, 4, 5, 6};
  const std::vector<uint16_t> next{7, 8, 9, 10, 11, 12};
  const auto late_reply = sim::rtu_read_response(1, 0x04, first);
  // The next request after a time-out of slave 1's read at 2000, and what
  // arrives while it waits to go out.
  struct Case {
    const char* name;
    uint8_t slave;
    uint16_t address;
    std::vector<uint8_t> late;
    size_t wait_reads;  // reads before the request goes out
    bool window;        // waits up to one reply window from the time-out
    size_t chunk = 0;   // bytes per read while it waits (0: all at once)
  };
  auto joined = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A head that claims 12 more bytes, then a whole exception response.
  const auto cut_then_exception = joined({0x01, 0x04, 0x0C}, sim::rtu_exception(1, 0x04, 6));
  const Case cases[] = {
      {"same slave, whole late reply", 1, 2006, late_reply, 1, true},
      {"same slave, late exception", 1, 2006, sim::rtu_exception(1, 0x04, 6), 1, true},
      {"same slave, late reply cut short", 1, 2006, {late_reply.begin(), late_reply.begin() + 9}, 2, true},
      {"same slave, late reply of another slave", 1, 2006, sim::rtu_read_response(2, 0x04, first), 2, true},
      {"same slave, cut reply then exception", 1, 2006, cut_then_exception, 1, true},
      {"same slave, cut reply then exception, byte by byte", 1, 2006, cut_then_exception, 8, true, 1},
      {"same slave, noise then late reply, byte by byte", 1, 2006, joined({0x01, 0xFF, 0x01}, late_reply), 20,
       true, 1},
      {"identical request", 1, 2000, {}, 1, false},
      {"another slave", 2, 2006, {}, 1, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    const SteadyTime timed_out = soon();
    EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2000, 6, timed_out); }), "timeout") << c.name;
    rig.client.set_slave(c.slave);
    rig.state->late = c.late;
    rig.state->chunk = c.chunk;
    rig.state->replies.push_back({sim::rtu_read_response(c.slave, 0x04, next)});
    const size_t before = rig.state->read_deadlines.size();
    EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(c.address, 6, soon()); }), "ok 7 8 9 10 11 12")
        << c.name;
    const SteadyTime done = std::chrono::steady_clock::now();
    const std::vector<SteadyTime> reads(rig.state->read_deadlines.begin() + static_cast<std::ptrdiff_t>(before),
                                        rig.state->read_deadlines.end());
    ASSERT_EQ(reads.size(), c.wait_reads + 1) << c.name;  // then the answer
    for (size_t i = 0; i < c.wait_reads; ++i) {
      if (c.window) {
        EXPECT_EQ(reads[i], timed_out + kRtuReplyWindow) << c.name;
      } else {
        EXPECT_LE(reads[i], done + milliseconds(50)) << c.name;  // the quiet gap's bound
      }
    }
    EXPECT_EQ(rig.state->written.size(), 2u) << c.name;
  }
}

TEST(RtuClient, FailureBeforeAWholeResponseLeavesTheAnswerDueFromTheSlave) {
  using std::chrono::steady_clock;
  const std::vector<uint16_t> first{1, 2, 3, 4, 5, 6};
  // What ends slave 1's read at 2000 before a whole response came: the
  // answer itself may still be on its way.
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string expected;
  };
  const Case cases[] = {
      {"time-out", {}, "timeout"},
      {"stray byte", {std::vector<uint8_t>{0x00}}, "Protocol(\"response from slave 0, expected slave 1\")"},
      {"wrong function", {std::vector<uint8_t>{0x01, 0x03}},
       "Protocol(\"response with function code 0x03, expected 0x04\")"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.state->replies.push_back(c.reply);
    const SteadyTime asked = steady_clock::now();
    const SteadyTime limit = soon();
    EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2000, 6, limit); }), c.expected) << c.name;
    const SteadyTime failed = steady_clock::now();
    // A time-out of another slave in between leaves slave 1's answer due.
    rig.client.set_slave(2);
    EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(3000, 10, steady_clock::now() + 50ms); }),
              "timeout")
        << c.name;
    rig.client.set_slave(1);
    rig.state->late = sim::rtu_read_response(1, 0x04, first);
    rig.state->replies.push_back({sim::rtu_read_response(1, 0x04, std::vector<uint16_t>{7, 8, 9, 10, 11, 12})});
    const size_t before = rig.state->read_deadlines.size();
    EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2006, 6, soon()); }), "ok 7 8 9 10 11 12")
        << c.name;
    // One read of the wait, up to one reply window from the failure (the
    // deadline's end for a time-out), then the answer.
    ASSERT_EQ(rig.state->read_deadlines.size(), before + 2) << c.name;
    const SteadyTime wait = rig.state->read_deadlines[before];
    if (c.reply.bytes.empty()) {
      EXPECT_EQ(wait, limit + kRtuReplyWindow) << c.name;
    } else {
      EXPECT_GE(wait, asked + kRtuReplyWindow) << c.name;
      EXPECT_LE(wait, failed + kRtuReplyWindow) << c.name;
    }
  }
}

TEST(RtuClient, AnsweredRepeatAfterTimeOutLeavesItsOwnAnswerDue) {
  // The repeat may have taken the late answer of the first try; its own
  // answer then counts as late from the repeat's deadline.
  Rig rig;
  EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2000, 1, soon()); }), "timeout");
  const std::vector<uint16_t> one{5};
  rig.state->replies.push_back({sim::rtu_read_response(1, 0x04, one)});
  const SteadyTime repeat = soon();
  EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2000, 1, repeat); }), "ok 5");
  rig.state->late = sim::rtu_read_response(1, 0x04, one);
  rig.state->replies.push_back({sim::rtu_read_response(1, 0x04, std::vector<uint16_t>{6})});
  const size_t before = rig.state->read_deadlines.size();
  EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2001, 1, soon()); }), "ok 6");
  ASSERT_EQ(rig.state->read_deadlines.size(), before + 2);
  EXPECT_EQ(rig.state->read_deadlines[before], repeat + kRtuReplyWindow);

  // Once that wait is over the line is clean: the next request goes out at once.
  rig.state->replies.push_back({sim::rtu_read_response(1, 0x04, one)});
  EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2000, 1, soon()); }), "ok 5");
  EXPECT_EQ(rig.state->read_deadlines.size(), before + 3);
}

TEST(RtuClient, CleanLineIsNotDrained) {
  Rig rig;
  const std::vector<uint16_t> one{5};
  // A whole answer, exception responses included, leaves the line clean: the
  // next request reads only its own answer.
  rig.state->replies.push_back({sim::rtu_exception(1, 0x04, 2)});
  EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2025, 1, soon()); }),
            "exception IllegalDataAddress");
  rig.state->replies.push_back({sim::rtu_read_response(1, 0x04, one)});
  EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2025, 1, soon()); }), "ok 5");
  EXPECT_EQ(rig.state->reads, 2);

  // After a time-out the next request first waits for a quiet line.
  EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2025, 1, soon()); }), "timeout");
  const int before = rig.state->reads;
  rig.state->replies.push_back({sim::rtu_read_response(1, 0x04, one)});
  EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2025, 1, soon()); }), "ok 5");
  EXPECT_EQ(rig.state->reads - before, 2);  // one quiet read, then the answer
}

TEST(RtuClient, LineThatNeverFallsQuietDoesNotHoldTheRequest) {
  Rig rig;
  rig.state->noisy = true;
  const std::string noise = "Protocol(\"response from slave 255, expected slave 1\")";
  EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2025, 1, soon()); }), noise);
  // The line is dirty and never falls quiet: the drain gives up at its bound
  // and the request still goes out.
  EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2025, 1, soon()); }), noise);
  EXPECT_EQ(rig.state->written.size(), 2u);
}

TEST(RtuClient, LineThatNeverFallsQuietDoesNotHoldTheLateReplyWait) {
  using std::chrono::steady_clock;
  Rig rig;
  const SteadyTime limit = soon();
  EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2000, 6, limit); }), "timeout");
  // From now the line carries noise for far longer than a reply window. A
  // read still returns pending bytes after its deadline, so the wait must
  // end at the window's end by itself.
  rig.state->noisy = true;
  rig.state->noise_ends = steady_clock::now() + 2s;
  const size_t before = rig.state->read_deadlines.size();
  EXPECT_EQ(outcome([&] { return rig.client.read_input_registers(2006, 6, soon()); }),
            "Protocol(\"response from slave 255, expected slave 1\")");
  EXPECT_EQ(rig.state->written.size(), 2u);
  const std::vector<SteadyTime> reads(rig.state->read_deadlines.begin() + static_cast<std::ptrdiff_t>(before),
                                      rig.state->read_deadlines.end());
  ASSERT_GE(reads.size(), 2u);
  for (size_t i = 0; i + 1 < reads.size(); ++i) ASSERT_EQ(reads[i], limit + kRtuReplyWindow) << i;
  // No read asked once the window was over, but one that began just as it ended.
  EXPECT_LE(rig.state->reads_past_deadline, 1);
}

TEST(RtuClient, QuietGapFollowsTheRate) {
  using std::chrono::microseconds;
  EXPECT_EQ(rtu_quiet_gap(0), microseconds(20000));
  EXPECT_EQ(rtu_quiet_gap(115200), microseconds(20000));
  EXPECT_EQ(rtu_quiet_gap(1200), microseconds(83333));  // ten characters
}

TEST(RtuClient, RefusesOversizedRequestsBeforeSending) {
  Rig rig;
  EXPECT_EQ(outcome([&] { return rig.client.read_holding_registers(0, 126, soon()); }),
            "Refused(\"too many registers requested: 126 (at most 125)\")");
  const std::vector<uint16_t> many(124, 0);
  EXPECT_EQ(outcome([&] {
              rig.client.write_multiple_registers(0, many, soon());
              return std::vector<uint16_t>{};
            }),
            "Refused(\"too many registers to write: 124 (at most 123)\")");
  EXPECT_TRUE(rig.state->written.empty());
}

TEST(RtuClient, DisconnectClosesAndLaterRequestsFail) {
  Rig rig;
  rig.client.disconnect();
  EXPECT_TRUE(rig.state->closed);
  EXPECT_FALSE(rig.client.connected());
  EXPECT_EQ(outcome([&] { return rig.client.read_holding_registers(0, 1, soon()); }),
            "Transport(\"Modbus RTU client is disconnected\")");
  rig.client.disconnect();  // a second disconnect is harmless
}

TEST(RtuClient, TransportWriteErrorIsTransportKind) {
  Rig rig;
  rig.state->write_error = "Input/output error";
  EXPECT_EQ(outcome([&] { return rig.client.read_holding_registers(0, 1, soon()); }),
            "Transport(\"Input/output error\")");
}
