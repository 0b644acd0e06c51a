// The Halvex USB primitives (bulk frames, control requests) against the
// simulated adapter.
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "foundation/logging.h"
#include "links/halvex/adapter_io.h"
#include "links/halvex/halvex_error.h"
#include "sim/halvex_adapter.h"

using namespace nimbal;
using namespace nimbal::halvex;
using nimbal::sim::HalvexSimAdapter;
using nimbal::sim::HalvexBusFrame;
using nimbal::sim::HalvexControlRequest;
using nimbal::sim::HalvexOutStep;

namespace {

// The device state as the driver leaves it after opening the simulated adapter.
void open_on(HalvexSimAdapter& sim, HalvexDevice& dev) {
  // Builds the simulated USB context, opens the first device it lists, and claims interface 0 with
  // kernel-driver auto-detach on.
  dev.context = sim.create_context();
  dev.handle = dev.context->device_list().at(0)->open();
  dev.handle->set_auto_detach_kernel_driver(true);
  dev.handle->claim_interface(0);
  // Clearing the records last means the open and the claim leave no trace, so each test counts
  // only the transfers and control requests it causes itself.
  sim.clear_records();
}

class HalvexIo : public ::testing::Test {
 protected:
  // Every fixture test starts with dev open on the fixture's sim; tests that need a second or
  // untouched adapter build their own with open_on.
  void SetUp() override { open_on(sim, dev); }

  // Runs f and returns the HalvexError it throws. If f returns normally, the test is marked failed
  // but keeps running, and HalvexError::timeout() is returned so the caller's kind() and what()
  // checks still have an object to work on.
  template <typename F>
  HalvexError expect_error(F&& f) {
    try {
      f();
    } catch (const HalvexError& e) {
      return e;
    }
    ADD_FAILURE() << "no HalvexError";
    return HalvexError::timeout();
  }

  HalvexSimAdapter sim;
  HalvexDevice dev;
};

// Returns n bytes counting up from start, wrapping past 0xFF through the uint8_t cast;
// seq_bytes(4, 0x10) is 10 11 12 13.
std::vector<uint8_t> seq_bytes(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

}  // namespace

TEST_F(HalvexIo, WriteSendsOneEncodedFrame) {
  LogCapture cap;
  // kFlagFd | kFlagBrs comes out as the flag byte 0x06 in the encoded frame checked below, while
  // kFlagFd alone gives 0x02 in the next test.
  GsHostFrame f{0, 0x123, false, 9, 1, kFlagFd | kFlagBrs, 0, seq_bytes(9, 1)};
  write_host_frame(dev, f);
  auto w = sim.written_frames();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].raw, sim::gs_frame_bytes(0, 0x123, 9, 1, 0x06, seq_bytes(9, 1)));
  // A single bulk OUT transfer shows the whole frame went out in one call when the adapter takes
  // everything offered.
  EXPECT_EQ(sim.bulk_out_transfers(), 1u);
  // The debug line prints the id as eight hex digits and each payload byte as two.
  EXPECT_TRUE(cap.contains(Level::Debug,
                           "Halvex TX: can_id=0x00000123, channel=1, data=[01, 02, 03, 04, 05, 06, 07, 08, 09]"));
}

TEST_F(HalvexIo, WriteContinuesAfterPartialProgress) {
  // Timeout and Interrupted steps that still moved bytes count as progress. The write resumes
  // after 30, then 20, then 7 bytes, and the fourth transfer completes the frame, four transfers
  // in all.
  sim.script_bulk_out({{usb::Status::Timeout, 30, HalvexSimAdapter::kTimeoutText},
                       {usb::Status::Interrupted, 20, "System call interrupted (perhaps due to signal)"},
                       {usb::Status::Completed, 7, ""},
                       {usb::Status::Completed, SIZE_MAX, ""}});
  GsHostFrame f{0, 0x1ABCDEF, true, 15, 0, kFlagFd, 0, seq_bytes(64, 0x40)};
  write_host_frame(dev, f);
  EXPECT_EQ(sim.bulk_out_transfers(), 4u);
  auto w = sim.written_frames();
  ASSERT_EQ(w.size(), 1u);
  // The extended flag shows up as the top bit of the id: 0x1ABCDEF is sent as 0x81ABCDEF.
  EXPECT_EQ(w[0].raw, sim::gs_frame_bytes(0, 0x81ABCDEF, 15, 0, 0x02, seq_bytes(64, 0x40)));
}

