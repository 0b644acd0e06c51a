// Cross-checks with libmodbus as an independent peer, run as separate
// programs: a libmodbus RTU server answers the library's client, and a
// libmodbus RTU client reads the simulated hand.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "device/device_context.h"
#include "device/register_ops.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "sim/pty_device.h"
#include "sim/sim_modbus_hand.h"
#include "support/peer_process.h"

using namespace nimbal;
using namespace std::chrono_literals;
using nimbal::testing::PeerProcess;
using sim::Fault;
using sim::RegisterKind;

namespace {

// Expected holding value the peer server is assumed to hold at address a, cut to 16 bits. For
// example, 901 gives 901*13+7 = 11720.
uint16_t server_holding(uint32_t a) { return static_cast<uint16_t>(a * 13 + 7); }
// Expected input value at address a, cut to 16 bits. For example, 2975 gives 86278, which wraps to
// 86278-65536 = 20742, so the 125-register read below also checks that the peer uses the same
// wrap.
uint16_t server_input(uint32_t a) { return static_cast<uint16_t>(a * 29 + 3); }

// Runs f and returns the what() text of any std::exception it throws. It returns an empty string
// when nothing is thrown, so an expected message fails to match both on no throw and on different
// text.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Two pseudo-terminals joined master to master: what one side's opener
// writes, the other side's opener reads.
class PtyBridge {
 public:
  PtyBridge() {
    // Each side's handler forwards the bytes its opener wrote to the other side's opener. It
    // returns an empty reply so that neither pseudo-terminal answers on its own.
    a_.set_handler([this](std::span<const uint8_t> r) {
      b_.send(sim::Bytes(r.begin(), r.end()));
      return sim::Bytes{};
    });
    b_.set_handler([this](std::span<const uint8_t> r) {
      a_.send(sim::Bytes(r.begin(), r.end()));
      return sim::Bytes{};
    });
  }
  // Clears both handlers before the members go. b_ is destroyed before a_, in reverse declaration
  // order, and a_'s handler still refers to b_.
  ~PtyBridge() {
    a_.set_handler(nullptr);
    b_.set_handler(nullptr);
  }
  const std::string& a_path() const { return a_.path(); }
  const std::string& b_path() const { return b_.path(); }

 private:
  sim::PtyDevice a_;
  sim::PtyDevice b_;
};

// Builds the line the peer client prints on success: "ok" and then each value after a space. {5,
// 6, 7} gives "ok 5 6 7", and an empty list gives "ok", as the write operations expect.
std::string ok_line(const std::vector<uint16_t>& values) {
  std::string s = "ok";
  // gcc 12 at -O3 takes the copy inside operator+ for an overlapping one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  for (auto v : values) s += " " + std::to_string(v);
#pragma GCC diagnostic pop
  return s;
}

// Starts the peer client on the given port at 115200 with each op string as its own argument. It
// gathers output lines until read_line returns nothing, allowing 10 s per line, then expects exit
// status 0 within 5 s.
std::vector<std::string> run_client(const std::string& path, const std::vector<std::string>& ops) {
  std::vector<std::string> argv{NIMBAL_MODBUS_CLIENT, path, "115200"};
  argv.insert(argv.end(), ops.begin(), ops.end());
  PeerProcess client(argv);
  std::vector<std::string> lines;
  while (auto line = client.read_line(10s)) lines.push_back(*line);
  EXPECT_EQ(client.wait(5s), 0);
  return lines;
}

}  // namespace

