// The Halvex adapter driver against the simulated adapter: opening, channel
// set-up, the registry handlers and their receive modes, listing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/can_registry.h"
#include "foundation/logging.h"
#include "foundation/ota_flag.h"
#include "links/halvex/driver.h"
#include "links/halvex/halvex_error.h"
#include "links/receive_pause.h"
#include "sim/halvex_adapter.h"

using namespace nimbal;
using namespace nimbal::halvex;
using nimbal::sim::HalvexSimAdapter;
using nimbal::sim::HalvexBusFrame;
using nimbal::sim::HalvexControlRequest;
using nimbal::sim::SimUsbDevice;

namespace {

// Runs f and returns the message of any std::exception it throws, or "<no error>", so tests can
// compare error texts directly.
template <typename F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Builds 20 bytes as five little-endian 32-bit fields: a zero, then seg1, seg2, sjw and brp, each
// keeping only its low byte.
std::vector<uint8_t> timing(uint32_t seg1, uint32_t seg2, uint32_t sjw, uint32_t brp) {
  return {0, 0, 0, 0, static_cast<uint8_t>(seg1), 0, 0, 0, static_cast<uint8_t>(seg2), 0, 0, 0,
          static_cast<uint8_t>(sjw), 0, 0, 0, static_cast<uint8_t>(brp), 0, 0, 0};
}

// A frame as the adapter would deliver it: the flag after the identifier is set for identifiers
// above 0x7FF, and fd fills the next two flags.
HalvexBusFrame rx(uint8_t channel, uint32_t id, std::vector<uint8_t> data, bool fd = false) {
  return HalvexBusFrame{channel, id, id > 0x7FF, fd, fd, std::move(data)};
}

std::atomic<int> g_pauses{0};

// The receive loops' pauses, counted instead of slept while alive.
struct CountedPauses {
  // Resets the count and hooks the pause; the destructor unhooks it, and copying is deleted so
  // only one object undoes the hook.
  CountedPauses() {
    g_pauses = 0;
    set_receive_pause([](std::chrono::milliseconds) { ++g_pauses; });
  }
  ~CountedPauses() { set_receive_pause(nullptr); }
  CountedPauses(const CountedPauses&) = delete;
  CountedPauses& operator=(const CountedPauses&) = delete;
};

class HalvexDriver : public ::testing::Test {
 protected:
  // Every test drives the fixture's sim; TearDown closes the driver before unhooking, so no test
  // leaves the adapter open for the next one.
  void SetUp() override { set_halvex_usb_backend(&sim); }
  void TearDown() override {
    close_halvex_device();
    set_halvex_usb_backend(nullptr);
  }

  void init(uint8_t channel, bool fd, uint32_t arb = 1000000, uint32_t data = 1000000) {
    init_halvex_device(channel, fd, arb, data);
    // Records are cleared after init so expectations see only what later calls did.
    sim.clear_records();
  }

  // Bulk reads one call makes.
  template <typename F>
  size_t reads_of(F&& f) {
    size_t before = sim.bulk_in_reads();
    f();
    return sim.bulk_in_reads() - before;
  }

  HalvexSimAdapter sim;
};

}  // namespace

TEST_F(HalvexDriver, OpenFindsTheAdapterAndItsBulkEndpoints) {
  SimUsbDevice broken;
  broken.descriptor_fails = true;
  // Other devices, including one whose descriptor fails, sit on the bus beside the adapter, and
  // opening must get past them.
  sim.add_device({0x1234, 0x5678, 1, 2});
  sim.add_device(broken);
  sim.add_device({0x1D50, 0x606E, 1, 4});
  usb::ConfigDescriptor cfg;
  cfg.interfaces.push_back({{{0, 0, {{0x81, 0x03}}}}});  // interrupt only
  // Interface 0 has no bulk endpoint. Alternate 0 of interface 1 has bulk IN only, and alternate 1
  // has two bulk pairs; the log shows the pair 0x85/0x06 was taken.
  cfg.interfaces.push_back({{{1, 0, {{0x83, 0x02}}},   // bulk IN only
                             {1, 1, {{0x83, 0x02}, {0x04, 0x02}, {0x85, 0x02}, {0x06, 0x02}, {0x87, 0x03}}}}});
  sim.set_config(cfg);
  sim.set_channel_count(3);

  LogCapture cap;
  EXPECT_EQ(ensure_halvex_open(), 3);
  EXPECT_TRUE(cap.contains(Level::Info, "Halvex USB2CANFD opened: interface=1, ep_in=0x85, ep_out=0x06, channels=3"));
  // The kernel's driver is detached (auto-detach) before the claim.
  EXPECT_EQ(sim.calls(), (std::vector<std::string>{"open", "reset", "auto_detach=1", "claim 1"}));
  // The only control transfer at open is vendor IN request 5 to the interface, reading 12 bytes.
  EXPECT_EQ(sim.control_requests(), (std::vector<HalvexControlRequest>{{0xC1, 5, 0, 0, {}, 12}}));
  // A second open while already open reuses the handle and makes no new calls.
  EXPECT_EQ(ensure_halvex_open(), 3);
  EXPECT_EQ(sim.calls().size(), 4u);

  // Traffic goes over the endpoints found (the sim refuses any other).
  init(2, false);
  // Channel 2 was set up, so the frame reaches the bus under channel 2.
  send_can_frame(1, 0x123, {1, 2});
  ASSERT_EQ(sim.bus_frames().size(), 1u);
  EXPECT_EQ(sim.bus_frames()[0], rx(2, 0x123, {1, 2}));
  sim.push_in_frames({rx(2, 0x124, {9})});
  EXPECT_EQ(receive_can_frame(1, 0x124, 1), (CanFrame{0x124, {9}}));
}