TEST_F(HalvexIo, WriteFailsWithoutProgress) {
  struct Case {
    HalvexOutStep step;
    const char* text;
  };
  const Case cases[] = {
      {{usb::Status::Timeout, 0, HalvexSimAdapter::kTimeoutText}, "USB error: Operation timed out"},
      {{usb::Status::Interrupted, 0, "System call interrupted (perhaps due to signal)"},
       "USB error: System call interrupted (perhaps due to signal)"},
      {{usb::Status::Failed, 0, HalvexSimAdapter::kPipeText}, "USB error: Pipe error"},
      {{usb::Status::Failed, 0, HalvexSimAdapter::kNoDeviceText},
       "USB error: No such device (it may have been disconnected)"},
      // An adapter that completes transfers without taking a byte.
      {{usb::Status::Completed, 0, ""}, "USB error: Bulk transfer completed without sending data"},
  };
  for (const auto& c : cases) {
    // Each failure case runs twice, once at once and once after a Timeout that already moved 40
    // bytes, so earlier progress cannot turn a zero-byte transfer into a success.
    for (size_t progress : {0, 40}) {
      // A fresh adapter per run keeps the scripts and records of one run from reaching the next.
      HalvexSimAdapter fresh;
      HalvexDevice d;
      open_on(fresh, d);
      // Progress first (or not), then a transfer that moves nothing: the write fails.
      std::vector<HalvexOutStep> steps;
      if (progress) steps.push_back({usb::Status::Timeout, progress, HalvexSimAdapter::kTimeoutText});
      steps.push_back(c.step);
      fresh.script_bulk_out(steps);
      auto e = expect_error([&] { write_host_frame(d, GsHostFrame{}); });
      EXPECT_EQ(e.kind(), HalvexError::Kind::UsbError);
      EXPECT_STREQ(e.what(), c.text);
      // The transfer count equals the scripted steps, so the failing step is the last one tried
      // and no retry follows it.
      EXPECT_EQ(fresh.bulk_out_transfers(), steps.size());
      // A frame that was only partly sent is never recorded as written.
      EXPECT_TRUE(fresh.written_frames().empty());
    }
  }
}

TEST_F(HalvexIo, ReadSplitsFrames) {
  // Each received frame is 80 bytes on the wire whatever its payload: a plus a 20-byte head makes
  // 100 bytes, and a, b plus 10 bytes make 170.
  auto a = sim::gs_rx_frame({0, 0x101, false, false, false, {1, 2, 3}});
  auto b = sim::gs_rx_frame({1, 0x1234567, true, true, true, seq_bytes(64, 0x10)});
  auto c = sim::gs_rx_frame({0, 0x7FF, false, false, false, {9}});
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };

  sim.push_in(join({a, b, c}));
  auto frames = read_host_frames(dev);
  ASSERT_EQ(frames.size(), 3u);
  // Received frames carry echo id 0xFFFFFFFF and the simulated timestamp 0x01020304; the 3-byte
  // payload gives dlc 3 and flags 0.
  EXPECT_EQ(frames[0], (GsHostFrame{0xFFFFFFFF, 0x101, false, 3, 0, 0, 0x01020304, {1, 2, 3}}));
  // The 64-byte FD payload reads back with dlc 15 and flags 0x06.
  EXPECT_EQ(frames[1], (GsHostFrame{0xFFFFFFFF, 0x1234567, true, 15, 1, 0x06, 0x01020304, seq_bytes(64, 0x10)}));
  EXPECT_EQ(frames[2].can_id, 0x7FFu);
  EXPECT_EQ(frames[2].data, std::vector<uint8_t>{9});

  // 100 bytes: one frame and one from the last 20 bytes, its payload cut to 8 bytes.
  auto b_head = std::vector<uint8_t>(b.begin(), b.begin() + 20);
  sim.push_in(join({a, b_head}));
  frames = read_host_frames(dev);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].can_id, 0x1234567u);
  // Of the 20-byte head, 12 bytes are the frame header and the other 8 are kept as payload.
  EXPECT_EQ(frames[1].data, seq_bytes(8, 0x10));
  // The timestamp follows the 64-byte payload area (12 + 64 + 4 = 80), so a frame cut at 20 bytes
  // has none and reads it as 0.
  EXPECT_EQ(frames[1].timestamp, 0u);

  // 170 bytes: two frames, the last 10 bytes dropped.
  sim.push_in(join({a, b, std::vector<uint8_t>(c.begin(), c.begin() + 10)}));
  // The trailing 10 bytes are fewer than a 12-byte header, so they are dropped without an error.
  frames = read_host_frames(dev);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].can_id, 0x1234567u);

  // A lone remainder of 11 bytes gives nothing, 12 gives a frame without data.
  sim.push_in(std::vector<uint8_t>(a.begin(), a.begin() + 11));
  EXPECT_TRUE(read_host_frames(dev).empty());
  sim.push_in(std::vector<uint8_t>(a.begin(), a.begin() + 12));
  frames = read_host_frames(dev);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].data.empty());

  // One read takes at most 4096 bytes: 51 whole frames and the first 16 bytes of the next.
  std::vector<uint8_t> many;
  // 53 frames make 4240 bytes. A 4096-byte read holds 51 whole frames (4080 bytes) plus 16 bytes
  // of the 52nd, whose 12-byte header leaves 4 payload bytes.
  for (int i = 0; i < 53; ++i) many.insert(many.end(), b.begin(), b.end());
  sim.push_in(many);
  frames = read_host_frames(dev);
  ASSERT_EQ(frames.size(), 52u);
  EXPECT_EQ(frames[50].data, seq_bytes(64, 0x10));
  EXPECT_EQ(frames[51].data, seq_bytes(4, 0x10));
}

