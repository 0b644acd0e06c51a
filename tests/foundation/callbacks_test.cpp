// Host callback slots and their invokers.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "foundation/callbacks.h"
#include "foundation/error.h"
#include "qz_nimbal_sdk.h"

using namespace nimbal;
using ::testing::ElementsAre;

namespace {

// What the last callback saw, and what the next one should answer.
struct Seen {
  // frames also holds the DFU state in dfu_state_cb.
  int calls = 0;
  uint8_t slave = 0;
  uint32_t id = 0;
  uint8_t frames = 0;
  uint16_t address = 0;
  uint16_t count = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> words;
  const void* pointer = nullptr;
  float progress = 0;
};
// The callbacks are plain functions, so they report through these globals. next_rc is the return
// code the next callback gives, and next_len is the length rx_cb reports.
Seen seen;
int next_rc = 0;
size_t next_len = 0;

// Passes nullptr to all eight setters, leaving every slot empty.
void clear_all() {
  set_can_tx_callback(nullptr);
  set_can_rx_callback(nullptr);
  set_modbus_read_input_callback(nullptr);
  set_modbus_read_holding_callback(nullptr);
  set_modbus_write_callback(nullptr);
  set_modbus_operation_callback(nullptr);
  set_dfu_state_callback(nullptr);
  set_dfu_progress_callback(nullptr);
}

class CallbackSlots : public ::testing::Test {
 protected:
  // Every test starts with empty slots and zeroed globals.
  void SetUp() override {
    clear_all();
    seen = {};
    next_rc = 0;
    next_len = 0;
  }
  void TearDown() override { clear_all(); }
};

// Only Error is caught here; other exceptions propagate.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

int tx_cb(uint8_t slave, uint32_t id, const uint8_t* data, size_t len) {
  ++seen.calls;
  seen.slave = slave;
  seen.id = id;
  seen.bytes.assign(data, data + len);
  return next_rc;
}

// Reports next_len bytes counting up from 1 (only the first 512 written).
int rx_cb(uint8_t slave, uint32_t expected, uint8_t frames, uint32_t* out_id, uint8_t* out, size_t* out_len) {
  ++seen.calls;
  seen.slave = slave;
  seen.id = expected;
  seen.frames = frames;
  // Copies all 512 bytes before writing, so a test can check that the invoker handed over a zeroed
  // buffer.
  seen.bytes.assign(out, out + 512);  // the buffer as handed over
  // Writes at most 512 bytes but reports next_len unchanged, so an oversized length reaches the
  // invoker. For example, 513 writes 512 bytes and reports 513.
  for (size_t i = 0; i < next_len && i < 512; ++i) out[i] = static_cast<uint8_t>(i + 1);
  *out_id = 0x1234567;
  *out_len = next_len;
  return next_rc;
}

// Returns success without setting out_id or out_len, so the invoker's defaults decide the result.
int rx_silent_cb(uint8_t, uint32_t, uint8_t, uint32_t*, uint8_t*, size_t*) { return 0; }

// Fills the first half of the buffer with address + i.
int read_cb(uint8_t slave, uint16_t address, uint16_t* out, uint16_t count) {
  ++seen.calls;
  seen.slave = slave;
  seen.address = address;
  seen.count = count;
  seen.pointer = out;
  // The bound is count rounded up to halves: count 5 gives 5/2 + 1 = 3 words, so the buffer reads
  // 100, 101, 102, 0, 0.
  for (uint16_t i = 0; i < count / 2 + count % 2; ++i) out[i] = static_cast<uint16_t>(address + i);
  return next_rc;
}

int write_cb(uint8_t slave, uint16_t address, const uint16_t* values, uint16_t count) {
  ++seen.calls;
  seen.slave = slave;
  seen.address = address;
  seen.words.assign(values, values + count);
  return next_rc;
}

void dfu_state_cb(uint8_t slave, DfuState state) {
  ++seen.calls;
  seen.slave = slave;
  // The DFU state is stored in frames.
  seen.frames = state;
}

void dfu_progress_cb(uint8_t slave, float progress) {
  ++seen.calls;
  seen.slave = slave;
  seen.progress = progress;
}

// Only registered and compared by pointer in these tests, never invoked.
int op_cb(const uint8_t*, uint32_t, ModbusCompletionFn, void*) { return 1; }

}  // namespace