TEST_F(HalvexDriver, DeviceNotFound) {
  sim.set_present(false);
  sim.add_device({0x1D50, 0x606E, 1, 4});
  sim.add_device({0x1D51, 0x606F, 1, 5});
  // With the adapter absent, the other devices do not count, and init fails the same way.
  EXPECT_EQ(error_text([] { ensure_halvex_open(); }), "Halvex USB2CANFD device not found");
  EXPECT_EQ(error_text([] { init_halvex_device(0, true, 1000000, 5000000); }), "Halvex USB2CANFD device not found");
  try {
    ensure_halvex_open();
  } catch (const HalvexError& e) {
    EXPECT_EQ(e.kind(), HalvexError::Kind::DeviceNotFound);
  }
  // Nothing was registered, so sending reports the missing callback rather than a USB error.
  EXPECT_EQ(error_text([] { send_can_frame(1, 0x10, {1}); }), "CAN TX callback not set");
}

TEST_F(HalvexDriver, NoBulkEndpoints) {
  usb::ConfigDescriptor cfg;
  // No alternate offers both bulk IN and bulk OUT: alternate 0 pairs bulk IN with interrupt OUT,
  // and alternate 1 has bulk OUT only.
  cfg.interfaces.push_back({{{0, 0, {{0x81, 0x02}, {0x02, 0x03}}}, {0, 1, {{0x02, 0x02}}}}});
  sim.set_config(cfg);
  EXPECT_EQ(error_text([] { ensure_halvex_open(); }), "USB error: No bulk endpoints found");
  // The endpoint search fails before the device is opened, so the sim saw no calls.
  EXPECT_TRUE(sim.calls().empty());
}

TEST_F(HalvexDriver, OpenFailuresLeaveTheAdapterClosed) {
  struct Case {
    const char* name;
    std::function<void(HalvexSimAdapter&)> fault;
    std::string text;
  };
  const Case cases[] = {
      {"context", [](HalvexSimAdapter& s) { s.fail_context("Insufficient memory"); }, "USB error: Insufficient memory"},
      {"device list", [](HalvexSimAdapter& s) { s.fail_device_list("Input/Output Error"); },
       "USB error: Input/Output Error"},
      {"config descriptor", [](HalvexSimAdapter& s) { s.fail_config_descriptor("Entity not found"); },
       "USB error: Entity not found"},
      {"open",
       [](HalvexSimAdapter& s) {
         SimUsbDevice id{0x1D50, 0x606F, 1, 9};
         id.open_fails = true;
         s.set_adapter_identity(id);
       },
       "USB error: Access denied (insufficient permissions)"},
      {"claim", [](HalvexSimAdapter& s) { s.fail_claim(HalvexSimAdapter::kBusyText); }, "USB error: Resource busy"},
      {"device config", [](HalvexSimAdapter& s) { s.fail_control(5, HalvexSimAdapter::kPipeText); },
       "USB error: Pipe error"},
  };
  // Each fault gets a fresh sim. After the failure no handle stays open and nothing is registered,
  // so a later init reopens and meets the same fault.
  for (const auto& c : cases) {
    HalvexSimAdapter local;
    set_halvex_usb_backend(&local);
    c.fault(local);
    EXPECT_EQ(error_text([] { ensure_halvex_open(); }), c.text) << c.name;
    EXPECT_EQ(local.open_handles(), 0u) << c.name;
    // Still closed: the next operation opens again and meets the same fault.
    EXPECT_EQ(error_text([] { init_halvex_device(0, false, 1000000, 1000000); }), c.text) << c.name;
    EXPECT_EQ(error_text([] { send_can_frame(1, 0x10, {1}); }), "CAN TX callback not set") << c.name;
  }
  // Back to the fixture's sim so TearDown acts on it.
  set_halvex_usb_backend(&sim);
}

TEST_F(HalvexDriver, ClaimedInterfaceIsReleasedWhenOpeningFailsLate) {
  sim.fail_control(5, HalvexSimAdapter::kPipeText);
  EXPECT_EQ(error_text([] { ensure_halvex_open(); }), "USB error: Pipe error");
  // A failing config request after the claim releases the interface, then closes the handle.
  EXPECT_EQ(sim.calls(), (std::vector<std::string>{"open", "reset", "auto_detach=1", "claim 0", "release 0", "close"}));
}

TEST_F(HalvexDriver, FailedResetIsOnlyAWarning) {
  sim.fail_reset("Entity not found");
  LogCapture cap;
  // Open goes on after a failed reset; 2 is the sim's channel count when none is set.
  EXPECT_EQ(ensure_halvex_open(), 2);
  EXPECT_TRUE(cap.contains(Level::Warn, "Device reset failed (may be OK): Entity not found"));
}

