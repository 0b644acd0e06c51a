// The host's functions over data collectors. None touches the device; wait
// and free block until the collector thread has ended, unless called from
// that thread itself (from a host callback), where they never take the slot
// lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "collect/buffer_handles.h"
#include "collect/collector_thread.h"
#include "collect/data_collector.h"
#include "connect/device_handler.h"
#include "foundation/c_guard.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "qz_nimbal_sdk.h"

// Both members are shared because the thread's body keeps its own copies; deleting the handle does
// not end the collector or its slot while the loop runs.
struct DataCollectorHandle {
  std::shared_ptr<nimbal::DataCollector> collector;
  std::shared_ptr<nimbal::ThreadSlot> thread_slot;
};

namespace {

using nimbal::BufferSetKind;
using nimbal::CollectorBufferSet;
using nimbal::CollectorThread;
using nimbal::DataCollectorConfig;
using nimbal::c_guard;
using nimbal::kCollectorItemLimit;
using nimbal::log_error;
using nimbal::log_info;
using nimbal::new_data_collector;
using nimbal::on_collector_thread;
using nimbal::spawn_collector_thread;
using nimbal::ThreadSlot;
namespace targets = nimbal::targets;
using Sensor = nimbal::TouchSensorType;

DataCollectorHandle* new_collector(DeviceHandler* handle, uint32_t motor_frequency, DataCollectorConfig config,
                                   CollectorBufferSet buffers) noexcept {
  // A zero motor frequency is rejected here, before anything is allocated.
  if (handle == nullptr || motor_frequency == 0) return nullptr;
  return c_guard(static_cast<DataCollectorHandle*>(nullptr), [&] {
    // The motor frequency argument replaces whatever the config carried.
    config.motor_frequency = motor_frequency;
    // The motor and sensor queue limits are both kCollectorItemLimit.
    auto collector = new_data_collector(config, handle->ctx, std::move(buffers), kCollectorItemLimit,
                                        kCollectorItemLimit);
    return new DataCollectorHandle{std::move(collector), std::make_shared<ThreadSlot>()};
  });
}

DataCollectorConfig config_of(uint8_t slave_id, Sensor type, uint32_t touch_frequency,
                              uint32_t detailed_frequency, int32_t enable_stats) {
  DataCollectorConfig c;
  c.slave_id = slave_id;
  c.touch_sensor_type = type;
  c.touch_frequency = touch_frequency;
  c.detailed_frequency = detailed_frequency;
  // Any nonzero value turns statistics on.
  c.enable_stats = enable_stats != 0;
  return c;
}

void stop(DataCollectorHandle* h) noexcept {
  // Only the true-to-false change logs, so repeated stops stay quiet.
  if (h->collector->running.exchange(false)) log_info(targets::kDataCollector, "Data collector stop signal sent");
}

void wait(DataCollectorHandle* h) noexcept {
  if (on_collector_thread(*h->collector)) {  // the thread would wait for itself; it keeps its slot
    log_error(targets::kBufferC, "Data collector thread join failed: {}",
              std::make_error_code(std::errc::resource_deadlock_would_occur).message());
    return;
  }
  // The collector's own thread may free the handle while this waits.
  const std::shared_ptr<ThreadSlot> slot = h->thread_slot;
  std::unique_lock<std::mutex> lock(slot->mu);
  // A second waiter does not join. It returns once the joining waiter clears `joining`, and it
  // logs no failure of its own.
  if (slot->joining) {  // another waiter joins it
    slot->joined.wait(lock, [&] { return !slot->joining; });
    return;
  }
  // Taking the thread out under the lock makes one waiter its only joiner. The slot is empty when
  // no thread was started or one was already joined.
  std::optional<CollectorThread> t = std::exchange(slot->joinable, std::nullopt);
  if (!t) return;
  // Set before unlocking, so start and other waiters hold off until the join ends.
  slot->joining = true;
  lock.unlock();
  bool ended = true;
  try {
    // Joined without the lock, because a released thread takes the lock to detach itself.
    t->thread.join();
  } catch (const std::system_error& e) {
    log_error(targets::kBufferC, "Data collector thread join failed: {}", e.what());
    ended = false;
  }
  lock.lock();
  slot->joining = false;
  lock.unlock();
  // Notified after `joining` is cleared under the lock, so woken waiters see it false.
  slot->joined.notify_all();
  // The thread's failure text is reported only after a completed join, when `failure` can no
  // longer change.
  if (ended && !t->failure->empty()) log_error(targets::kBufferC, "Data collector thread join failed: {}", *t->failure);
}

}  // namespace

