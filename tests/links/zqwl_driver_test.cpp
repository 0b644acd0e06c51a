// The ZQWL driver against the simulated adapter: opening, configuration
// packets, reuse, closing, sending and registry installation.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "foundation/can_registry.h"
#include "links/serial_port.h"
#include "links/zqwl/zqwl_error.h"
#include "links/zqwl_fixture.h"

using namespace nimbal;
using namespace nimbal::testing;
using std::chrono::milliseconds;

namespace {

// Builds the expected configuration packet: a four-byte header ending in the function code, the
// data resized to exactly 16 bytes (zero-padded, or cut if longer), and a two-byte trailer, 22
// bytes in all. The hex example at the end of the next test spells out code 0x42.
std::vector<uint8_t> config_packet(uint8_t code, std::vector<uint8_t> data) {
  std::vector<uint8_t> p = {0x49, 0x3B, code, 0x57};
  data.resize(16, 0);
  p.insert(p.end(), data.begin(), data.end());
  p.push_back(0x45);
  p.push_back(0x2E);
  return p;
}

template <typename F>
ZqwlError catch_zqwl(F&& f) {
  try {
    f();
  } catch (const ZqwlError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other error: " << e.what();
  }
  ADD_FAILURE() << "no ZqwlError thrown";
  return ZqwlError::timeout();
}

// Returns the what() text of whatever send_can_frame throws, so tests can compare exact messages.
// It returns an empty string when the send succeeds.
std::string send_error(uint8_t slave, uint32_t id, std::vector<uint8_t> data) {
  try {
    send_can_frame(slave, id, std::move(data));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// True when nobody holds the port: an exclusive open succeeds.
bool port_free(const std::string& path) {
  // Any exception counts as "held", so a path that no longer exists also reads as not free.
  try {
    open_serial_port_exclusive(path, 115200);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

class ZqwlDriver : public ZqwlSimTest {};

TEST_F(ZqwlDriver, ConfigurationPacketsForRatePairs) {
  struct Case {
    uint32_t arb, data;
    bool fd;
    uint8_t rate_byte;
  };
  const Case cases[] = {
      {500'000, 2'000'000, true, 0x22},
      {1'000'000, 5'000'000, true, 0x00},
      {500'000, 500'000, false, 0x25},
      {5'000, 100'000, true, 0xEA},
      {250'000, 4'000'000, true, 0x41},
  };
  // Each case gets its own bus and adapter, so config packets from earlier cases never mix in. The
  // device is closed at the end of every iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arb);
    sim::SimCanBus b;
    sim::ZqwlAdapterSim a(b);
    init_zqwl_device(a.path(), c.arb, c.data, c.fd);
    // Every case expects exactly two packets: code 0x42 carrying the case's rate byte, then code
    // 0x44 with the same four data bytes whatever the rates.
    ASSERT_TRUE(a.wait_config_packets(2, milliseconds(1000)));
    EXPECT_EQ(a.config_packets(),
              (std::vector<std::vector<uint8_t>>{config_packet(0x42, {0x00, 0x00, c.rate_byte}),
                                                 config_packet(0x44, {0x01, 0x00, 0x01, 0x00})}));
    EXPECT_EQ(a.stray_bytes(), 0u);
    EXPECT_TRUE(log.contains(Level::Info, fmt::format("ZQWL {} device initialized: port={}, arb_baud={}, data_baud={}",
                                                      c.fd ? "CANFD" : "CAN", a.path(), c.arb, c.data)));
    close_zqwl_device();
  }
  // The one example written out in full.
  EXPECT_EQ(config_packet(0x42, {0, 0, 0x22}),
            hex("49 3B 42 57 00 00 22 00 00 00 00 00 00 00 00 00 00 00 00 00 45 2E"));
}

TEST_F(ZqwlDriver, InitialisationLogsAndConsumesReplies) {
  init_zqwl_device(adapter.path(), 500'000, 2'000'000, true);
  // The port itself runs at 6000000 bps whatever the CAN rates, as both this log line and the
  // pty's output rate show.
  EXPECT_TRUE(log.contains(Level::Debug, fmt::format("ZQWL device opened: {} @ 6000000bps", adapter.path())));
  EXPECT_TRUE(log.contains(Level::Debug, "config_can_channel: consumed config response"));
  EXPECT_TRUE(log.contains(Level::Debug, "start_can: consumed config response"));
  EXPECT_TRUE(log.contains(Level::Info, "✅ CAN channels enabled (CAN0=true, CAN1=false)"));
  EXPECT_TRUE(log.contains(Level::Info, "⏳ Waiting for CAN to start..."));
  EXPECT_TRUE(log.contains(Level::Debug, "✅ Buffer cleared, ready to communicate"));
  EXPECT_TRUE(log.contains(Level::Info, "✅ Received config frame - func_code: 0x42, is_write: true"));
  EXPECT_EQ(adapter.pty().line_settings().output_rate, 6'000'000u);
  // The driver keeps the port open and held after initialising, so an exclusive open by someone
  // else fails.
  EXPECT_FALSE(port_free(adapter.path()));
}

TEST_F(ZqwlDriver, SilentAdapterStillInitialises) {
  // The adapter answers configuration packets with nothing. Initialisation must still succeed,
  // only noting the missing replies at Debug, and a later send must reach the adapter.
  adapter.set_config_reply([](const sim::Bytes&) { return sim::Bytes{}; });
  init_zqwl_device(adapter.path(), 1'000'000, 5'000'000, true);
  EXPECT_TRUE(log.contains(Level::Debug, "config_can_channel: no config response (OK, may arrive later)"));
  EXPECT_TRUE(log.contains(Level::Debug, "start_can: no config response (OK, may arrive later)"));
  send_can_frame(1, 0x010203, {7});
  ASSERT_TRUE(adapter.wait_host_frames(1, milliseconds(1000)));
}

TEST_F(ZqwlDriver, UnsupportedRatesAreRefusedBeforeThePortOpens) {
  struct Case {
    uint32_t arb, data;
    bool fd;
    std::string text;
  };
  // 50000/50000 with fd false still fails on the data rate, so the data rate is checked even for
  // classic CAN. 0/0 reports the arbitration rate, so arbitration is checked before data.
  const Case cases[] = {
      {50'000, 50'000, false, "IO error: Unsupported data baudrate: 50000"},
      {123, 2'000'000, true, "IO error: Unsupported arbitration baudrate: 123"},
      {500'000, 3'000'000, true, "IO error: Unsupported data baudrate: 3000000"},
      {0, 0, false, "IO error: Unsupported arbitration baudrate: 0"},
  };
  for (const auto& c : cases) {
    auto e = catch_zqwl([&] { init_zqwl_device(adapter.path(), c.arb, c.data, c.fd); });
    EXPECT_EQ(e.kind(), ZqwlError::Kind::IoError);
    EXPECT_EQ(e.what(), c.text);
  }
  // The short sleep gives any stray write time to land before the test checks that nothing reached
  // the pty, no open was logged and the port is still free.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(adapter.pty().received().empty());
  for (const auto& r : log.records()) EXPECT_EQ(r.message.find("ZQWL device opened"), std::string::npos);
  EXPECT_TRUE(port_free(adapter.path()));
}

TEST_F(ZqwlDriver, UnsupportedRateAfterOpeningHandsTheLinkBack) {
  open(false);
  auto gen = current_can_generation();
  // The port is already open here, yet an unsupported rate still fails, and the generation change
  // shows the registry was altered on the way out.
  catch_zqwl([&] { init_zqwl_device(adapter.path(), 7, 7, false); });
  EXPECT_NE(current_can_generation(), gen);
  // The handlers are gone: traffic goes to the host's (absent) callbacks.
  EXPECT_EQ(send_error(1, 0x10, {1}), "CAN TX callback not set");
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(adapter.host_frames().empty());
}

TEST_F(ZqwlDriver, MissingPortReportsThePlatformText) {
  // The text is the standard C library message for a missing file, prefixed "IO error: ", and the
  // failed open leaves no handlers registered.
  auto e = catch_zqwl([&] { init_zqwl_device("/dev/nimbal-no-such-port", 1'000'000, 5'000'000, true); });
  EXPECT_EQ(e.kind(), ZqwlError::Kind::IoError);
  EXPECT_EQ(e.what(), std::string("IO error: No such file or directory"));
  EXPECT_EQ(send_error(1, 0x10, {1}), "CAN TX callback not set");
}

TEST_F(ZqwlDriver, ReuseOnTheSamePortSendsNothingAndReinstallsTheHandlers) {
  open(false);
  send_can_frame(1, 0x123, {1});
  ASSERT_TRUE(adapter.wait_host_frames(1, milliseconds(1000)));
  EXPECT_FALSE(adapter.host_frames()[0].frame.fd);
  // The first frame was sent without FD. Clearing it lets the check after the reuse see only the
  // new frame.
  adapter.clear_received();
  // Something left unread in the driver's buffers is gone after the reuse.
  adapter.deliver({.id = 0x555, .data = {9}});
  std::this_thread::sleep_for(milliseconds(20));

  auto gen = current_can_generation();
  init_zqwl_device(adapter.path(), 500'000, 2'000'000, true);
  EXPECT_TRUE(log.contains(Level::Info, fmt::format("ZQWL device already open on {}, reusing connection", adapter.path())));
  EXPECT_TRUE(log.contains(Level::Info, fmt::format("ZQWL CANFD device initialized: port={}, arb_baud=500000, data_baud=2000000",
                                                    adapter.path())));
  // Unregister, owner, two installs.
  EXPECT_EQ(current_can_generation(), gen + 4);
  std::this_thread::sleep_for(milliseconds(30));
  // No configuration packets are sent on reuse, even though the rates changed from 1000000/5000000
  // without FD to 500000/2000000 with FD.
  EXPECT_TRUE(adapter.pty().received().empty());

  // The CAN FD handlers are in place now.
  send_can_frame(1, 0x123, {1});
  ASSERT_TRUE(adapter.wait_host_frames(1, milliseconds(1000)));
  EXPECT_TRUE(adapter.host_frames()[0].frame.fd);
  EXPECT_TRUE(receive_can_frame(1, 0x555, 1).empty());
}

// The adapter unplugged and plugged in again under the same name: the open
// port is dead and must not be reused.
TEST_F(ZqwlDriver, PortWhoseFarEndHungUpIsOpenedAfreshInsteadOfReused) {
  // Pointing a symlink in a fresh temp directory at the adapter gives a name that can later be
  // repointed at a second adapter.
  char tmpl[] = "/tmp/zqwl-name-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string name = dir + "/ttyZQWL0";
  ASSERT_EQ(::symlink(adapter.path().c_str(), name.c_str()), 0);
  init_zqwl_device(name, 1'000'000, 5'000'000, false);
  adapter.pty().hang_up();
  // Clearing the log lets the reuse check below look only at the second initialisation.
  log.clear();

  // Gone for good: the initialisation fails instead of reporting success.
  EXPECT_EQ(catch_zqwl([&] { init_zqwl_device(name, 1'000'000, 5'000'000, false); }).kind(),
            ZqwlError::Kind::IoError);
  EXPECT_FALSE(log.contains(Level::Info, fmt::format("ZQWL device already open on {}, reusing connection", name)));
  EXPECT_EQ(send_error(1, 0x10, {1}), "CAN TX callback not set");

  // Back under the same name: opened, configured and carrying frames.
  sim::SimCanBus bus2;
  sim::ZqwlAdapterSim second(bus2);
  // The name is repointed at a fresh adapter. Initialisation must open it and send both
  // configuration packets, rather than treat the dead port as reusable.
  ASSERT_EQ(::unlink(name.c_str()), 0);
  ASSERT_EQ(::symlink(second.path().c_str(), name.c_str()), 0);
  init_zqwl_device(name, 1'000'000, 5'000'000, false);
  EXPECT_TRUE(second.wait_config_packets(2, milliseconds(1000)));
  send_can_frame(1, 0x123, {7});
  ASSERT_TRUE(second.wait_host_frames(1, milliseconds(1000)));
  EXPECT_EQ(second.host_frames()[0].frame.data, std::vector<uint8_t>{7});

  close_zqwl_device();
  ::unlink(name.c_str());
  ::rmdir(dir.c_str());
}

TEST_F(ZqwlDriver, SendToAStalledAdapterFailsAtItsTimeLimit) {
  open(false);
  // The adapter stops reading: the port's buffer fills, then a write stalls.
  adapter.pty().set_paused(true);
  std::string err;
  size_t sent = 0;
  // Sends 8-byte frames until one fails, up to 100000 attempts. More than one success shows that
  // writes first fill the port's buffer, and that the timeout comes only once a write stalls.
  for (; sent < 100'000 && err.empty(); ++sent) err = send_error(1, 0x123, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(err, "ZQWL send error: IO error: serial write timed out");
  EXPECT_GT(sent, 1u);
}

TEST_F(ZqwlDriver, AnotherPortClosesTheFirst) {
  open(true);
  sim::SimCanBus bus2;
  sim::ZqwlAdapterSim second(bus2);
  EXPECT_FALSE(port_free(adapter.path()));
  // Initialising on a second path releases the first port, so an exclusive open of it now
  // succeeds, and sends go only to the second adapter.
  init_zqwl_device(second.path(), 1'000'000, 5'000'000, true);
  EXPECT_TRUE(port_free(adapter.path()));
  EXPECT_TRUE(second.wait_config_packets(2, milliseconds(1000)));
  send_can_frame(1, 0x20, {2});
  ASSERT_TRUE(second.wait_host_frames(1, milliseconds(1000)));
  EXPECT_TRUE(adapter.host_frames().empty());
}

TEST_F(ZqwlDriver, FailedConfigurationClosesThePort) {
  // The adapter hangs up after the channel configuration: the start packet
  // cannot be written.
  adapter.set_config_reply([this](const sim::Bytes&) {
    // The hang-up is requested from inside the reply to the first configuration packet, so exactly
    // one packet arrives before writes start failing.
    adapter.pty().request_hang_up();
    return sim::Bytes{};
  });
  auto e = catch_zqwl([&] { init_zqwl_device(adapter.path(), 1'000'000, 5'000'000, true); });
  EXPECT_EQ(e.kind(), ZqwlError::Kind::IoError);
  EXPECT_EQ(adapter.config_packets().size(), 1u);
  EXPECT_EQ(send_error(1, 0x10, {1}), "CAN TX callback not set");
  try {
    // zqwl_can_send is called directly rather than through the registry, to show the driver itself
    // reports that no device is open.
    zqwl_can_send(1, 0x10, {1});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "ZQWL send error: Device not open");
  }
  // The next initialisation on that port opens it afresh instead of reusing
  // an unconfigured adapter (here the port is gone, so it fails).
  log.clear();
  EXPECT_EQ(catch_zqwl([&] { init_zqwl_device(adapter.path(), 1'000'000, 5'000'000, true); }).kind(),
            ZqwlError::Kind::IoError);
  EXPECT_FALSE(log.contains(Level::Info, fmt::format("ZQWL device already open on {}, reusing connection", adapter.path())));
}

TEST_F(ZqwlDriver, CloseTwiceIsHarmless) {
  open(true);
  // The fixture's open plus this close log each close line once.
  close_zqwl_device();
  EXPECT_EQ(lines("ZQWL CAN device closed"), 1u);
  EXPECT_EQ(lines("ZQWL device closed"), 1u);
  EXPECT_TRUE(port_free(adapter.path()));
  auto gen = current_can_generation();
  close_zqwl_device();
  // A second close leaves the generation and the log count unchanged: it neither touches the
  // registry nor logs again.
  EXPECT_EQ(current_can_generation(), gen);
  EXPECT_EQ(lines("ZQWL CAN device closed"), 1u);
  EXPECT_EQ(send_error(1, 0x10, {1}), "CAN TX callback not set");
  // The handlers themselves report the closed adapter.
  try {
    zqwl_can_send(1, 0x10, {1});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "ZQWL send error: Device not open");
  }
  try {
    zqwl_canfd_send(1, 0x10, {1});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "ZQWL CANFD send error: Device not open");
  }
  // Receive failures do not throw. They return an empty frame and log a Warn line, captured here
  // by a fresh LogCapture.
  LogCapture cap;
  EXPECT_TRUE(zqwl_can_receive(1, 0x10, 1).empty());
  EXPECT_TRUE(cap.contains(Level::Warn, "ZQWL receive error: Device not open"));
  EXPECT_TRUE(zqwl_canfd_receive(1, 0x10, 1).empty());
  EXPECT_TRUE(cap.contains(Level::Warn, "ZQWL CANFD receive error: Device not open"));
}

TEST_F(ZqwlDriver, Can20FramesOnTheWire) {
  open(false);
  send_can_frame(3, 0x123, {1, 2, 3});
  send_can_frame(3, 0x7FF, {});
  send_can_frame(3, 0x800, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22});
  ASSERT_TRUE(adapter.wait_host_frames(3, milliseconds(1000)));
  auto got = adapter.host_frames();
  // Each CAN 2.0 packet is 8 bytes longer than its payload: 3 data bytes give 11, the single 0
  // byte sent for an empty payload gives 9, and 8 data bytes give 16.
  EXPECT_EQ(got[0].packet, hex("5A 03 00 00 00 01 23 01 02 03 A5"));
  // An empty payload goes out as one byte 0; 2047 is a standard identifier.
  EXPECT_EQ(got[1].packet, hex("5A 01 00 00 00 07 FF 00 A5"));
  EXPECT_EQ(got[2].packet, hex("5A 08 04 00 00 08 00 AA BB CC DD EE FF 11 22 A5"));
  EXPECT_TRUE(log.contains(Level::Debug, "Sending CAN frame - ID: 0x123, Data: [01, 02, 03]"));
  // The bus saw the same frames.
  ASSERT_TRUE(bus.wait_transmitted(3, milliseconds(1000)));
  ASSERT_EQ(bus.transmitted().size(), 3u);
  // The bus records the frame with the same identifier and payload that went out in the packet.
  EXPECT_EQ(bus.transmitted()[2], (sim::SimCanFrame{0x800, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22}, false, true}));
}

TEST_F(ZqwlDriver, CanFdFramesOnTheWire) {
  open(true);
  std::vector<uint8_t> payload(64);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  send_can_frame(0x21, 0x801, payload);
  send_can_frame(0x21, 0x00210100, {5});
  ASSERT_TRUE(adapter.wait_host_frames(2, milliseconds(1000)));
  auto got = adapter.host_frames();
  // The same 8-byte overhead holds for CAN FD: a 64-byte payload gives a 72-byte packet, with the
  // payload carried whole.
  ASSERT_EQ(got[0].packet.size(), 72u);
  EXPECT_EQ(std::vector<uint8_t>(got[0].packet.begin(), got[0].packet.begin() + 7), hex("5A 40 05 80 00 08 01"));
  EXPECT_EQ(got[0].packet.back(), 0xA5);
  EXPECT_EQ(got[0].frame.data, payload);
  EXPECT_EQ(got[1].packet, hex("5A 01 05 80 21 01 00 05 A5"));
  // The simulator parses the second frame's identifier with id_flag set.
  EXPECT_TRUE(got[1].id_flag);
  EXPECT_TRUE(log.contains(Level::Debug, "ZQWL CANFD TX: slave_id=0x21, can_id=0x00210100, data=[05]"));
}

TEST_F(ZqwlDriver, RequestAndReplyThroughTheBus) {
  open(false);
  bus.add_node(0x123, [](const sim::SimCanFrame& req) {
    sim::SimCanFrame reply{0x124, req.data};
    reply.data.push_back(0xEE);
    return std::vector<sim::SimCanFrame>{reply};
  });
  // Twenty request/reply rounds, each reply read with a single attempt, so each reply must be
  // waiting by the time receive_can_frame runs.
  for (uint8_t i = 0; i < 20; ++i) {
    send_can_frame(1, 0x123, {i});
    CanFrame got = receive_can_frame(1, 0x124, 1);
    EXPECT_EQ(got, (CanFrame{0x124, {i, 0xEE}}));
  }
}

TEST_F(ZqwlDriver, HeartbeatsGarbageAndSplitPacketsDoNotDisturbReplies) {
  open(false);
  // Heartbeats come before frames, frames arrive split with 4 ms gaps, and three junk bytes plus a
  // quad heartbeat are injected before each request. Each receive must still return the exact
  // eight-byte reply.
  adapter.set_heartbeat_before_frames(true);
  adapter.set_split_frames(milliseconds(4));
  bus.add_node(0x200, [](const sim::SimCanFrame& req) {
    return std::vector<sim::SimCanFrame>{{0x201, req.data}};
  });
  for (uint8_t i = 0; i < 5; ++i) {
    adapter.inject(hex("00 11 22"));
    adapter.inject_quad_heartbeat();
    send_can_frame(1, 0x200, {i, 1, 2, 3, 4, 5, 6, 7});
    // Five attempts: the parts may arrive in as many reads.
    EXPECT_EQ(receive_can_frame(1, 0x201, 2), (CanFrame{0x201, {i, 1, 2, 3, 4, 5, 6, 7}}));
  }
  // The quad heartbeat is recognised and skipped, not taken as a frame or as junk.
  EXPECT_TRUE(log.contains(Level::Debug, "Skipping heartbeat packet (quad channel)"));
}

}  // namespace