TEST_F(HalvexDriver, InitConfiguresAndStartsTheChannel) {
  LogCapture cap;
  init_halvex_device(1, true, 1000000, 5000000);
  // First comes open's config query. Then, for channel 1 (the third field), come the arbitration
  // timing (request 1), the data timing (request 7) and the start (request 2), whose last four
  // bytes carry the mode flags 0x110.
  std::vector<HalvexControlRequest> want = {{0xC1, 5, 0, 0, {}, 12},
                                         {0x41, 1, 1, 0, timing(63, 16, 16, 1), 20},
                                         {0x41, 7, 1, 0, timing(12, 3, 3, 1), 20},
                                         {0x41, 2, 1, 0, {1, 0, 0, 0, 0x10, 0x01, 0, 0}, 8}};
  EXPECT_EQ(sim.control_requests(), want);
  EXPECT_EQ(sim.channel_mode_flags(1), 0x110u);
  EXPECT_TRUE(cap.contains(Level::Info, "Halvex baudrate configured: arb=1Mbps, data=5Mbps"));
  EXPECT_TRUE(cap.contains(Level::Info, "Halvex channel 1 started (fd=true, hw_ts=true)"));
  EXPECT_TRUE(
      cap.contains(Level::Info, "Halvex CANFD device initialized: channel=1, arb_baud=1000000, data_baud=5000000"));
  close_halvex_device();

  // CAN 2.0 at 500 kbit/s: the data phase falls back to 5 Mbit/s with a Warn record.
  sim.clear_records();
  cap.clear();
  // The 500 kbit/s arbitration timing differs from 1 Mbit/s only in brp, 2 instead of 1. The data
  // phase gets the same 12/3/3/1 timing that 5 Mbit/s got above, and without FD the start flags
  // are 0x10.
  init_halvex_device(0, false, 500000, 500000);
  want = {{0xC1, 5, 0, 0, {}, 12},
          {0x41, 1, 0, 0, timing(63, 16, 16, 2), 20},
          {0x41, 7, 0, 0, timing(12, 3, 3, 1), 20},
          {0x41, 2, 0, 0, {1, 0, 0, 0, 0x10, 0, 0, 0}, 8}};
  EXPECT_EQ(sim.control_requests(), want);
  EXPECT_TRUE(cap.contains(Level::Warn, "Unsupported data baudrate: 500000, using 5Mbps"));
  EXPECT_TRUE(cap.contains(Level::Info, "Halvex baudrate configured: arb=0Mbps, data=0Mbps"));
  EXPECT_TRUE(cap.contains(Level::Info, "Halvex CAN device initialized: channel=0, arb_baud=500000, data_baud=500000"));
}

TEST_F(HalvexDriver, InitReusesTheOpenAdapter) {
  init(0, false);
  // A frame of channel 1 waits in frame_buffer.
  sim.push_in_frames({rx(1, 0x55, {7})});
  // The receive on channel 0 finds no match and times out, leaving the channel 1 frame buffered.
  EXPECT_EQ(receive_can_frame(1, 0x123, 1), CanFrame{});
  uint64_t gen = current_can_generation();

  LogCapture cap;
  init_halvex_device(0, false, 1000000, 1000000);
  EXPECT_TRUE(cap.contains(Level::Info, "Halvex device already open, reusing connection"));
  EXPECT_TRUE(sim.calls().empty());  // no second open, no claim
  // Reusing skips open's config query; at 1 Mbit/s without FD the data timing repeats the
  // arbitration timing.
  std::vector<HalvexControlRequest> want = {{0x41, 1, 0, 0, timing(63, 16, 16, 1), 20},
                                         {0x41, 7, 0, 0, timing(63, 16, 16, 1), 20},
                                         {0x41, 2, 0, 0, {1, 0, 0, 0, 0x10, 0, 0, 0}, 8}};
  EXPECT_EQ(sim.control_requests(), want);
  // Unregistered (+1), then owner and both handlers (+3).
  EXPECT_EQ(current_can_generation(), gen + 4);
  // frame_buffer was emptied: channel 1's frame is gone, so a receive reads USB.
  EXPECT_EQ(reads_of([] { EXPECT_EQ(halvex_can_receive(1, 0, 0x55, 1), CanFrame{}); }), 8u);
}

TEST_F(HalvexDriver, SecondChannelTakesOverTheHandlers) {
  // Both channels stay started on the adapter, and the second init moves sending and receiving to
  // channel 1.
  init(0, false);
  init(1, false);
  EXPECT_TRUE(sim.channel_started(0));
  EXPECT_TRUE(sim.channel_started(1));
  send_can_frame(1, 0x321, {1});
  ASSERT_EQ(sim.bus_frames().size(), 1u);
  EXPECT_EQ(sim.bus_frames()[0].channel, 1);
  // Channel 0's frames pile up in frame_buffer while the handlers serve channel 1.
  sim.push_in_frames({rx(0, 0x40, {0xA}), rx(0, 0x41, {0xB}), rx(1, 0x40, {0xC})});
  // The channel 1 frame is returned, and channel 0's frames from the same read are buffered.
  EXPECT_EQ(receive_can_frame(1, 0x40, 1), (CanFrame{0x40, {0xC}}));
  // Channel 0's frames come from the buffer without any read: first by identifier, then identifier
  // 0 takes the frame left.
  EXPECT_EQ(reads_of([] { EXPECT_EQ(halvex_can_receive(0, 0, 0x41, 1), (CanFrame{0x41, {0xB}})); }), 0u);
  EXPECT_EQ(reads_of([] { EXPECT_EQ(halvex_can_receive(0, 0, 0, 1), (CanFrame{0x40, {0xA}})); }), 0u);
}