TEST_F(HalvexIo, ReadTimeoutsAndFailures) {
  auto a = sim::gs_rx_frame({0, 0x101, false, false, false, {1, 2, 3}});
  // Nothing queued: the read times out with nothing, an empty list.
  EXPECT_TRUE(read_host_frames(dev).empty());
  // The empty result still costs exactly one bulk IN read; read_host_frames does not retry.
  EXPECT_EQ(sim.bulk_in_reads(), 1u);

  // A Timeout or Interrupted status that still delivered bytes is not an error: the bytes are
  // parsed into a frame.
  sim.push_in_failure(usb::Status::Timeout, HalvexSimAdapter::kTimeoutText, a);
  EXPECT_EQ(read_host_frames(dev).size(), 1u);
  sim.push_in_failure(usb::Status::Interrupted, "System call interrupted (perhaps due to signal)", a);
  EXPECT_EQ(read_host_frames(dev).size(), 1u);

  struct Case {
    usb::Status status;
    const char* text;
    std::vector<uint8_t> bytes;
  };
  // Interrupted with no bytes fails, unlike a Timeout with none. A Failed status fails even when
  // it delivered a whole frame.
  const Case cases[] = {
      {usb::Status::Failed, HalvexSimAdapter::kIoText, {}},
      {usb::Status::Failed, HalvexSimAdapter::kNoDeviceText, {}},
      {usb::Status::Interrupted, "System call interrupted (perhaps due to signal)", {}},
      {usb::Status::Failed, "Overflow", a},
  };
  for (const auto& c : cases) {
    sim.push_in_failure(c.status, c.text, c.bytes);
    auto e = expect_error([&] { read_host_frames(dev); });
    EXPECT_EQ(e.kind(), HalvexError::Kind::UsbError);
    // The error text is the adapter's own status text after a fixed "USB error: " prefix.
    EXPECT_EQ(std::string(e.what()), std::string("USB error: ") + c.text);
  }
}

TEST_F(HalvexIo, PrimitivesNeedAnOpenHandle) {
  HalvexDevice closed;
  // Every primitive checks the handle before doing anything, the configuration calls included, so
  // a default HalvexDevice yields DeviceNotOpen from each.
  auto kinds = {
      expect_error([&] { write_host_frame(closed, GsHostFrame{}); }).kind(),
      expect_error([&] { read_host_frames(closed); }).kind(),
      expect_error([&] { set_bittiming(closed, 0, GsBitTiming{}.to_bytes()); }).kind(),
      expect_error([&] { set_data_bittiming(closed, 0, GsBitTiming{}.to_bytes()); }).kind(),
      expect_error([&] { start_channel(closed, 0, true, true); }).kind(),
      expect_error([&] { configure_bitrates(closed, 0, 1000000, 5000000); }).kind(),
  };
  for (auto k : kinds) EXPECT_EQ(k, HalvexError::Kind::DeviceNotOpen);
  EXPECT_STREQ(HalvexError::device_not_open().what(), "Device not open");
  // The closed device never touches the fixture's adapter, whose records were cleared at setup.
  EXPECT_EQ(sim.control_requests().size(), 0u);
}