TEST_F(CallbackSlots, EmptySlotsGiveNotSetTexts) {
  EXPECT_EQ(error_of([] { call_can_tx_callback(1, 2, std::vector<uint8_t>{1}); }), "CAN TX callback not set");
  EXPECT_EQ(error_of([] { call_can_rx_callback(1, 2, 1); }), "CAN FD read callback not set");
  EXPECT_EQ(error_of([] { call_modbus_read_input_callback(1, 2, 3); }), "Modbus read input callback not set");
  EXPECT_EQ(error_of([] { call_modbus_read_holding_callback(1, 2, 3); }), "Modbus read holding callback not set");
  EXPECT_EQ(error_of([] { call_modbus_write_callback(1, 2, std::vector<uint16_t>{1}); }),
            "Modbus write callback not set");
  // The DFU invokers do nothing without a callback.
  call_dfu_state_callback(1, 2);
  call_dfu_progress_callback(1, 0.5f);
  // Checks that no slot reports a callback after SetUp.
  EXPECT_FALSE(has_can_tx_callback() || has_can_rx_callback() || has_modbus_read_input_callback() ||
               has_modbus_read_holding_callback() || has_modbus_write_callback() ||
               has_modbus_operation_callback() || has_dfu_state_callback() || has_dfu_progress_callback());
}

TEST_F(CallbackSlots, RegistrationFillsAndNullClearsEachSlot) {
  struct Case {
    const char* name;
    std::function<void(bool)> set;
    std::function<bool()> has;
  };
  std::vector<Case> cases = {
      {"can tx", [](bool on) { set_can_tx_callback(on ? tx_cb : nullptr); }, has_can_tx_callback},
      {"can rx", [](bool on) { set_can_rx_callback(on ? rx_cb : nullptr); }, has_can_rx_callback},
      {"read input", [](bool on) { set_modbus_read_input_callback(on ? read_cb : nullptr); },
       has_modbus_read_input_callback},
      {"read holding", [](bool on) { set_modbus_read_holding_callback(on ? read_cb : nullptr); },
       has_modbus_read_holding_callback},
      {"write", [](bool on) { set_modbus_write_callback(on ? write_cb : nullptr); }, has_modbus_write_callback},
      {"operation", [](bool on) { set_modbus_operation_callback(on ? op_cb : nullptr); },
       has_modbus_operation_callback},
      {"dfu state", [](bool on) { set_dfu_state_callback(on ? dfu_state_cb : nullptr); }, has_dfu_state_callback},
      {"dfu progress", [](bool on) { set_dfu_progress_callback(on ? dfu_progress_cb : nullptr); },
       has_dfu_progress_callback},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(true);
    EXPECT_TRUE(c.has());
    // Slots are independent.
    int others = 0;
    // Counts the other slots that report a callback, skipping the current case by address.
    for (auto& o : cases) others += (&o != &c && o.has());
    EXPECT_EQ(others, 0);
    c.set(false);
    EXPECT_FALSE(c.has());
  }
  set_modbus_operation_callback(op_cb);
  // The getter returns the registered function pointer itself.
  EXPECT_EQ(modbus_operation_callback(), &op_cb);
}

TEST_F(CallbackSlots, CanTransmitPassesArgumentsAndReportsFailure) {
  set_can_tx_callback(tx_cb);
  // Checks that slave, id and payload reach the callback unchanged, including the largest 29-bit
  // extended id.
  call_can_tx_callback(0x7F, 0x1FFFFFFF, std::vector<uint8_t>{0xAA, 0x00, 0x55});
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.slave, 0x7F);
  EXPECT_EQ(seen.id, 0x1FFFFFFFu);
  EXPECT_THAT(seen.bytes, ElementsAre(0xAA, 0x00, 0x55));
  next_rc = -1;
  // Any non-zero return becomes this fixed text, without the code.
  EXPECT_EQ(error_of([] { call_can_tx_callback(1, 2, std::vector<uint8_t>{1}); }), "CAN TX callback error");
  set_can_tx_callback(nullptr);
  EXPECT_EQ(error_of([] { call_can_tx_callback(1, 2, std::vector<uint8_t>{1}); }), "CAN TX callback not set");
}