TEST_F(HalvexDriver, FailedInitLeavesNoHandlersButTheAdapterOpen) {
  init(0, true, 1000000, 5000000);
  send_can_frame(1, 0x10, {1});
  // Only the start request (2) fails, so the earlier configuration requests went through before
  // init threw.
  sim.fail_control(2, HalvexSimAdapter::kPipeText);
  EXPECT_EQ(error_text([] { init_halvex_device(0, true, 1000000, 2000000); }), "USB error: Pipe error");
  // Handlers are unregistered on failure, so both calls report a missing callback.
  EXPECT_EQ(error_text([] { send_can_frame(1, 0x10, {1}); }), "CAN TX callback not set");
  EXPECT_EQ(error_text([] { receive_can_frame(1, 0x10, 1); }), "CAN FD read callback not set");
  sim.clear_records();
  // The adapter is still open: no new open or claim.
  EXPECT_EQ(ensure_halvex_open(), 2);
  EXPECT_TRUE(sim.calls().empty());
}

TEST_F(HalvexDriver, CloseTwiceIsHarmless) {
  init(0, false);
  LogCapture cap;
  close_halvex_device();
  close_halvex_device();
  // Both close messages repeat, but the USB release and close happen only the first time.
  EXPECT_EQ(cap.count("Halvex USB2CANFD closed"), 2u);
  EXPECT_EQ(cap.count("Halvex CAN device closed"), 2u);
  EXPECT_EQ(sim.calls(), (std::vector<std::string>{"release 0", "close"}));
  EXPECT_EQ(sim.open_handles(), 0u);
  EXPECT_EQ(error_text([] { send_can_frame(1, 0x10, {1}); }), "CAN TX callback not set");
  // Reopens on the next init.
  init(0, false);
  EXPECT_EQ(sim.open_handles(), 1u);
}

// A close inside a CAN call on the same thread would wait for that call: it
// is refused with a warning, and the adapter stays open and serving.
TEST_F(HalvexDriver, CloseFromInsideACanCallIsRefusedAndSaysSo) {
  init(0, false);
  LogCapture cap;
  {
    // Marks this thread as inside a CAN call until the scope ends.
    CanCallScope call;
    close_halvex_device();
  }
  EXPECT_TRUE(cap.contains(Level::Warn, "Cannot remove the halvex CAN adapter from inside a CAN call"));
  EXPECT_FALSE(cap.contains("Halvex USB2CANFD closed"));
  EXPECT_FALSE(cap.contains("Halvex CAN device closed"));
  // Ownership stays with the Halvex driver and returns to External only after the real close
  // below.
  EXPECT_EQ(current_can_owner(), CanOwner::Halvex);
  EXPECT_EQ(sim.open_handles(), 1u);
  // Sending still works after the refused close.
  send_can_frame(1, 0x10, {1});
  EXPECT_EQ(sim.written_frames().size(), 1u);

  cap.clear();
  close_halvex_device();
  EXPECT_TRUE(cap.contains(Level::Info, "Halvex CAN device closed"));
  EXPECT_EQ(sim.open_handles(), 0u);
  EXPECT_EQ(current_can_owner(), CanOwner::External);
}

TEST_F(HalvexDriver, SendForms) {
  init(0, false);
  // 0x7FF goes out plain; 0x800 and above go out with bit 31 set, as the expected 0x80000800 and
  // 0x81ABCDEF show.
  send_can_frame(1, 0x7FF, {1});
  send_can_frame(1, 0x800, {2});
  send_can_frame(1, 0x1ABCDEF, std::vector<uint8_t>(9, 3));
  // An empty payload is written as one zero byte with length 1.
  send_can_frame(1, 0x10, {});
  auto w = sim.written_frames();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].raw, sim::gs_frame_bytes(0, 0x7FF, 1, 0, 0, {1}));
  EXPECT_EQ(w[1].raw, sim::gs_frame_bytes(0, 0x80000800, 1, 0, 0, {2}));
  EXPECT_EQ(w[2].raw, sim::gs_frame_bytes(0, 0x81ABCDEF, 9, 0, 0, std::vector<uint8_t>(9, 3)));
  EXPECT_EQ(w[3].raw, sim::gs_frame_bytes(0, 0x10, 1, 0, 0, {0}));
  EXPECT_EQ(error_text([] { send_can_frame(1, 0x10, std::vector<uint8_t>(65, 1)); }),
            "Halvex send error: Invalid frame: Payload too long: 65 bytes");
  close_halvex_device();

  init(1, true, 1000000, 5000000);
  LogCapture cap;
  send_can_frame(5, 0x00050100, {0xAB, 0xCD});
  w = sim.written_frames();
  ASSERT_EQ(w.size(), 1u);
  // On an FD channel the frame carries channel 1 and flag byte 0x06, and the identifier gets bit
  // 31 as above.
  EXPECT_EQ(w[0].raw, sim::gs_frame_bytes(0, 0x80050100, 2, 1, 0x06, {0xAB, 0xCD}));
  EXPECT_TRUE(cap.contains(Level::Debug, "Halvex CANFD TX: slave_id=0x05, can_id=0x00050100, data=[AB, CD]"));
  EXPECT_TRUE(cap.contains(Level::Debug, "Halvex TX: can_id=0x00050100, channel=1, data=[AB, CD]"));
}

