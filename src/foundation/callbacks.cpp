/*
 * Holds one process-wide function-pointer slot per callback kind, each behind its own
 * shared_mutex, plus the invokers that turn a missing callback or a nonzero return code into Error
 * through fail. Registration stores under the exclusive lock. The two CAN registrations also bump
 * the CAN generation through the registry while still holding the slot lock, so the lock order is
 * slot first, then registry. The CAN invokers and the has_ queries copy the pointer under the
 * shared lock and call it only after releasing that lock. The Modbus invokers keep the shared lock
 * for the whole host call. The DFU invokers drop every exception and do nothing when their slot is
 * empty.
 */
#include "foundation/callbacks.h"

#include <mutex>
#include <shared_mutex>

#include "foundation/can_registry.h"
#include "foundation/error.h"

namespace nimbal {
namespace {

// Written rarely and read on every call, hence a shared_mutex: readers share it, and a store takes
// it exclusively.
template <typename Fn>
struct Slot {
  std::shared_mutex mu;
  Fn fn = nullptr;

  void store(Fn f) {
    std::unique_lock lock(mu);
    fn = f;
  }
  Fn load() {
    std::shared_lock lock(mu);
    return fn;
  }
};

// Created on first use and never destroyed, so that a callback running while
// the process exits still finds its slot.
template <typename Fn, int Kind>
Slot<Fn>& slot() {
  static Slot<Fn>* s = new Slot<Fn>;
  return *s;
}

// Kind is a template argument of slot, so the read-input and read-holding slots, which share
// ModbusReadCallback, still get two distinct static slots.
enum Kind { kCanTx, kCanRx, kReadInput, kReadHolding, kWrite, kOperation, kDfuState, kDfuProgress };

auto& can_tx_slot() { return slot<CanTxCallback, kCanTx>(); }
auto& can_rx_slot() { return slot<CanRxCallback, kCanRx>(); }
auto& read_input_slot() { return slot<ModbusReadCallback, kReadInput>(); }
auto& read_holding_slot() { return slot<ModbusReadCallback, kReadHolding>(); }
auto& write_slot() { return slot<ModbusWriteCallback, kWrite>(); }
auto& operation_slot() { return slot<ModbusOperationCallback, kOperation>(); }
auto& dfu_state_slot() { return slot<DfuStateCallback, kDfuState>(); }
auto& dfu_progress_slot() { return slot<DfuProgressCallback, kDfuProgress>(); }

// Allocates count zeroed registers for the callback to fill and returns them. For example, count 3
// yields a 3-element vector that stays zero wherever the callback wrote nothing. A nonzero return
// code such as -2 fails with the kind and that code. Because the shared lock is held throughout, a
// registration of the same kind waits until the host returns.
std::vector<uint16_t> call_read(Slot<ModbusReadCallback>& s, const char* kind, uint8_t slave_id,
                                uint16_t address, uint16_t count) {
  std::shared_lock lock(s.mu);
  if (!s.fn) fail("Modbus read {} callback not set", kind);
  std::vector<uint16_t> values(count, 0);
  uint16_t unused = 0;  // a count of 0 still gets a valid pointer
  int rc = s.fn(slave_id, address, count == 0 ? &unused : values.data(), count);
  if (rc != 0) fail("Modbus read {} callback error: {}", kind, rc);
  return values;
}

}  // namespace

void register_can_tx_callback(CanTxCallback cb) {
  auto& s = can_tx_slot();
  // Locked directly rather than through store() so that the generation note happens inside the
  // same exclusive section as the pointer change.
  std::unique_lock lock(s.mu);
  s.fn = cb;
  note_c_can_callback_changed();
}

void register_can_rx_callback(CanRxCallback cb) {
  auto& s = can_rx_slot();
  std::unique_lock lock(s.mu);
  s.fn = cb;
  note_c_can_callback_changed();
}

// These kinds take no part in the CAN generation, so a plain store is enough.
void register_modbus_read_input_callback(ModbusReadCallback cb) { read_input_slot().store(cb); }
void register_modbus_read_holding_callback(ModbusReadCallback cb) { read_holding_slot().store(cb); }
void register_modbus_write_callback(ModbusWriteCallback cb) { write_slot().store(cb); }
void register_modbus_operation_callback(ModbusOperationCallback cb) { operation_slot().store(cb); }
void register_dfu_state_callback(DfuStateCallback cb) { dfu_state_slot().store(cb); }
void register_dfu_progress_callback(DfuProgressCallback cb) { dfu_progress_slot().store(cb); }

// Each answer is a snapshot: a concurrent registration may change it right after the lock is
// released.
bool has_can_tx_callback() { return can_tx_slot().load() != nullptr; }
bool has_can_rx_callback() { return can_rx_slot().load() != nullptr; }
bool has_modbus_read_input_callback() { return read_input_slot().load() != nullptr; }
bool has_modbus_read_holding_callback() { return read_holding_slot().load() != nullptr; }
bool has_modbus_write_callback() { return write_slot().load() != nullptr; }
bool has_modbus_operation_callback() { return operation_slot().load() != nullptr; }
bool has_dfu_state_callback() { return dfu_state_slot().load() != nullptr; }
bool has_dfu_progress_callback() { return dfu_progress_slot().load() != nullptr; }

ModbusOperationCallback modbus_operation_callback() { return operation_slot().load(); }

// The pointer is copied and the slot unlocked before the call, so a registration is not blocked
// while the host waits for a frame.
CanFrame call_can_rx_callback(uint8_t slave_id, uint32_t expected_id, uint8_t expected_frames) {
  CanRxCallback cb = can_rx_slot().load();
  if (!cb) fail("CAN FD read callback not set");
  uint8_t buf[kCanRxBufferSize] = {};
  uint32_t id = 0;
  size_t len = 0;
  if (cb(slave_id, expected_id, expected_frames, &id, buf, &len) != 0) fail("CAN FD read callback error");
  // A reported length above the 512-byte buffer fails rather than reading past it; exactly 512 is
  // accepted.
  if (len > kCanRxBufferSize) fail("CAN receive callback returned an invalid payload length: {}", len);
  return CanFrame{id, std::vector<uint8_t>(buf, buf + len)};
}

void call_can_tx_callback(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> data) {
  CanTxCallback cb = can_tx_slot().load();
  if (!cb) fail("CAN TX callback not set");
  if (cb(slave_id, can_id, data.data(), data.size()) != 0) fail("CAN TX callback error");
}

void call_modbus_write_callback(uint8_t slave_id, uint16_t address, std::span<const uint16_t> values) {
  auto& s = write_slot();
  std::shared_lock lock(s.mu);
  if (!s.fn) fail("Modbus write callback not set");
  const uint16_t unused = 0;
  // An empty span may carry a null data pointer, so the host always receives a valid address. The
  // count is cast to uint16_t.
  const uint16_t* ptr = values.empty() ? &unused : values.data();
  if (s.fn(slave_id, address, ptr, static_cast<uint16_t>(values.size())) != 0) fail("Modbus write callback error");
}

std::vector<uint16_t> call_modbus_read_input_callback(uint8_t slave_id, uint16_t address, uint16_t count) {
  return call_read(read_input_slot(), "input", slave_id, address, count);
}

std::vector<uint16_t> call_modbus_read_holding_callback(uint8_t slave_id, uint16_t address, uint16_t count) {
  return call_read(read_holding_slot(), "holding", slave_id, address, count);
}

// Any exception, whether from locking or from the callback, is dropped here, so this may be called
// from noexcept paths.
void call_dfu_state_callback(uint8_t slave_id, uint8_t state) noexcept {
  try {
    auto& s = dfu_state_slot();
    std::shared_lock lock(s.mu);
    if (s.fn) s.fn(slave_id, state);
  } catch (...) {
  }
}

void call_dfu_progress_callback(uint8_t slave_id, float progress) noexcept {
  try {
    auto& s = dfu_progress_slot();
    std::shared_lock lock(s.mu);
    if (s.fn) s.fn(slave_id, progress);
  } catch (...) {
  }
}

}  // namespace nimbal
