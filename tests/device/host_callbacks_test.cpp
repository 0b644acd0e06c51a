// Register operations through the host's Modbus callbacks, served by the
// simulated hand's register model.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/device_context.h"
#include "device/modbus_request.h"
#include "device/register_ops.h"
#include "foundation/callbacks.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "sim/modbus_host_front.h"
#include "sim/rtu_wire.h"
#include "sim/sim_modbus_hand.h"

using namespace nimbal;
using sim::Fault;
using sim::ModbusHostFront;
using sim::RegisterKind;

namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

void clear_callbacks() {
  register_modbus_read_holding_callback(nullptr);
  register_modbus_read_input_callback(nullptr);
  register_modbus_write_callback(nullptr);
  register_modbus_operation_callback(nullptr);
}

class HostCallbacks : public ::testing::Test {
 protected:
  void SetUp() override { clear_callbacks(); }
  void TearDown() override { clear_callbacks(); }
};

struct FailingCalls {
  static inline std::atomic<int> reads{0};
  static inline std::atomic<int> writes{0};
  static inline std::vector<uint16_t> last_write;
  static inline uint16_t last_count = 0;
  static int read(uint8_t, uint16_t, uint16_t*, uint16_t) {
    ++reads;
    return 5;
  }
  static int write(uint8_t, uint16_t, const uint16_t* v, uint16_t count) {
    ++writes;
    last_count = count;
    last_write.assign(v, v + count);
    return 1;
  }
};

// Answers every read with one register (its request number) from a thread of
// its own. The response states its own byte count, which the operation
// transport does not compare with the registers asked for.
struct OneRegister {
  static inline std::vector<std::vector<uint8_t>> frames;
  static inline std::vector<std::thread> threads;
  static int op(const uint8_t* req, uint32_t len, ModbusCompletionFn complete, void* context) {
    frames.emplace_back(req, req + len);
    std::vector<uint16_t> one{static_cast<uint16_t>(frames.size())};
    auto reply = sim::rtu_read_response(req[0], req[1], one);
    threads.emplace_back([reply, complete, context] {
      complete(reply.data(), static_cast<int32_t>(reply.size()), 0, context);
    });
    return 0;
  }
};

}  // namespace

TEST_F(HostCallbacks, ReadCallbackUsedInsteadOfClient) {
  sim::SimModbusHand hand;  // the RTU client's far end
  auto ctx = DeviceContext::open(hand.path(), 115200);
  sim::ModbusHandModel host_model;
  host_model.add_slave(1, nimbal::HardwareType::Tesso1Basic);
  host_model.set(1, RegisterKind::Holding, 901, 3);
  {
    ModbusHostFront front(host_model, ModbusHostFront::Mode::ReadWriteCallbacks);
    EXPECT_EQ(read_holding_register(ctx, 1, 901), 3);
    EXPECT_EQ(read_input_registers_without_retry(ctx, 1, 2000, 24), host_model.get_range(1, RegisterKind::Input, 2000, 24));
    write_single_register(ctx, 1, 904, 0, true);
    EXPECT_EQ(host_model.get(1, RegisterKind::Holding, 904), 0);
    const std::vector<uint16_t> six{1, 2, 3, 4, 5, 6};
    write_multiple_registers(ctx, 1, 1010, six, false);
    EXPECT_EQ(host_model.get_range(1, RegisterKind::Holding, 1010, 6), six);
  }
  EXPECT_EQ(hand.model().request_count(), 0u);
  // With the callbacks cleared the next read takes the client again.
  EXPECT_EQ(read_holding_register(ctx, 1, 901), 1);
  EXPECT_EQ(hand.model().request_count(), 1u);
}

TEST_F(HostCallbacks, FailingCallbackEndsTheOperation) {
  sim::SimModbusHand hand;
  auto ctx = DeviceContext::open(hand.path(), 115200);
  register_modbus_read_holding_callback(&FailingCalls::read);
  register_modbus_read_input_callback(&FailingCalls::read);
  register_modbus_write_callback(&FailingCalls::write);
  EXPECT_EQ(error_of([&] { read_holding_registers(ctx, 1, 901, 1); }), "Modbus read holding callback error: 5");
  EXPECT_EQ(error_of([&] { read_input_registers(ctx, 1, 2000, 1, true); }), "Modbus read input callback error: 5");
  EXPECT_EQ(error_of([&] { write_single_register(ctx, 1, 904, 7, true); }), "Modbus write callback error");
  EXPECT_EQ(FailingCalls::last_count, 1);
  EXPECT_EQ(FailingCalls::last_write, std::vector<uint16_t>{7});
  EXPECT_EQ(hand.model().request_count(), 0u);  // the client is never tried

  // A write callback takes writes also on a CAN FD context.
  auto canfd = DeviceContext::create(nimbal::ProtocolType::CanFd, 1);
  const std::vector<uint16_t> values{9, 8};
  EXPECT_EQ(error_of([&] { write_multiple_registers(canfd, 3, 1010, values, true); }), "Modbus write callback error");
  EXPECT_EQ(FailingCalls::last_write, values);

  // A CAN FD context reads through its own transport, never the host's callbacks.
  int reads = FailingCalls::reads;
  EXPECT_NE(error_of([&] { read_holding_registers(canfd, 3, 901, 1); }), "Modbus read holding callback error: 5");
  EXPECT_EQ(FailingCalls::reads, reads);
}