TEST_F(HalvexDriver, SendErrors) {
  // Before any init the adapter is closed, and each send path puts its own name in front of the
  // error.
  EXPECT_EQ(error_text([] { halvex_can_send(0, 1, 0x10, {1}); }), "Halvex send error: Device not open");
  EXPECT_EQ(error_text([] { halvex_canfd_send(0, 1, 0x10, {1}); }), "Halvex CANFD send error: Device not open");
  init(0, true, 1000000, 5000000);
  // One scripted bulk-out result makes the next write fail; in FD mode the send goes through the
  // CANFD path.
  sim.script_bulk_out({{usb::Status::Timeout, 0, HalvexSimAdapter::kTimeoutText}});
  EXPECT_EQ(error_text([] { send_can_frame(1, 0x10, {1}); }), "Halvex CANFD send error: USB error: Operation timed out");
  close_halvex_device();
  init(0, false);
  sim.script_bulk_out({{usb::Status::Failed, 0, HalvexSimAdapter::kNoDeviceText}});
  EXPECT_EQ(error_text([] { send_can_frame(1, 0x10, {1}); }),
            "Halvex send error: USB error: No such device (it may have been disconnected)");
}

TEST_F(HalvexDriver, EchoesAndErrorFramesAreDropped) {
  init(0, false);
  send_can_frame(1, 0x124, {1});  // its echo comes back with echo id 0
  sim.push_in(sim::gs_error_frame(0));
  sim.push_in(sim::gs_error_frame(1));
  // The echo and two error frames are queued.
  EXPECT_EQ(sim.pending_in(), 3u);
  LogCapture cap;
  // All three are dropped, with one log line per error frame, and the receive times out after 8
  // reads.
  EXPECT_EQ(reads_of([] { EXPECT_EQ(receive_can_frame(1, 0x124, 1), CanFrame{}); }), 8u);
  EXPECT_EQ(cap.count("CAN RX: skipping error frame can_id=0x20000004, data=[00, 10, 00, 00, 00, 00, 00, 00]"), 2u);
  EXPECT_TRUE(cap.contains(Level::Debug, "Halvex receive timeout for CAN ID: 0x124"));
  // Nothing of it was kept for later.
  EXPECT_EQ(reads_of([] { EXPECT_EQ(halvex_can_receive(1, 0, 0x124, 1), CanFrame{}); }), 8u);

  sim.push_in_frames({rx(0, 0x124, {5, 6})});
  cap.clear();
  EXPECT_EQ(receive_can_frame(1, 0x124, 1), (CanFrame{0x124, {5, 6}}));
  EXPECT_TRUE(cap.contains(Level::Debug, "Halvex CAN RX: got can_id=0x124, expected=0x124, data=[05, 06]"));
}

TEST_F(HalvexDriver, AttemptCountsOfEachReceiveMode) {
  struct Case {
    const char* name;
    uint32_t id;
    uint8_t frames;
    size_t reads;
  };
  // Mode from bits 3-6 of the identifier: 11 MultiRead, 13 sequenced.
  const Case can_cases[] = {
      {"any identifier", 0, 1, 200},     {"single", 0x123, 1, 8},     {"single, no count", 0x123, 0, 8},
      {"single, 2 frames", 0x123, 2, 10}, {"MultiRead", 0x0D8, 1, 10}, {"sequenced", 0x0E8, 0, 10},
  };
  // Without a match, identifier 0 reads 200 times and a single reply 8 times; it reads 10 times
  // when two frames are asked for or the mode gathers several.
  init(0, false);
  for (const auto& c : can_cases) {
    EXPECT_EQ(reads_of([&] { EXPECT_EQ(receive_can_frame(1, c.id, c.frames), CanFrame{}); }), c.reads) << c.name;
  }
  close_halvex_device();

  init(0, true, 1000000, 5000000);
  LogCapture cap;
  // An FD receive reads 20 times; during an OTA transfer it reads 200 times, and the log shows
  // dfu=true.
  EXPECT_EQ(reads_of([] { EXPECT_EQ(receive_can_frame(5, 0x00050100, 1), CanFrame{}); }), 20u);
  EXPECT_TRUE(cap.contains(Level::Debug, "Halvex CANFD RX: waiting for slave=0x05, master=0x01, dfu=false"));
  EXPECT_TRUE(cap.contains(Level::Debug, "Halvex CANFD timeout for slave_id=0x05, expected_can_id=0x00050100"));
  // end_ota_over_can below restores the normal count for later tests.
  begin_ota_over_can();
  cap.clear();
  EXPECT_EQ(reads_of([] { EXPECT_EQ(receive_can_frame(5, 0x00050100, 1), CanFrame{}); }), 200u);
  EXPECT_TRUE(cap.contains(Level::Debug, "Halvex CANFD RX: waiting for slave=0x05, master=0x01, dfu=true"));
  end_ota_over_can();
}

TEST_F(HalvexDriver, OnlyReadsThatBringNothingPause) {
  CountedPauses pauses;
  init(0, false);
  // The request's echo, an error frame, another identifier's and another
  // channel's frames, then the reply: each its own read.
  send_can_frame(1, 0x123, {1});
  sim.push_in(sim::gs_error_frame(0));
  sim.push_in_frames({rx(0, 0x300, {0xEE})});
  sim.push_in_frames({rx(1, 0x124, {7})});
  sim.push_in_frames({rx(0, 0x124, {5, 6})});
  // Five reads, one per queued item, and no pause, because each read brought a frame, even the
  // ones dropped or buffered.
  EXPECT_EQ(reads_of([] { EXPECT_EQ(receive_can_frame(1, 0x124, 1), (CanFrame{0x124, {5, 6}})); }), 5u);
  EXPECT_EQ(g_pauses, 0);
  EXPECT_EQ(receive_can_frame(1, 0x124, 1), CanFrame{});
  // A timed-out single receive pauses once per read, 8 in all; in FD mode it pauses 20 times, as
  // below.
  EXPECT_EQ(g_pauses, 8);
  close_halvex_device();

  init(0, true, 1000000, 5000000);
  g_pauses = 0;
  send_can_frame(5, 0x00050108, {1, 3, 0, 0, 0, 1, 0x84, 0x0A});
  // Slave 0x06 does not match slave 0x05, so this frame is dropped.
  sim.push_in_frames({rx(0, 0x00060105, {9}, true)});
  sim.push_in_frames({rx(0, 0x00050107, {1, 3, 2, 0, 7, 0xF9, 0x86}, true)});
  // 0x00050107 is accepted for a request sent as 0x00050108: the driver's log lines read bits
  // 16-23 as the slave and bits 8-15 as the master, and both match (0x05, 0x01).
  EXPECT_EQ(reads_of([] {
              EXPECT_EQ(receive_can_frame(5, 0x00050108, 1), (CanFrame{0x00050107, {1, 3, 2, 0, 7, 0xF9, 0x86}}));
            }),
            3u);
  EXPECT_EQ(g_pauses, 0);
  EXPECT_EQ(receive_can_frame(5, 0x00050108, 1), CanFrame{});
  EXPECT_EQ(g_pauses, 20);
}