TEST_F(HalvexIo, ConfigureBitratesSendsBothTimings) {
  // Builds the 20-byte timing block: five little-endian 32-bit fields, the first zero, then seg1,
  // seg2, sjw and brp, each held in its low byte.
  auto timing = [](uint32_t seg1, uint32_t seg2, uint32_t sjw, uint32_t brp) {
    return std::vector<uint8_t>{0,    0, 0, 0, static_cast<uint8_t>(seg1), 0, 0, 0, static_cast<uint8_t>(seg2), 0, 0, 0,
                                static_cast<uint8_t>(sjw), 0, 0, 0, static_cast<uint8_t>(brp), 0, 0, 0};
  };
  struct Case {
    uint8_t channel;
    uint32_t arb, data;
    std::vector<uint8_t> arb_bytes, data_bytes;
    std::vector<std::string> warns;
    const char* info;
  };
  // Unsupported rates fall back to the 1Mbps arbitration or the 5Mbps data timing with a warning.
  // The info line still reports the requested rate divided by 1000000 with truncation, so 500000
  // shows as 0Mbps and 8000000 as 8Mbps.
  const Case cases[] = {
      {0, 1000000, 5000000, timing(63, 16, 16, 1), timing(12, 3, 3, 1), {}, "Halvex baudrate configured: arb=1Mbps, data=5Mbps"},
      {1, 500000, 2000000, timing(63, 16, 16, 2), timing(15, 4, 4, 2), {}, "Halvex baudrate configured: arb=0Mbps, data=2Mbps"},
      {0, 250000, 1000000, timing(63, 16, 16, 4), timing(63, 16, 16, 1), {}, "Halvex baudrate configured: arb=0Mbps, data=1Mbps"},
      {1, 125000, 0, timing(63, 16, 16, 1), timing(12, 3, 3, 1),
       {"Unsupported arbitration baudrate: 125000, using 1Mbps", "Unsupported data baudrate: 0, using 5Mbps"},
       "Halvex baudrate configured: arb=0Mbps, data=0Mbps"},
      {0, 1000000, 8000000, timing(63, 16, 16, 1), timing(12, 3, 3, 1),
       {"Unsupported data baudrate: 8000000, using 5Mbps"}, "Halvex baudrate configured: arb=1Mbps, data=8Mbps"},
  };
  for (const auto& c : cases) {
    sim.clear_records();
    LogCapture cap;
    configure_bitrates(dev, c.channel, c.arb, c.data);
    // Request 1 carries the arbitration timing and request 7 the data timing, in that order, both
    // with the channel as index and a length of 20.
    std::vector<HalvexControlRequest> want = {{0x41, 1, c.channel, 0, c.arb_bytes, 20},
                                           {0x41, 7, c.channel, 0, c.data_bytes, 20}};
    EXPECT_EQ(sim.control_requests(), want) << c.arb << " " << c.data;
    std::vector<std::string> warns;
    for (const auto& r : cap.records()) {
      if (r.level == Level::Warn) warns.push_back(r.message);
    }
    EXPECT_EQ(warns, c.warns);
    EXPECT_TRUE(cap.contains(Level::Info, c.info)) << c.info;
    // The {::02X} format writes the bytes as a bracketed, comma-separated list of two-digit hex
    // values, as the literal check below spells out.
    EXPECT_TRUE(cap.contains(Level::Debug, fmt::format("Halvex set_bittiming: channel={}, timing={::02X}", c.channel,
                                                       c.arb_bytes)));
    EXPECT_TRUE(cap.contains(Level::Debug, fmt::format("Halvex set_data_bittiming: channel={}, timing={::02X}",
                                                       c.channel, c.data_bytes)));
  }
  // A 2Mbps data rate maps to seg1 15, seg2 4, sjw 4 and brp 2, shown here byte by byte.
  EXPECT_TRUE([&] {
    LogCapture cap;
    configure_bitrates(dev, 0, 1000000, 2000000);
    return cap.contains(Level::Debug,
                        "Halvex set_data_bittiming: channel=0, timing=[00, 00, 00, 00, 0F, 00, 00, 00, 04, 00, 00, 00, "
                        "04, 00, 00, 00, 02, 00, 00, 00]");
  }());
}