extern "C" {

DataCollectorHandle* data_collector_new_basic(DeviceHandler* handle, MotorBuffer* motor_buffer, uint8_t slave_id,
                                              uint32_t motor_frequency, int32_t enable_stats) {
  // Every constructor checks its own buffer pointers; the collector shares the buffers' queues
  // rather than owning separate ones.
  if (motor_buffer == nullptr) return nullptr;
  // A motor-only collector has no tactile sensor and zero tactile frequencies.
  return new_collector(handle, motor_frequency, config_of(slave_id, Sensor::None, 0, 0, enable_stats),
                       {BufferSetKind::MotorOnly, motor_buffer->queues, {}, {}, {}, {}});
}

DataCollectorHandle* data_collector_new_capacitive(DeviceHandler* handle, MotorBuffer* motor_buffer,
                                                   TouchBuffer* touch_buffer, uint8_t slave_id,
                                                   uint32_t motor_frequency, uint32_t touch_frequency,
                                                   int32_t enable_stats) {
  if (motor_buffer == nullptr || touch_buffer == nullptr) return nullptr;
  return new_collector(handle, motor_frequency,
                       config_of(slave_id, Sensor::Capacitive, touch_frequency, 0, enable_stats),
                       {BufferSetKind::Capacitive, motor_buffer->queues, touch_buffer->queues, {}, {}, {}});
}

DataCollectorHandle* data_collector_new_pressure_summary(DeviceHandler* handle, MotorBuffer* motor_buffer,
                                                         PressureSummaryBuffer* summary_buffer, uint8_t slave_id,
                                                         uint32_t motor_frequency, uint32_t touch_frequency,
                                                         int32_t enable_stats) {
  if (motor_buffer == nullptr || summary_buffer == nullptr) return nullptr;
  return new_collector(handle, motor_frequency,
                       config_of(slave_id, Sensor::Pressure, touch_frequency, 0, enable_stats),
                       {BufferSetKind::Pressure, motor_buffer->queues, {}, summary_buffer->queues, {}, {}});
}

DataCollectorHandle* data_collector_new_pressure_detailed(DeviceHandler* handle, MotorBuffer* motor_buffer,
                                                          PressureDetailedBuffer* detailed_buffer, uint8_t slave_id,
                                                          uint32_t motor_frequency, uint32_t touch_frequency,
                                                          int32_t enable_stats) {
  if (motor_buffer == nullptr || detailed_buffer == nullptr) return nullptr;
  return new_collector(handle, motor_frequency,
                       config_of(slave_id, Sensor::Pressure, touch_frequency, 0, enable_stats),
                       {BufferSetKind::Pressure, motor_buffer->queues, {}, {}, detailed_buffer->queues, {}});
}

DataCollectorHandle* data_collector_new_pressure_hybrid(DeviceHandler* handle, MotorBuffer* motor_buffer,
                                                        PressureSummaryBuffer* summary_buffer,
                                                        PressureDetailedBuffer* detailed_buffer, uint8_t slave_id,
                                                        uint32_t motor_frequency, uint32_t touch_frequency,
                                                        uint32_t detailed_frequency, int32_t enable_stats) {
  if (motor_buffer == nullptr || summary_buffer == nullptr || detailed_buffer == nullptr) return nullptr;
  // The hybrid constructor is the only one that passes a detailed frequency.
  return new_collector(
      handle, motor_frequency,
      config_of(slave_id, Sensor::Pressure, touch_frequency, detailed_frequency, enable_stats),
      {BufferSetKind::Pressure, motor_buffer->queues, {}, summary_buffer->queues, detailed_buffer->queues, {}});
}

DataCollectorHandle* data_collector_new_array_pressure(DeviceHandler* handle, MotorBuffer* motor_buffer,
                                                       ArrayPressureBuffer* array_buffer, uint8_t slave_id,
                                                       uint32_t motor_frequency, uint32_t touch_frequency,
                                                       int32_t enable_stats) {
  if (motor_buffer == nullptr || array_buffer == nullptr) return nullptr;
  return new_collector(handle, motor_frequency,
                       config_of(slave_id, Sensor::ArrayPressure, touch_frequency, 0, enable_stats),
                       {BufferSetKind::ArrayPressure, motor_buffer->queues, {}, {}, {}, array_buffer->queues});
}

int32_t data_collector_start(DataCollectorHandle* collector) {
  if (collector == nullptr) return -1;
  return c_guard(int32_t{-1}, [&] {
    // Called from its own thread (a host callback), the loop is already running, so success is
    // returned without a start.
    if (on_collector_thread(*collector->collector)) return int32_t{0};  // its own thread holds the slot
    // The new thread may free the handle before this returns: only the slot is used after the spawn.
    const std::shared_ptr<ThreadSlot> slot = collector->thread_slot;
    std::unique_lock<std::mutex> lock(slot->mu);
    // A join in progress may still hold the previous thread, so this waits for it first.
    slot->joined.wait(lock, [&] { return !slot->joining; });  // an old loop may still run
    // A thread not yet taken by wait still fills the slot, so this returns 0 without a new start
    // until wait has taken it out.
    if (slot->joinable) return int32_t{0};
    std::optional<CollectorThread> t;
    try {
      // Spawned with the slot lock held; a released thread needs this lock to detach, so it cannot
      // do that before the thread is stored below.
      t = spawn_collector_thread(collector->collector, slot);
    } catch (const std::exception& e) {
      log_error(targets::kDataCollector, "Failed to start data collector thread: {}", e.what());
      return int32_t{-1};
    }
    // An empty result means the collector was already running (a warning is logged), which still
    // counts as success.
    if (t) slot->joinable = std::move(t);
    return int32_t{0};
  });
}

int32_t data_collector_stop(DataCollectorHandle* collector) {
  if (collector == nullptr) return -1;
  // Only signals; the thread may still be running when this returns.
  stop(collector);
  return 0;
}

int32_t data_collector_wait(DataCollectorHandle* collector) {
  if (collector == nullptr) return -1;
  wait(collector);
  return 0;
}

int32_t data_collector_is_running(const DataCollectorHandle* collector) {
  if (collector == nullptr) return -1;
  // Reflects the flag, which stop clears at once, even while the thread is still ending.
  return collector->collector->running.load() ? 1 : 0;
}

void data_collector_free(DataCollectorHandle* collector) {
  if (collector == nullptr) return;
  // Stop comes first so that wait has a loop that will end.
  stop(collector);
  wait(collector);
  // From its own thread the loop is still running: the thread lets go of
  // itself when the loop has ended, and keeps the collector until then.
  if (on_collector_thread(*collector->collector)) collector->thread_slot->released.store(true);
  // Drops only the handle's shared pointers; a running thread keeps the collector and slot through
  // its own copies.
  delete collector;
}

}  // extern "C"