TEST_F(HalvexDriver, MultiReadGathersUntilTheLastFrame) {
  init(0, false);
  const uint32_t id = 0x0D8;
  // The 0x300 frame arrives between the first two parts and is buffered; gathering takes three
  // reads.
  sim.push_in_frames({rx(0, id, {0x10, 0x08, 1, 2})});
  sim.push_in_frames({rx(0, 0x300, {0xEE}), rx(0, id, {0x18, 0x08, 3, 4})});
  sim.push_in_frames({rx(0, id, {0x20, 0x88, 5})});
  LogCapture cap;
  // Gathering stops at the frame whose length byte has bit 7 set (0x88).
  EXPECT_EQ(receive_can_frame(1, id, 0), (CanFrame{id, {0x10, 0x08, 1, 2, 0x18, 0x08, 3, 4, 0x20, 0x88, 5}}));
  EXPECT_TRUE(cap.contains(Level::Debug, "MultiRead frame 1: addr=0x10, len=8, is_last=false"));
  EXPECT_TRUE(cap.contains(Level::Debug, "MultiRead frame 3: addr=0x20, len=8, is_last=true"));
  // The other identifier's frame waits for its own receive.
  EXPECT_EQ(receive_can_frame(1, 0x300, 1), (CanFrame{0x300, {0xEE}}));

  // Cut short by the attempt limit: the part gathered, under the expected identifier.
  sim.push_in_frames({rx(0, id, {0x10, 0x02, 1, 2}), rx(0, id, {0x12, 0x02, 3, 4})});
  // Ten attempts: one read brings both frames, the second comes from the buffer.
  EXPECT_EQ(reads_of([&] { EXPECT_EQ(receive_can_frame(1, id, 0), (CanFrame{id, {0x10, 0x02, 1, 2, 0x12, 0x02, 3, 4}})); }),
            9u);

  // A frame too short for the two header bytes, or without data, is returned as received.
  sim.push_in_frames({rx(0, id, {0x10, 0x02, 1, 2}), rx(0, id, {0x99})});
  EXPECT_EQ(receive_can_frame(1, id, 0), (CanFrame{id, {0x99}}));
  sim.push_in_frames({rx(0, id, {})});
  EXPECT_EQ(receive_can_frame(1, id, 0), (CanFrame{id, {}}));
}

TEST_F(HalvexDriver, SequencedGathersTheAnnouncedFrames) {
  init(0, false);
  const uint32_t id = 0x0E8;
  // The first byte's high nibble is the total and its low nibble the index: 0x31-0x33 announce
  // three frames, which the first two reads deliver.
  sim.push_in_frames({rx(0, id, {0x31, 1}), rx(0, id, {0x32, 2})});
  sim.push_in_frames({rx(0, id, {0x33, 3})});
  // This {0x31, 9} is not read by the receive below and stays queued for the next one.
  sim.push_in_frames({rx(0, id, {0x31, 9})});
  EXPECT_EQ(receive_can_frame(1, id, 0), (CanFrame{id, {0x31, 1, 0x32, 2, 0x33, 3}}));
  // Index 0 is returned alone; what was gathered is dropped.
  sim.push_in_frames({rx(0, id, {0x30, 7})});
  // The next receive starts gathering at {0x31, 9}; then {0x30, 7} arrives with index 0 and is
  // returned alone.
  EXPECT_EQ(receive_can_frame(1, id, 0), (CanFrame{id, {0x30, 7}}));
  // Total 0 likewise.
  sim.push_in_frames({rx(0, id, {0x05, 8})});
  EXPECT_EQ(receive_can_frame(1, id, 0), (CanFrame{id, {0x05, 8}}));
}

TEST_F(HalvexDriver, ReplyForAnotherIdentifierWaitsInTheBuffer) {
  init(0, false);
  sim.push_in_frames({rx(0, 0x101, {1}), rx(0, 0x102, {2}), rx(0, 0x101, {3})});
  // The 0x101 frames on either side of the wanted one go to the buffer in arrival order.
  EXPECT_EQ(receive_can_frame(1, 0x102, 1), (CanFrame{0x102, {2}}));
  EXPECT_EQ(reads_of([] { EXPECT_EQ(receive_can_frame(1, 0x101, 1), (CanFrame{0x101, {1}})); }), 0u);
  EXPECT_EQ(reads_of([] { EXPECT_EQ(receive_can_frame(1, 0x101, 1), (CanFrame{0x101, {3}})); }), 0u);
  // Any identifier takes the first frame of a read and buffers the rest.
  sim.push_in_frames({rx(0, 0x201, {1}), rx(0, 0x200, {2})});
  EXPECT_EQ(receive_can_frame(1, 0, 1), (CanFrame{0x201, {1}}));
  EXPECT_EQ(reads_of([] { EXPECT_EQ(receive_can_frame(1, 0, 1), (CanFrame{0x200, {2}})); }), 0u);
}