TEST(LibmodbusServer, LibraryClientReadsAndWrites) {
  PtyBridge bridge;
  // The server gets the b side and slave id 7. Waiting for "ready" before opening the a side keeps
  // any request from being sent before the server listens.
  PeerProcess server({NIMBAL_MODBUS_SERVER, bridge.b_path(), "115200", "7"});
  ASSERT_EQ(server.read_line(10s), "ready");
  auto ctx = DeviceContext::open(bridge.a_path(), 115200);
  LogCapture cap;

  std::vector<uint16_t> expect;
  for (uint32_t a = 901; a < 906; ++a) expect.push_back(server_holding(a));
  EXPECT_EQ(read_holding_registers(ctx, 7, 901, 5), expect);
  expect.clear();
  for (uint32_t a = 2000; a < 2024; ++a) expect.push_back(server_input(a));
  EXPECT_EQ(read_input_registers(ctx, 7, 2000, 24, false), expect);
  expect.clear();
  for (uint32_t a = 2975; a < 3100; ++a) expect.push_back(server_input(a));
  // 125 registers from 2975 end at 3099, the last address the server answers, so the read at 3100
  // below is the first one out of range.
  EXPECT_EQ(read_input_registers_silent(ctx, 7, 2975, 125), expect);

  write_single_register(ctx, 7, 904, 4242, false);
  EXPECT_EQ(read_holding_register(ctx, 7, 904), 4242);
  const std::vector<uint16_t> values{100, 200, 300, 65535, 0, 1};
  // The values include 65535 and 0, so the round trip covers both ends of the 16-bit range.
  write_multiple_registers(ctx, 7, 1010, values, true);
  EXPECT_EQ(read_holding_registers(ctx, 7, 1010, 6), values);

  // libmodbus answers an address outside its map with exception 2.
  EXPECT_EQ(error_of([&] { read_input_registers(ctx, 7, 3100, 1, false); }),
            "slave[7] read_input_registers(address: 3100, count: 1) failed");
  const std::vector<uint16_t> two{1, 2};
  // In the retry form an exception ends the write at once. The error is the exception itself, and
  // the log shows only "retry 0/2".
  EXPECT_EQ(error_of([&] { write_multiple_registers(ctx, 7, 1199, two, true); }),
            "Modbus exception: IllegalDataAddress");
  EXPECT_TRUE(cap.contains(Level::Warn,
                           "slave[7] read_input_registers(address: 3100, count: 1) failed with exception: "
                           "IllegalDataAddress"));
  EXPECT_TRUE(cap.contains(Level::Warn,
                           "slave[7] write_multiple_registers(address: 1199, data: [1, 2]) failed with exception: "
                           "IllegalDataAddress, retry 0/2"));

  // Another slave id: the server stays silent, each attempt times out.
  EXPECT_EQ(error_of([&] { read_holding_registers(ctx, 8, 901, 1); }),
            "slave[8] read_holding_registers(address: 901, count: 1) failed after 2 attempts");
  // After two timed-out attempts to slave 8, a read of slave 7 still gets its own value.
  EXPECT_EQ(read_holding_register(ctx, 7, 901), server_holding(901));
}

TEST(LibmodbusClient, ReadsTheSimulatedHand) {
  // Two slaves with different hardware types. motor and sn are taken from the model before the
  // client runs, so they are the values the replies must carry.
  sim::SimModbusHand hand{{1, nimbal::HardwareType::Tesso2Basic}, {2, nimbal::HardwareType::Tesso1Touch}};
  auto& model = hand.model();
  const auto motor = model.get_range(1, RegisterKind::Input, 2000, 24);
  const auto sn = model.get_range(2, RegisterKind::Input, 3010, 10);
  auto lines = run_client(hand.path(), {"h:1:901:1", "i:1:2000:24", "w:1:904:0", "m:1:1010:5,6,7", "h:1:1010:3",
                                        "h:2:1000:1", "i:2:3010:10", "h:1:1:1", "i:2:4000:68", "m:2:4100:1,1"});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ok 1", ok_line(motor), "ok", "ok", "ok 5 6 7", "ok 2", ok_line(sn), "exception 2",
                       ok_line(model.get_range(2, RegisterKind::Input, 4000, 68)), "ok"}));
  // The client's single and multiple writes reached the model of the slave each one named.
  EXPECT_EQ(model.get(1, RegisterKind::Holding, 904), 0);
  EXPECT_EQ(model.get_range(2, RegisterKind::Holding, 4100, 2), (std::vector<uint16_t>{1, 1}));
}

TEST(LibmodbusClient, SeesTheSimulatedFaults) {
  sim::SimModbusHand hand;
  auto& model = hand.model();
  // The three faults on slave 1 are used up in order, one per request, so the fourth request gets
  // the plain reply.
  model.add_fault(1, Fault::exception(6));
  model.add_fault(1, Fault::corrupt_crc());
  model.add_fault(1, Fault::silence());
  auto lines = run_client(hand.path(), {"h:1:901:1", "h:1:901:1", "h:1:901:1", "h:1:901:1"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "exception 6");
  EXPECT_EQ(lines[1], "error Invalid CRC");
  EXPECT_EQ(lines[2], "error Connection timed out");
  EXPECT_EQ(lines[3], "ok 1");
}