TEST_F(HostCallbacks, OperationCallbackGetsEncoderFrameAndCompletesFromAnotherThread) {
  sim::ModbusHandModel model;
  model.add_slave(1, nimbal::HardwareType::Tesso2Basic);
  model.add_slave(0x11, nimbal::HardwareType::Tesso2Basic);
  auto ctx = DeviceContext::create(nimbal::ProtocolType::Auto, 0);  // no RTU client needed
  ModbusHostFront front(model, ModbusHostFront::Mode::OperationCallback);

  EXPECT_EQ(read_input_registers_without_retry(ctx, 1, 2000, 24), model.get_range(1, RegisterKind::Input, 2000, 24));
  EXPECT_EQ(read_holding_registers(ctx, 0x11, 0x03A2, 3), model.get_range(0x11, RegisterKind::Holding, 0x03A2, 3));
  write_single_register(ctx, 1, 1009, 1, false);
  const std::vector<uint16_t> two{100, 100};
  write_multiple_registers(ctx, 1, 1010, two, false);
  EXPECT_EQ(model.get(1, RegisterKind::Holding, 1009), 1);
  EXPECT_EQ(model.get_range(1, RegisterKind::Holding, 1010, 2), two);

  auto frames = front.operation_frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], (std::vector<uint8_t>{0x01, 0x04, 0x07, 0xD0, 0x00, 0x18, 0xF0, 0x8D}));
  EXPECT_EQ(frames[1], encode_modbus_rtu_request(ModbusRequest::read_holding(0x03A2, 3), 0x11));
  EXPECT_EQ(frames[2], (std::vector<uint8_t>{0x01, 0x06, 0x03, 0xF1, 0x00, 0x01, 0x19, 0xBD}));
  EXPECT_EQ(frames[3],
            (std::vector<uint8_t>{0x01, 0x10, 0x03, 0xF2, 0x00, 0x02, 0x04, 0x00, 0x64, 0x00, 0x64, 0x29, 0xF6}));
  for (auto id : front.completion_threads()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(front.completion_threads().size(), 4u);
}

TEST_F(HostCallbacks, OperationCallbackChunkingAndErrors) {
  sim::ModbusHandModel model;
  model.add_slave(1, nimbal::HardwareType::Tesso2Basic);
  auto ctx = DeviceContext::create(nimbal::ProtocolType::Can, 1);
  ModbusHostFront front(model, ModbusHostFront::Mode::OperationCallback);

  // Input reads split at 1024 registers; holding reads go in one request.
  // (The hand refuses such sizes; only the requests matter here.)
  EXPECT_THROW(read_input_registers(ctx, 1, 100, 1025, false), Error);
  EXPECT_THROW(read_holding_registers(ctx, 1, 100, 1025), Error);
  auto frames = front.operation_frames();
  ASSERT_EQ(frames.size(), 2u);  // the first input chunk failed: the second is not sent
  EXPECT_EQ(frames[0], encode_modbus_rtu_request(ModbusRequest::read_input(100, 1024), 1));
  EXPECT_EQ(frames[1], encode_modbus_rtu_request(ModbusRequest::read_holding(100, 1025), 1));

  // An exception reply (5 bytes) fails the completion's length test.
  EXPECT_EQ(error_of([&] { read_holding_registers(ctx, 1, 1, 1); }), "Received data length is less than 6 bytes");
  // A host-side failure status.
  model.add_fault(1, Fault::silence());
  EXPECT_EQ(error_of([&] { write_single_register(ctx, 1, 904, 1, false); }),
            "Modbus operation failed with status: -1");
  // A corrupted reply.
  model.add_fault(1, Fault::corrupt_crc());
  EXPECT_EQ(error_of([&] { read_holding_registers(ctx, 1, 901, 1); }), "CRC mismatch");

  // Writes: one request for all values, no chunking on this path.
  std::vector<uint16_t> sixty(60, 0);
  EXPECT_THROW(write_multiple_registers(ctx, 1, 1100, sixty, true), Error);  // past the row: refused
  frames = front.operation_frames();
  EXPECT_EQ(frames.back().size(), 9u + 120u);
  EXPECT_EQ(frames.back()[5], 60);
}

TEST_F(HostCallbacks, InputReadOf1025SplitsIntoTwoRequests) {
  register_modbus_operation_callback(&OneRegister::op);
  auto ctx = DeviceContext::create(nimbal::ProtocolType::Auto, 0);
  EXPECT_EQ(read_input_registers(ctx, 1, 100, 1025, true), (std::vector<uint16_t>{1, 2}));
  for (auto& t : OneRegister::threads) t.join();
  ASSERT_EQ(OneRegister::frames.size(), 2u);
  EXPECT_EQ(OneRegister::frames[0], encode_modbus_rtu_request(ModbusRequest::read_input(100, 1024), 1));
  EXPECT_EQ(OneRegister::frames[1], encode_modbus_rtu_request(ModbusRequest::read_input(1124, 1), 1));
}