TEST_F(HalvexDriver, CanFdReceiveMatchesSlaveAndMaster) {
  init(0, true, 1000000, 5000000);
  // The first frame of the read is taken at once, the others go through the buffer.
  sim.push_in_frames({rx(0, 0x00050200, {1}, true), rx(0, 0x00040100, {2}, true), rx(0, 0x00050100, {3}, true)});
  LogCapture cap;
  // Only one read: the matching frame is found among the three, and the ones that do not match are
  // logged and discarded rather than buffered.
  EXPECT_EQ(reads_of([] { EXPECT_EQ(receive_can_frame(5, 0x00050100, 1), (CanFrame{0x00050100, {3}})); }), 1u);
  EXPECT_TRUE(cap.contains(Level::Debug, "Halvex CANFD RX: got can_id=0x00050200, slave=0x05, master=0x02"));
  EXPECT_TRUE(cap.contains(Level::Debug, "Halvex CANFD RX: matched for slave_id=0x05"));
  // The frames that did not match were discarded.
  EXPECT_TRUE(cap.contains(Level::Debug, "Halvex CANFD RX: got can_id=0x00040100, slave=0x04, master=0x01"));
  // 0x00040100 was not kept: a later receive for it reads 8 times and gets nothing.
  EXPECT_EQ(reads_of([] { EXPECT_EQ(halvex_can_receive(0, 0, 0x00040100, 1), CanFrame{}); }), 8u);
}

TEST_F(HalvexDriver, CanFdTimeoutEmptiesTheBuffer) {
  init(0, true, 1000000, 5000000);
  // Eleven frames of channel 1 arrive with the reply and wait in frame_buffer.
  std::vector<HalvexBusFrame> frames;
  for (uint32_t i = 0; i < 11; ++i) frames.push_back(rx(1, 0x100 + i, {static_cast<uint8_t>(i)}, true));
  frames.push_back(rx(0, 0x00050100, {3}, true));
  sim.push_in_frames(frames);
  // The eleven channel 1 frames end up in the buffer while the reply is returned.
  EXPECT_EQ(receive_can_frame(5, 0x00050100, 1), (CanFrame{0x00050100, {3}}));
  LogCapture cap;
  EXPECT_EQ(receive_can_frame(5, 0x00050100, 1), CanFrame{});
  // The log reports what was buffered before this receive began.
  EXPECT_TRUE(cap.contains(Level::Debug, "Halvex CANFD RX: frame_buffer has 11 frames before recv"));
  // Giving up emptied the buffer, channel 1's frames included.
  EXPECT_EQ(reads_of([] { EXPECT_EQ(halvex_can_receive(1, 0, 0x100, 1), CanFrame{}); }), 8u);
}

// Receive failures become a Warn record and the empty frame, not an exception.
TEST_F(HalvexDriver, ReceiveErrorsGiveTheEmptyFrame) {
  LogCapture cap;
  EXPECT_EQ(halvex_can_receive(0, 1, 0x10, 1), CanFrame{});
  EXPECT_TRUE(cap.contains(Level::Warn, "Halvex receive error: Device not open"));
  EXPECT_EQ(halvex_canfd_receive(0, 1, 0x10, 1), CanFrame{});
  EXPECT_TRUE(cap.contains(Level::Warn, "Halvex CANFD receive error: Device not open"));

  init(0, false);
  sim.push_in_frames({rx(0, 0x0D8, {0x10, 0x08, 1})});
  sim.push_in_failure(usb::Status::Failed, HalvexSimAdapter::kIoText);
  // The partly gathered MultiRead reply is dropped when the second read fails, so there are two
  // reads in all.
  EXPECT_EQ(reads_of([] { EXPECT_EQ(receive_can_frame(1, 0x0D8, 0), CanFrame{}); }), 2u);
  EXPECT_TRUE(cap.contains(Level::Warn, "Halvex receive error: USB error: Input/Output Error"));
  close_halvex_device();

  init(0, true, 1000000, 5000000);
  sim.push_in_failure(usb::Status::Failed, HalvexSimAdapter::kNoDeviceText);
  EXPECT_EQ(receive_can_frame(1, 0x00010100, 1), CanFrame{});
  EXPECT_TRUE(cap.contains(Level::Warn,
                           "Halvex CANFD receive error: USB error: No such device (it may have been disconnected)"));
}