TEST_F(CallbackSlots, CanReceiveLengthsAndFailures) {
  set_can_rx_callback(rx_cb);
  // Lengths from 0 up to 512 are accepted.
  for (size_t len : {size_t{0}, size_t{8}, size_t{64}, size_t{512}}) {
    SCOPED_TRACE(len);
    next_len = len;
    CanFrame f = call_can_rx_callback(3, 0x501, 0);
    EXPECT_EQ(seen.slave, 3);
    EXPECT_EQ(seen.id, 0x501u);
    EXPECT_EQ(seen.frames, 0);
    // The previous round wrote into the buffer, so seeing zeros shows that each call gets a
    // freshly zeroed buffer.
    EXPECT_EQ(seen.bytes, std::vector<uint8_t>(512, 0));  // zeroed buffer every call
    EXPECT_EQ(f.id, 0x1234567u);
    ASSERT_EQ(f.data.size(), len);
    for (size_t i = 0; i < len; ++i) ASSERT_EQ(f.data[i], static_cast<uint8_t>(i + 1));
  }
  next_len = 513;
  // 513 is rejected with the length in decimal, and SIZE_MAX is printed the same way.
  EXPECT_EQ(error_of([] { call_can_rx_callback(1, 0, 1); }),
            "CAN receive callback returned an invalid payload length: 513");
  next_len = SIZE_MAX;
  EXPECT_EQ(error_of([] { call_can_rx_callback(1, 0, 1); }),
            "CAN receive callback returned an invalid payload length: 18446744073709551615");
  next_len = 4;
  next_rc = 7;
  // A valid length with a non-zero code gives the generic text, without the code.
  EXPECT_EQ(error_of([] { call_can_rx_callback(1, 0, 1); }), "CAN FD read callback error");

  set_can_rx_callback(rx_silent_cb);
  // The silent callback leaves everything at its defaults, which equals a default CanFrame.
  EXPECT_EQ(call_can_rx_callback(1, 0, 1), CanFrame{});
}

TEST_F(CallbackSlots, ModbusReadsPartialFillZeroCountAndErrorCodes) {
  struct Case {
    const char* kind;
    // Setter and invoker as function pointers, so one loop covers the input and holding slots.
    void (*set)(ModbusReadCallback);
    std::vector<uint16_t> (*call)(uint8_t, uint16_t, uint16_t);
  };
  for (const Case& c : {Case{"input", set_modbus_read_input_callback, call_modbus_read_input_callback},
                        Case{"holding", set_modbus_read_holding_callback, call_modbus_read_holding_callback}}) {
    SCOPED_TRACE(c.kind);
    seen = {};
    next_rc = 0;
    c.set(read_cb);
    // The callback fills the first half; the rest stays zero.
    EXPECT_THAT(c.call(9, 100, 5), ElementsAre(100, 101, 102, 0, 0));
    EXPECT_EQ(seen.slave, 9);
    EXPECT_EQ(seen.address, 100);
    EXPECT_EQ(seen.count, 5);
    // Count 0 still calls the host, with a non-null pointer.
    EXPECT_TRUE(c.call(9, 7, 0).empty());
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.count, 0);
    EXPECT_NE(seen.pointer, nullptr);
    next_rc = -5;
    // Read errors include the return code, unlike CAN TX and write errors.
    EXPECT_EQ(error_of([&] { c.call(1, 0, 2); }), fmt::format("Modbus read {} callback error: -5", c.kind));
    c.set(nullptr);
    EXPECT_EQ(error_of([&] { c.call(1, 0, 2); }), fmt::format("Modbus read {} callback not set", c.kind));
  }
}

TEST_F(CallbackSlots, ModbusWritePassesValues) {
  set_modbus_write_callback(write_cb);
  call_modbus_write_callback(2, 0x10, std::vector<uint16_t>{0xFFFF, 0, 0x1234});
  EXPECT_EQ(seen.slave, 2);
  EXPECT_EQ(seen.address, 0x10);
  EXPECT_THAT(seen.words, ElementsAre(0xFFFF, 0, 0x1234));
  call_modbus_write_callback(2, 0x11, std::vector<uint16_t>{42});
  // A second write replaces the words; it does not append.
  EXPECT_THAT(seen.words, ElementsAre(42));
  next_rc = 3;
  EXPECT_EQ(error_of([] { call_modbus_write_callback(1, 0, std::vector<uint16_t>{1}); }),
            "Modbus write callback error");
}

TEST_F(CallbackSlots, DfuCallbacksReceiveStateAndProgress) {
  set_dfu_state_callback(dfu_state_cb);
  set_dfu_progress_callback(dfu_progress_cb);
  call_dfu_state_callback(4, DFU_STATE_TRANSFER);
  EXPECT_EQ(seen.slave, 4);
  EXPECT_EQ(seen.frames, DFU_STATE_TRANSFER);
  call_dfu_progress_callback(5, 0.25f);
  EXPECT_EQ(seen.slave, 5);
  EXPECT_EQ(seen.progress, 0.25f);
  EXPECT_EQ(seen.calls, 2);
}