TEST_F(HalvexIo, ConfigureBitratesStopsAtTheFirstFailure) {
  // Failing request 1 stops configure_bitrates before request 7 and before its info line.
  sim.fail_control(1, HalvexSimAdapter::kPipeText);
  LogCapture cap;
  auto e = expect_error([&] { configure_bitrates(dev, 0, 1000000, 5000000); });
  EXPECT_STREQ(e.what(), "USB error: Pipe error");
  ASSERT_EQ(sim.control_requests().size(), 1u);
  EXPECT_EQ(sim.control_requests()[0].request, 1);
  EXPECT_EQ(cap.count("Halvex baudrate configured: arb=1Mbps, data=5Mbps"), 0u);

  // A second adapter faults on request 7 only, after request 1 was accepted, so two requests are
  // recorded.
  HalvexSimAdapter sim2;
  HalvexDevice dev2;
  open_on(sim2, dev2);
  sim2.fail_control(7, HalvexSimAdapter::kIoText);
  e = expect_error([&] { configure_bitrates(dev2, 1, 1000000, 5000000); });
  EXPECT_STREQ(e.what(), "USB error: Input/Output Error");
  EXPECT_EQ(sim2.control_requests().size(), 2u);
}

TEST_F(HalvexIo, StartChannelFlags) {
  struct Case {
    bool fd, ts;
    uint32_t flags;
    const char* info;
  };
  // fd sets 0x100 and hw_ts sets 0x10 in the mode flags; the table covers all four combinations.
  const Case cases[] = {
      {false, true, 0x10, "Halvex channel 1 started (fd=false, hw_ts=true)"},
      {true, true, 0x110, "Halvex channel 1 started (fd=true, hw_ts=true)"},
      {true, false, 0x100, "Halvex channel 1 started (fd=true, hw_ts=false)"},
      {false, false, 0x0, "Halvex channel 1 started (fd=false, hw_ts=false)"},
  };
  for (const auto& c : cases) {
    sim.clear_records();
    LogCapture cap;
    start_channel(dev, 1, c.fd, c.ts);
    // The 8-byte payload is a little-endian 32-bit 1 followed by the flags as a little-endian
    // 32-bit word.
    std::vector<uint8_t> payload = {1, 0, 0, 0, static_cast<uint8_t>(c.flags), static_cast<uint8_t>(c.flags >> 8), 0, 0};
    // Request 2 goes out with channel 1 as its value field, and the adapter's recorded mode flags
    // must match what was sent.
    EXPECT_EQ(sim.control_requests(), (std::vector<HalvexControlRequest>{{0x41, 2, 1, 0, payload, 8}}));
    EXPECT_EQ(sim.channel_mode_flags(1), c.flags);
    EXPECT_TRUE(cap.contains(Level::Info, c.info));
  }
  // When the request fails, no started line is logged.
  sim.fail_control(2, HalvexSimAdapter::kPipeText);
  LogCapture cap;
  EXPECT_STREQ(expect_error([&] { start_channel(dev, 0, true, true); }).what(), "USB error: Pipe error");
  EXPECT_EQ(cap.count("Halvex channel 0 started (fd=true, hw_ts=true)"), 0u);
}

TEST_F(HalvexIo, DeviceConfigGivesTheChannelCount) {
  // read_device_config takes the open handle itself rather than the HalvexDevice. The default
  // adapter reports two channels through one request 5 that reads 12 bytes.
  EXPECT_EQ(read_device_config(*dev.handle), 2);
  EXPECT_EQ(sim.control_requests(), (std::vector<HalvexControlRequest>{{0xC1, 5, 0, 0, {}, 12}}));
  sim.set_channel_count(1);
  EXPECT_EQ(read_device_config(*dev.handle), 1);
  sim.set_channel_count(4);
  EXPECT_EQ(read_device_config(*dev.handle), 4);
  // A reply shorter than 4 bytes leaves the count byte 0: one channel.
  sim.set_config_reply_length(3);
  EXPECT_EQ(read_device_config(*dev.handle), 1);
  // A failed config request throws rather than falling back to one channel.
  sim.fail_control(5, HalvexSimAdapter::kPipeText);
  EXPECT_STREQ(expect_error([&] { read_device_config(*dev.handle); }).what(), "USB error: Pipe error");
}