TEST_F(HalvexDriver, TrafficThroughTheRegistry) {
  // Channel 0 on one bus, channel 1 on another; a node on each answers.
  sim::SimCanBus bus0, bus1;
  // End to end: each channel's frames reach only its own simulated bus, and the nodes' replies
  // come back through the driver.
  HalvexSimAdapter adapter;
  set_halvex_usb_backend(&adapter);
  adapter.connect_bus(0, bus0);
  adapter.connect_bus(1, bus1);
  // This node answers 0x123 under 0x1A3 with the data reversed.
  bus0.add_node(0x123, [](const sim::SimCanFrame& f) {
    std::vector<uint8_t> data(f.data.rbegin(), f.data.rend());
    return std::vector<sim::SimCanFrame>{{0x1A3, data, false, false}};
  });
  bus1.add_node(0x00050080, [](const sim::SimCanFrame& f) {
    return std::vector<sim::SimCanFrame>{{0x00050100, {f.data.begin(), f.data.begin() + 3}, true, true}};
  });

  init_halvex_device(0, false, 1000000, 1000000);
  send_can_frame(1, 0x123, {1, 2, 3});
  EXPECT_EQ(receive_can_frame(1, 0x1A3, 1), (CanFrame{0x1A3, {3, 2, 1}}));
  EXPECT_EQ(bus0.transmitted(), (std::vector<sim::SimCanFrame>{{0x123, {1, 2, 3}, false, false}}));
  close_halvex_device();

  init_halvex_device(1, true, 1000000, 5000000);
  send_can_frame(5, 0x00050080, std::vector<uint8_t>(10, 7));  // 10 bytes travel as 12
  std::vector<uint8_t> sent(12, 7);
  sent[10] = sent[11] = 0;
  EXPECT_EQ(bus1.transmitted(), (std::vector<sim::SimCanFrame>{{0x00050080, sent, true, true}}));
  EXPECT_EQ(receive_can_frame(5, 0x00050100, 1), (CanFrame{0x00050100, {7, 7, 7}}));
  // A frame some other node puts on the bus reaches the receiver too.
  bus1.emit({0x00050100, {0x42}, true, true});
  EXPECT_EQ(receive_can_frame(5, 0x00050100, 1), (CanFrame{0x00050100, {0x42}}));
  close_halvex_device();
  set_halvex_usb_backend(&sim);
}

// Four threads each send 25 frames on their own identifier and must read back their own echo on id
// + 0x100; a reply that reaches the wrong thread counts as bad.
TEST_F(HalvexDriver, ConcurrentSendersAndReceiversGetTheirOwnReplies) {
  sim::SimCanBus bus;
  HalvexSimAdapter adapter;
  set_halvex_usb_backend(&adapter);
  adapter.connect_bus(0, bus);
  // The node answers each frame under its identifier plus 0x100 with the same data.
  bus.add_node(0, 0, [](const sim::SimCanFrame& f) {
    return std::vector<sim::SimCanFrame>{{f.id + 0x100, f.data, false, false}};
  });
  init_halvex_device(0, false, 1000000, 1000000);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (uint8_t i = 0; i < 25; ++i) {
        uint32_t id = 0x10 + t;
        send_can_frame(1, id, {static_cast<uint8_t>(t), i});
        if (receive_can_frame(1, id + 0x100, 1) != CanFrame{id + 0x100, {static_cast<uint8_t>(t), i}}) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // 100 is 4 threads times 25 frames.
  EXPECT_EQ(bus.transmitted().size(), 100u);
  close_halvex_device();
  set_halvex_usb_backend(&sim);
}

TEST_F(HalvexDriver, ListsTheAdaptersOnTheBus) {
  // The device of another vendor is not listed. The one that fails to open is listed without
  // strings, and empty strings come back as absent.
  sim.set_adapter_identity({0x1D50, 0x606F, 3, 7, "Halvex Robotics", "USB2CANFD", "HX00042"});
  sim.add_device({0x1234, 0x5678, 1, 2, "Other", "Thing", "1"});
  SimUsbDevice locked{0x1D50, 0x606F, 2, 9, "M", "P", "S"};
  locked.open_fails = true;
  sim.add_device(locked);
  sim.add_device({0x1D50, 0x606F, 4, 1, "", "USB2CANFD", ""});
  sim.set_adapter_position(1);
  auto rows = list_halvex_devices();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].manufacturer, "Halvex Robotics");
  EXPECT_EQ(rows[0].product, "USB2CANFD");
  EXPECT_EQ(rows[0].serial_number, "HX00042");
  EXPECT_EQ(rows[0].bus_number, 3);
  EXPECT_EQ(rows[0].device_address, 7);
  EXPECT_FALSE(rows[1].manufacturer || rows[1].product || rows[1].serial_number);
  EXPECT_EQ(rows[1].bus_number, 2);
  EXPECT_EQ(rows[1].device_address, 9);
  EXPECT_FALSE(rows[2].manufacturer);
  EXPECT_EQ(rows[2].product, "USB2CANFD");
  EXPECT_FALSE(rows[2].serial_number);
  // Listing leaves nothing open.
  EXPECT_EQ(sim.open_handles(), 0u);

  // Listing fails with the USB error's text when the device list or the context cannot be had.
  sim.fail_device_list("Insufficient memory");
  EXPECT_EQ(error_text([] { list_halvex_devices(); }), "USB error: Insufficient memory");
  HalvexSimAdapter broken;
  broken.fail_context("Other error");
  set_halvex_usb_backend(&broken);
  EXPECT_EQ(error_text([] { list_halvex_devices(); }), "USB error: Other error");
  set_halvex_usb_backend(&sim);
}

TEST(HalvexLibusb, ListingOnThisMachineIsEmptyWithoutError) {
  // With the backend reset to nullptr, listing must not throw and must find nothing here, and
  // opening reports no device.
  set_halvex_usb_backend(nullptr);
  std::vector<HalvexDeviceInfo> rows;
  EXPECT_NO_THROW(rows = list_halvex_devices());
  EXPECT_TRUE(rows.empty()) << "a Halvex adapter is attached to this machine";
  EXPECT_EQ(error_text([] { ensure_halvex_open(); }), "Halvex USB2CANFD device not found");
}
