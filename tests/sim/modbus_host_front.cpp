/*
 * Plugs a ModbusHandModel into the process-wide Modbus callback slots, so that host-side traffic
 * is served by the simulated hand. The constructor claims a single global pointer and registers
 * either the three register-level callbacks or the one frame-level operation callback. The static
 * callbacks find the instance through that pointer. Register callbacks build a HeardRequest, let
 * the model serve it and turn its outcome into a return code. The operation callback decodes an
 * RTU frame, builds the RTU reply and completes it later from a thread of its own, and the
 * destructor clears every slot and joins those threads before freeing the pointer.
 */
#include "sim/modbus_host_front.h"

#include <atomic>
#include <stdexcept>

#include "foundation/callbacks.h"
#include "sim/rtu_wire.h"

namespace nimbal::sim {
namespace {
// The instance the static callbacks forward to; it is null while no front end exists, so a second
// constructor finds it non-null and throws.
std::atomic<ModbusHostFront*> g_front{nullptr};
}  // namespace

ModbusHostFront::ModbusHostFront(ModbusHandModel& model, Mode mode) : model_(model), mode_(mode) {
  ModbusHostFront* expected = nullptr;
  // The slot is claimed before any callback is registered; when the claim fails, the exception
  // leaves the existing instance's pointer in place.
  if (!g_front.compare_exchange_strong(expected, this)) throw std::logic_error("one ModbusHostFront at a time");
  // Only one family of callbacks is registered, so the host sees either register-level reads and
  // writes or raw RTU operations from this front end.
  if (mode_ == Mode::ReadWriteCallbacks) {
    register_modbus_read_holding_callback(&ModbusHostFront::read_holding);
    register_modbus_read_input_callback(&ModbusHostFront::read_input);
    register_modbus_write_callback(&ModbusHostFront::write);
  } else {
    register_modbus_operation_callback(&ModbusHostFront::operation);
  }
}

ModbusHostFront::~ModbusHostFront() {
  // All four slots are cleared whatever the mode, so no new call arrives while the pending
  // completions are being joined.
  register_modbus_read_holding_callback(nullptr);
  register_modbus_read_input_callback(nullptr);
  register_modbus_write_callback(nullptr);
  register_modbus_operation_callback(nullptr);
  // The thread list is swapped out under the lock and joined outside it, because each completer
  // takes mu_ to record its thread id and could not do so while the destructor held the lock.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(completers_);
  }
  for (auto& t : threads) t.join();
  // Freed only after every completer has finished, so a new front end cannot be constructed while
  // this one's threads still run.
  g_front.store(nullptr);
}

std::vector<std::vector<uint8_t>> ModbusHostFront::operation_frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<std::thread::id> ModbusHostFront::completion_threads() const {
  std::lock_guard lock(mu_);
  return completion_threads_;
}

// Shared by both read callbacks, which differ only in the fc they pass. The model's delay is slept
// in the calling thread. Silence maps to -1 and an exception code is returned as is. Otherwise at
// most count values are copied, so a shorter answer from the model leaves the rest of out
// unchanged.
int ModbusHostFront::read(uint8_t fc, uint8_t slave, uint16_t address, uint16_t* out, uint16_t count) {
  HeardRequest r{slave, fc, address, count, {}};
  Outcome o = model_.serve(r);
  if (o.delay.count() > 0) std::this_thread::sleep_for(o.delay);
  if (o.silent) return -1;
  if (o.exception) return *o.exception;
  for (size_t i = 0; i < o.values.size() && i < count; ++i) out[i] = o.values[i];
  return 0;
}

int ModbusHostFront::read_holding(uint8_t slave, uint16_t address, uint16_t* out, uint16_t count) {
  return g_front.load()->read(0x03, slave, address, out, count);
}

int ModbusHostFront::read_input(uint8_t slave, uint16_t address, uint16_t* out, uint16_t count) {
  return g_front.load()->read(0x04, slave, address, out, count);
}

int ModbusHostFront::write(uint8_t slave, uint16_t address, const uint16_t* values, uint16_t count) {
  // One register is reported to the model as function 0x06 and more as 0x10; for example, count 3
  // gives 0x10 with three values copied from the caller's buffer.
  HeardRequest r{slave, static_cast<uint8_t>(count == 1 ? 0x06 : 0x10), address, count,
                 std::vector<uint16_t>(values, values + count)};
  Outcome o = g_front.load()->model_.serve(r);
  if (o.delay.count() > 0) std::this_thread::sleep_for(o.delay);
  if (o.silent) return -1;
  if (o.exception) return *o.exception;
  return 0;
}

int ModbusHostFront::operation(const uint8_t* request, uint32_t len,
                               void (*complete)(const uint8_t*, int32_t, int32_t, void*), void* context) {
  ModbusHostFront* self = g_front.load();
  // The request is copied and recorded before the CRC check, so operation_frames also lists frames
  // that are rejected; a bad CRC returns 1 with no completion scheduled.
  std::vector<uint8_t> frame(request, request + len);
  std::lock_guard lock(self->mu_);
  self->frames_.push_back(frame);
  if (!rtu_crc_ok(frame)) return 1;
  auto parsed = rtu_parse_request(frame);
  HeardRequest r;
  // Slave and function come straight from the first two bytes even when parsing fails, leaving
  // address, count and values at their defaults for the model to judge.
  r.slave = frame[0];
  r.fc = frame[1];
  if (parsed) {
    r.address = parsed->address;
    // Function 0x06 carries one value rather than a count, so it is normalized to count 1 and a
    // one-element values vector, the same shape write builds.
    r.count = parsed->fc == 0x06 ? 1 : parsed->count;
    r.values = parsed->fc == 0x06 ? std::vector<uint16_t>{parsed->value} : parsed->values;
  }
  Outcome o = self->model_.serve(r);
  std::vector<uint8_t> reply;
  int32_t status = 0;
  if (o.silent) {
    status = -1;
  } else if (o.exception) {
    reply = rtu_exception(r.slave, r.fc, *o.exception);
  } else if (r.fc == 0x03 || r.fc == 0x04) {
    reply = rtu_read_response(r.slave, r.fc, o.values);
  } else {
    // The echo repeats the written value for 0x06 and the register count for a multiple write.
    reply = rtu_write_echo(r.slave, r.fc, r.address, r.fc == 0x06 ? r.values.at(0) : r.count);
  }
  // Flipping the last byte breaks the CRC; the empty reply of a silent outcome is left alone.
  if (o.corrupt_crc && !reply.empty()) reply.back() ^= 0xFF;
  // The reply is moved into a new thread, so the callback returns 0 at once and the caller is
  // completed after the outcome's delay, with an empty reply and status -1 when silent.
  self->completers_.emplace_back([self, complete, context, reply = std::move(reply), status, delay = o.delay] {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    {
      std::lock_guard lock(self->mu_);
      self->completion_threads_.push_back(std::this_thread::get_id());
    }
    complete(reply.data(), static_cast<int32_t>(reply.size()), status, context);
  });
  return 0;
}

}  // namespace nimbal::sim
