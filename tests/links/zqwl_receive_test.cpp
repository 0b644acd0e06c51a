// The driver's receive handlers against the simulated adapter: the CAN 2.0
// modes (single, MultiRead, sequenced, any identifier), their attempt limits,
// the CAN FD receive with 20 or 200 attempts, the pauses between attempts,
// and attempts that end at their time limit while bytes keep coming.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "foundation/can_registry.h"
#include "links/receive_pause.h"
#include "links/serial_port.h"
#include "links/zqwl/zqwl_device.h"
#include "links/zqwl_fixture.h"

using namespace nimbal;
using namespace nimbal::testing;
using std::chrono::milliseconds;

namespace {

// Identifiers whose bits 3-6 select the mode.
constexpr uint32_t kMultiReadId = (11u << 3) | 0x102;  // 0x15A
constexpr uint32_t kSequencedId = (13u << 3) | 0x101;  // 0x169
constexpr uint32_t kPlainId = (5u << 3) | 0x101;       // 0x129

static_assert(((kMultiReadId >> 3) & 0xF) == 11 && ((kSequencedId >> 3) & 0xF) == 13 && ((kPlainId >> 3) & 0xF) == 5);

class ZqwlReceive : public ZqwlSimTest {
 protected:
  // The adapter reports these frames, in order, right away.
  void arrive(uint32_t id, std::vector<std::vector<uint8_t>> datas) {
    for (auto& d : datas) adapter.deliver({id, d});
  }
  size_t read_timeouts() const { return lines("Read timeout"); }
};

std::atomic<int> g_pauses{0};

// Counts the receive loops' pauses from now on (and still pauses).
void count_receive_pauses() {
  g_pauses = 0;
  set_receive_pause([](milliseconds d) {
    ++g_pauses;
    std::this_thread::sleep_for(d);
  });
}

class ZqwlReceivePauses : public ZqwlReceive {
 protected:
  void SetUp() override { count_receive_pauses(); }
  void TearDown() override {
    set_receive_pause(nullptr);
    set_read_timeout(milliseconds(10));
    ZqwlReceive::TearDown();
  }
  static void set_read_timeout(milliseconds limit) {
    auto& slot = zqwl_device_slot();
    std::lock_guard lk(slot.mu);
    slot.device.read_timeout = limit;
  }
};

TEST_F(ZqwlReceive, SingleFrameIsReturnedAsReceived) {
  open(false);
  arrive(kPlainId, {{1, 2, 3}, {4}});
  EXPECT_EQ(receive_can_frame(1, kPlainId, 1), (CanFrame{kPlainId, {1, 2, 3}}));
  EXPECT_EQ(receive_can_frame(1, kPlainId, 1), (CanFrame{kPlainId, {4}}));
  EXPECT_TRUE(log.contains(Level::Debug, fmt::format("ZQWL CAN received frame - ID: 0x{:X}, Data: [01, 02, 03]", kPlainId)));
}

TEST_F(ZqwlReceive, FramesOfOtherIdentifiersWaitForTheirReader) {
  open(false);
  arrive(0x301, {{0x31}});
  arrive(0x302, {{0x32}});
  arrive(0x301, {{0x33}});
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(receive_can_frame(1, 0x302, 1), (CanFrame{0x302, {0x32}}));
  EXPECT_EQ(receive_can_frame(1, 0x301, 1), (CanFrame{0x301, {0x31}}));
  EXPECT_TRUE(log.contains(Level::Debug, "Returning buffered frame - ID: 0x301"));
  EXPECT_EQ(receive_can_frame(1, 0x301, 1), (CanFrame{0x301, {0x33}}));
}

TEST_F(ZqwlReceive, AnyIdentifierTakesTheFirstFrame) {
  open(false);
  arrive(0x7E1, {{0xA1}});
  EXPECT_EQ(receive_can_frame(1, 0, 0), (CanFrame{0x7E1, {0xA1}}));
}

TEST_F(ZqwlReceive, MultiReadGathersUntilTheLastFlag) {
  open(false);
  arrive(kMultiReadId, {{0x10, 0x08, 1, 2}, {0x18, 0x08, 3, 4}, {0x20, 0x88, 5}});
  CanFrame got = receive_can_frame(1, kMultiReadId, 0);
  EXPECT_EQ(got, (CanFrame{kMultiReadId, {0x10, 0x08, 1, 2, 0x18, 0x08, 3, 4, 0x20, 0x88, 5}}));
  EXPECT_TRUE(log.contains(Level::Debug, "MultiRead frame 3: addr=0x20, len=8, is_last=true"));
  EXPECT_TRUE(log.contains(Level::Debug, "All MultiRead frames received, total data: 11 bytes"));
}

TEST_F(ZqwlReceive, MultiReadWithoutLastFlagReturnsFiveFramesAfterFiveAttempts) {
  open(false);
  for (uint8_t i = 0; i < 6; ++i) arrive(kMultiReadId, {{i, 0x08, static_cast<uint8_t>(0xB0 + i)}});
  std::this_thread::sleep_for(milliseconds(20));
  CanFrame got = receive_can_frame(1, kMultiReadId, 0);
  std::vector<uint8_t> want;
  // gcc 12 at -O3 misreads the grow path of vector::insert as overflowing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
  for (uint8_t i = 0; i < 5; ++i) want.insert(want.end(), {i, 0x08, static_cast<uint8_t>(0xB0 + i)});
#pragma GCC diagnostic pop
  EXPECT_EQ(got, (CanFrame{kMultiReadId, want}));
  EXPECT_TRUE(log.contains(Level::Warn, fmt::format("ZQWL receive incomplete: got 5 frames for CAN ID: 0x{:X}", kMultiReadId)));
  // The sixth frame is still there for the next reader.
  EXPECT_EQ(receive_can_frame(1, kMultiReadId, 0).data, (std::vector<uint8_t>{5, 0x08, 0xB5}));
}

TEST_F(ZqwlReceive, ShortFramesInMultiFrameModesAreNotReadPastTheirEnd) {
  open(false);
  // One data byte: no room for the MultiRead header; taken as it came.
  arrive(kMultiReadId, {{0x10, 0x08}, {0x42}});
  EXPECT_EQ(receive_can_frame(1, kMultiReadId, 0), (CanFrame{kMultiReadId, {0x42}}));
  // No data at all, in both modes.
  arrive(kSequencedId, {{}});
  EXPECT_EQ(receive_can_frame(1, kSequencedId, 0), (CanFrame{kSequencedId, {}}));
  arrive(kMultiReadId, {{}});
  EXPECT_EQ(receive_can_frame(1, kMultiReadId, 0), (CanFrame{kMultiReadId, {}}));
}

TEST_F(ZqwlReceive, SequencedGathersTotalFrames) {
  open(false);
  arrive(kSequencedId, {{0x21, 0xA, 0xB}, {0x22, 0xC}});
  EXPECT_EQ(receive_can_frame(1, kSequencedId, 0), (CanFrame{kSequencedId, {0x21, 0xA, 0xB, 0x22, 0xC}}));
  EXPECT_EQ(lines("Multi-frame data detected: total=2 frames"), 1u);
  EXPECT_TRUE(log.contains(Level::Debug, "Received frame 2/2, seq=2"));
  EXPECT_TRUE(log.contains(Level::Debug, "All 2 frames received, total data: 5 bytes"));
}

TEST_F(ZqwlReceive, SequencedFrameWithoutTotalOrSequenceIsReturnedAlone) {
  open(false);
  for (uint8_t first : {0x01, 0x10}) {
    arrive(kSequencedId, {{first, 0x77}});
    EXPECT_EQ(receive_can_frame(1, kSequencedId, 0), (CanFrame{kSequencedId, {first, 0x77}}));
  }
  // Gathered frames are dropped when such a frame follows.
  arrive(kSequencedId, {{0x31, 1}, {0x00, 2}});
  EXPECT_EQ(receive_can_frame(1, kSequencedId, 0), (CanFrame{kSequencedId, {0x00, 2}}));
}

TEST_F(ZqwlReceive, SequencedPartialReplyIsReturnedWithAWarning) {
  open(false);
  arrive(kSequencedId, {{0x31, 1}, {0x32, 2}});
  EXPECT_EQ(receive_can_frame(1, kSequencedId, 0), (CanFrame{kSequencedId, {0x31, 1, 0x32, 2}}));
  EXPECT_TRUE(log.contains(Level::Warn, fmt::format("ZQWL receive incomplete: got 2 frames for CAN ID: 0x{:X}", kSequencedId)));
}

TEST_F(ZqwlReceive, AttemptLimitsWhenNothingArrives) {
  open(false);
  struct Case {
    uint32_t id;
    uint8_t frames;
    size_t attempts;
  };
  const Case cases[] = {{kPlainId, 1, 2}, {kPlainId, 0, 2}, {kPlainId, 2, 5}, {kMultiReadId, 1, 5}, {kSequencedId, 1, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    log.clear();
    EXPECT_TRUE(receive_can_frame(1, c.id, c.frames).empty());
    EXPECT_EQ(read_timeouts(), c.attempts);
    EXPECT_TRUE(log.contains(Level::Debug,
                             fmt::format("ZQWL receive timeout after {} attempts for CAN ID: 0x{:X}", c.attempts, c.id)));
  }
}

TEST_F(ZqwlReceive, AnyIdentifierWaitsTwoHundredAttempts) {
  open(false);
  EXPECT_TRUE(receive_can_frame(1, 0, 0).empty());
  EXPECT_EQ(read_timeouts(), 200u);
  EXPECT_TRUE(log.contains(Level::Debug, "ZQWL DFU receive timeout after 200 attempts (~2000ms)"));
}

TEST_F(ZqwlReceive, CanFdMatchesSlaveAndMasterBytes) {
  open(true);
  const uint32_t request = 0x00210140;  // slave 0x21, master 0x01
  bus.add_node(request, [](const sim::SimCanFrame& req) {
    return std::vector<sim::SimCanFrame>{
        {0x00220105, {0xEE}, true, true},          // another slave
        {0x00210205, {0xEF}, true, true},          // another master
        {0x00210105, req.data, true, true},        // the reply
    };
  });
  send_can_frame(0x21, request, {1, 2, 3, 4, 5});
  CanFrame got = receive_can_frame(0x21, request, 1);
  EXPECT_EQ(got, (CanFrame{0x00210105, {1, 2, 3, 4, 5}}));
  EXPECT_TRUE(log.contains(
      Level::Debug,
      "ZQWL CANFD RX: frame not matched, expected slave=0x21/master=0x01, got slave=0x22/master=0x01"));
  EXPECT_TRUE(log.contains(Level::Debug, "ZQWL CANFD RX: matched response for slave_id=0x21"));
  EXPECT_TRUE(log.contains(Level::Debug,
                           "ZQWL CANFD RX: received frame - can_id=0x00210105, slave_id=0x21, master_id=0x01, "
                           "payload_len=5, data=[01, 02, 03, 04, 05]"));
}

TEST_F(ZqwlReceive, CanFdMakesTwentyAttempts) {
  open(true);
  adapter.deliver({0x00330100, {1}, true, true});  // not ours: dropped on the way
  EXPECT_TRUE(receive_can_frame(0x21, 0x00210100, 1).empty());
  EXPECT_EQ(read_timeouts(), 19u);
  EXPECT_TRUE(log.contains(Level::Debug,
                           "ZQWL CANFD RX: waiting for response, slave_id=0x21, expected_can_id=0x00210100, "
                           "expected_slave=0x21, expected_master=0x01, is_dfu=false"));
  EXPECT_TRUE(log.contains(Level::Debug,
                           "ZQWL CANFD receive timeout after 20 attempts (~40ms) for slave_id=0x21, "
                           "expected_can_id=0x00210100"));
}

TEST_F(ZqwlReceive, CanFdMakesTwoHundredAttemptsDuringAnUpdateOverCan) {
  open(true);
  begin_ota_over_can();
  EXPECT_TRUE(receive_can_frame(0x21, 0x00210100, 1).empty());
  EXPECT_EQ(read_timeouts(), 200u);
  EXPECT_TRUE(log.contains(Level::Debug,
                           "ZQWL CANFD receive timeout after 200 attempts (~400ms) for slave_id=0x21, "
                           "expected_can_id=0x00210100"));
  EXPECT_TRUE(log.contains(Level::Debug,
                           "ZQWL CANFD RX: waiting for response, slave_id=0x21, expected_can_id=0x00210100, "
                           "expected_slave=0x21, expected_master=0x01, is_dfu=true"));
  end_ota_over_can();
}

TEST_F(ZqwlReceive, CanFdTimeoutEmptiesTheFrameBuffer) {
  // 30 frames parked by a CAN 2.0 reader: a CAN FD receive discards 20 of
  // them, one per attempt, and empties the buffer when it runs out.
  open(false);
  for (uint8_t i = 0; i < 30; ++i) adapter.deliver({0x301, {i}});
  adapter.deliver({0x302, {0xFF}});
  EXPECT_EQ(receive_can_frame(1, 0x302, 2).id, 0x302u);
  EXPECT_TRUE(zqwl_canfd_receive(0x21, 0x00210100, 1).empty());
  EXPECT_EQ(lines("ZQWL CANFD RX: frame not matched, expected slave=0x21/master=0x01, got slave=0x00/master=0x03"),
            20u);
  EXPECT_TRUE(receive_can_frame(1, 0x301, 1).empty());
}

// A read time limit far beyond the gaps below: every attempt brings bytes.
TEST_F(ZqwlReceivePauses, AReplyArrivingInTwoPartsIsReadWithoutAPause) {
  for (bool fd : {false, true}) {
    SCOPED_TRACE(fd);
    open(fd);
    set_read_timeout(milliseconds(2000));
    adapter.set_split_frames(milliseconds(5));
    g_pauses = 0;
    const sim::SimCanFrame reply{0x00210105, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, fd, true};
    adapter.deliver(reply);
    EXPECT_EQ(receive_can_frame(0x21, 0x00210105, 1), (CanFrame{reply.id, reply.data}));
    EXPECT_EQ(g_pauses, 0);
  }
}

TEST_F(ZqwlReceivePauses, HeartbeatsAndOtherFramesBeforeTheReplyCostNoPause) {
  open(false);
  set_read_timeout(milliseconds(2000));
  adapter.inject_heartbeat();
  adapter.deliver({0x300, {0xEE}}, milliseconds(20));
  adapter.deliver({0x124, {1, 2}}, milliseconds(40));
  EXPECT_EQ(receive_can_frame(1, 0x124, 2), (CanFrame{0x124, {1, 2}}));
  EXPECT_EQ(g_pauses, 0);
  // The other identifier's frame waits for its reader.
  EXPECT_EQ(receive_can_frame(1, 0x300, 1), (CanFrame{0x300, {0xEE}}));
}

TEST_F(ZqwlReceivePauses, EveryAttemptThatBringsNothingPauses) {
  open(true);
  EXPECT_TRUE(receive_can_frame(0x21, 0x00210100, 1).empty());
  EXPECT_EQ(g_pauses, 20);
  open(false);
  g_pauses = 0;
  EXPECT_TRUE(receive_can_frame(1, kPlainId, 2).empty());
  EXPECT_EQ(g_pauses, 5);
}

TEST_F(ZqwlReceivePauses, APacketArrivingInPartsIsReadWithinOneAttempt) {
  // Two attempts allowed; three parts, all within one read time limit.
  open(false);
  set_read_timeout(milliseconds(2000));
  const auto packet = sim::ZqwlAdapterSim::encode({kPlainId, {1, 2, 3, 4, 5, 6, 7, 8}});
  const auto third = static_cast<std::ptrdiff_t>(packet.size() / 3);
  adapter.inject({packet.begin(), packet.begin() + third});
  adapter.inject({packet.begin() + third, packet.begin() + 2 * third}, milliseconds(20));
  adapter.inject({packet.begin() + 2 * third, packet.end()}, milliseconds(40));
  EXPECT_EQ(receive_can_frame(1, kPlainId, 1), (CanFrame{kPlainId, {1, 2, 3, 4, 5, 6, 7, 8}}));
  EXPECT_EQ(read_timeouts(), 0u);
  EXPECT_EQ(g_pauses, 0);
}

// The adapter's port is the read end of a pipe that a thread keeps full of
// 0x5A bytes (each begins a packet whose end is never right) for `length`,
// or until the flood is destroyed.
class Flood {
 public:
  explicit Flood(std::chrono::seconds length) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // a deep backlog where allowed
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    write_fd_ = fds[1];
    port = std::make_shared<SerialStream>(fds[0], "flood", kZqwlSerialRate);
    thread_ = std::thread([this, end = std::chrono::steady_clock::now() + length] {
      const std::vector<uint8_t> chunk(4096, 0x5A);
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        pollfd p{write_fd_, POLLOUT, 0};
        if (::poll(&p, 1, 5) > 0 && ::write(write_fd_, chunk.data(), chunk.size()) < 0 && errno != EAGAIN) break;
      }
      over_ = !stop_;
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    ::close(write_fd_);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // True once the flood ran its whole length.
  bool over() const { return over_; }

  SerialStreamPtr port;

 private:
  int write_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> over_{false};
  std::thread thread_;
};

// The driver's receive handlers on a flooded port; no log capture (every
// byte would be logged).
class ZqwlReceiveFlood : public ::testing::Test {
 protected:
  void SetUp() override { count_receive_pauses(); }
  void TearDown() override {
    set_receive_pause(nullptr);
    close_zqwl_device();
  }
  static void use_port(SerialStreamPtr port) {
    auto& slot = zqwl_device_slot();
    std::lock_guard lk(slot.mu);
    slot.device.rx_buffer.clear();
    slot.device.frame_buffer.clear();
    slot.device.port = std::move(port);
  }
};

// Every read brings bytes, yet each attempt ends at its own time limit: the
// receive gives up long before the flood ends.
TEST_F(ZqwlReceiveFlood, AttemptsEndAtTheirLimitWhileBytesKeepComing) {
  struct Case {
    bool fd;
    uint32_t id;
  };
  for (const Case& c : {Case{true, 0x00210100}, Case{false, kPlainId}}) {
    SCOPED_TRACE(c.fd);
    g_pauses = 0;
    Flood flood(std::chrono::seconds(8));
    use_port(flood.port);
    const CanFrame got = c.fd ? zqwl_canfd_receive(0x21, c.id, 1) : zqwl_can_receive(1, c.id, 1);
    const bool flooding = !flood.over();
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(flooding) << "the receive lasted as long as the flood";
    EXPECT_EQ(g_pauses, 0);  // every attempt brought bytes
  }
}

TEST_F(ZqwlReceive, FarEndHangUpGivesTheEmptyFrame) {
  open(false);
  adapter.pty().hang_up();
  EXPECT_TRUE(receive_can_frame(1, kPlainId, 1).empty());
  EXPECT_TRUE(receive_can_frame(1, 0x00210100, 1).empty());
}

}  // namespace