// CAN and operation callbacks run without the slot lock; the Modbus read,
// write and DFU callbacks hold it, so a registration waits for them.
namespace {
// Each test points these at a fresh promise and future. The blocking callbacks signal entered,
// then wait for release. A promise can be set only once, so a fresh one is needed per run.
std::promise<void>* entered;
std::shared_future<void>* release_call;

int blocking_tx_cb(uint8_t, uint32_t, const uint8_t*, size_t) {
  entered->set_value();
  release_call->wait();
  return 0;
}
int blocking_read_cb(uint8_t, uint16_t, uint16_t*, uint16_t) {
  entered->set_value();
  release_call->wait();
  return 0;
}
int blocking_write_cb(uint8_t, uint16_t, const uint16_t*, uint16_t) {
  entered->set_value();
  release_call->wait();
  return 0;
}
void blocking_state_cb(uint8_t, DfuState) {
  entered->set_value();
  release_call->wait();
}
void blocking_progress_cb(uint8_t, float) {
  entered->set_value();
  release_call->wait();
}
}  // namespace

TEST_F(CallbackSlots, CanTransmitReplacementDoesNotWaitForRunningCall) {
  std::promise<void> in, go;
  std::shared_future<void> go_f = go.get_future().share();
  entered = &in;
  release_call = &go_f;
  set_can_tx_callback(blocking_tx_cb);
  std::thread t([] { call_can_tx_callback(1, 1, std::vector<uint8_t>{1}); });
  // Waits until the blocking callback is running inside the other thread.
  in.get_future().wait();
  set_can_tx_callback(tx_cb);  // would deadlock if it waited for the running call
  call_can_tx_callback(2, 2, std::vector<uint8_t>{2});
  // Only tx_cb counts calls, so 1 shows the direct call reached the new callback while the old one
  // was still running.
  EXPECT_EQ(seen.calls, 1);
  // Releasing the blocked call lets the thread finish before join.
  go.set_value();
  t.join();
}

// The slots whose invokers hold the lock while the host runs: a registration
// waits until the running call has returned.
TEST_F(CallbackSlots, RegistrationWaitsForRunningCallOfLockHoldingSlots) {
  struct Case {
    const char* name;
    std::function<void()> set_blocking;  // a callback that waits for release_call
    std::function<void()> invoke;
    std::function<void()> set_other;     // the counting callback of the same slot
  };
  const Case cases[] = {
      {"read input", [] { set_modbus_read_input_callback(blocking_read_cb); },
       [] { call_modbus_read_input_callback(1, 8, 2); }, [] { set_modbus_read_input_callback(read_cb); }},
      {"read holding", [] { set_modbus_read_holding_callback(blocking_read_cb); },
       [] { call_modbus_read_holding_callback(1, 8, 2); }, [] { set_modbus_read_holding_callback(read_cb); }},
      {"write", [] { set_modbus_write_callback(blocking_write_cb); },
       [] { call_modbus_write_callback(1, 8, std::vector<uint16_t>{7}); },
       [] { set_modbus_write_callback(write_cb); }},
      {"dfu state", [] { set_dfu_state_callback(blocking_state_cb); }, [] { call_dfu_state_callback(1, 2); },
       [] { set_dfu_state_callback(dfu_state_cb); }},
      {"dfu progress", [] { set_dfu_progress_callback(blocking_progress_cb); },
       [] { call_dfu_progress_callback(1, 0.5f); }, [] { set_dfu_progress_callback(dfu_progress_cb); }},
  };
  for (const auto& c : cases) {
    seen = {};
    std::promise<void> in, go;
    // Fresh promises per case, since each blocking callback sets entered once.
    std::shared_future<void> go_f = go.get_future().share();
    entered = &in;
    release_call = &go_f;
    c.set_blocking();
    std::thread caller(c.invoke);
    in.get_future().wait();
    std::atomic<bool> registered{false};
    std::thread registrar([&] {
      c.set_other();
      registered = true;
    });
    // A timing check: registered still being false after 50 ms suggests the registration is
    // waiting, but does not prove it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(registered.load()) << c.name;
    go.set_value();
    caller.join();
    registrar.join();
    EXPECT_TRUE(registered.load()) << c.name;
    // The next call reaches the new callback.
    c.invoke();
    EXPECT_EQ(seen.calls, 1) << c.name;
  }
  // The input slot now holds read_cb. Count 2 fills one word, 8, and leaves the second word at 0.
  EXPECT_THAT(call_modbus_read_input_callback(1, 8, 2), ElementsAre(8, 0));
}
