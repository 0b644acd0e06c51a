// A collector built directly on a handle opened to the simulated hand over a
// pseudo-terminal, with its own buffers, for the pass and loop tests.
#pragma once

#include <memory>
#include <string>

#include "collect/collection_passes.h"
#include "collect/data_collector.h"
#include "connect/device_handler.h"
#include "qz_nimbal_sdk.h"
#include "sim/sim_modbus_hand.h"

namespace nimbal::testing {

// Slaves of the rig's hand, by what they carry.
inline constexpr uint8_t kPressureSlave = 12;
inline constexpr uint8_t kTouchSlave = 11;
inline constexpr uint8_t kArraySlave = 14;
inline constexpr uint8_t kBasicSlave = 1;

// Motor status, pressure summary and pressure detail as the hand's registers.
inline constexpr uint16_t kMotorAddress = 2000;
inline constexpr uint16_t kSummaryAddress = 6001;
inline constexpr uint16_t kDetailAddress = 6010;

// A single simulated hand with four slaves, one open handle, and one set of queues. Every
// collector made by `collector()` pushes into these same queues, so the length helpers count items
// from all collectors of the rig.
class CollectorRig {
 public:
  CollectorRig()
      : hand({{kBasicSlave, HardwareType::Tesso2Basic},
              {kTouchSlave, HardwareType::Tesso2Touch},
              {kPressureSlave, HardwareType::Tesso2TouchPressure},
              {kArraySlave, HardwareType::Tesso2TouchArrayPressure}}) {
    // Opens the handle through the hand's pseudo-terminal path at 115200 baud and throws on
    // failure, so no test runs with a null handle.
    handle = modbus_open(hand.path().c_str(), 115200);
    if (handle == nullptr) throw std::runtime_error("modbus_open failed");
    // Sets a hardware type on the handle for the three sensor slaves; the basic slave is left with
    // no type set.
    nimbal_set_hardware_type(handle, kTouchSlave, uint8_t{11});
    nimbal_set_hardware_type(handle, kPressureSlave, uint8_t{12});
    nimbal_set_hardware_type(handle, kArraySlave, uint8_t{14});
  }
  // The destructor body runs before the members are destroyed, so the handle is closed while the
  // simulated hand still exists.
  ~CollectorRig() { modbus_close(handle); }

  // A running collector (flag set, no thread) of the given kind and type.
  std::shared_ptr<DataCollector> collector(uint8_t slave, BufferSetKind kind, bool summary = true,
                                           bool detailed = true, DataCollectorConfig config = {}) {
    // Only queues matching `kind` are attached. `summary` and `detailed` matter only for Pressure
    // sets, and the motor queue is always attached.
    CollectorBufferSet set;
    set.kind = kind;
    set.motor = motor;
    if (kind == BufferSetKind::Capacitive) set.touch = touch;
    if (kind == BufferSetKind::Pressure && summary) set.summary = summary_q;
    if (kind == BufferSetKind::Pressure && detailed) set.detailed = detailed_q;
    if (kind == BufferSetKind::ArrayPressure) set.array = array;
    config.slave_id = slave;
    auto c = new_data_collector(config, handle->ctx, set, kCollectorItemLimit, kCollectorItemLimit);
    // Setting the flag without starting a thread lets tests call a pass directly on the calling
    // thread, as a running collector would.
    c->running.store(true);
    return c;
  }

  size_t motor_len() const { return motor->lengths()[0]; }
  size_t summary_len(size_t ch = 0) const { return summary_q->lengths()[ch]; }
  size_t detailed_len(size_t ch = 0) const { return detailed_q->lengths()[ch]; }
  size_t touch_len(size_t f = 0) const { return touch->lengths()[f]; }
  size_t array_len() const { return array->lengths()[0]; }
  // Sums every sensor queue: the array queue, six summary and six detailed channels, and five
  // finger queues.
  size_t sensor_items() const {
    size_t n = array_len();
    for (size_t i = 0; i < 6; ++i) n += summary_len(i) + detailed_len(i);
    for (size_t i = 0; i < 5; ++i) n += touch_len(i);
    return n;
  }

  sim::SimModbusHand hand;
  DeviceHandler* handle = nullptr;
  std::shared_ptr<MotorQueues> motor = std::make_shared<MotorQueues>(0);
  std::shared_ptr<TouchQueues> touch = std::make_shared<TouchQueues>(0);
  std::shared_ptr<PressureSummaryQueues> summary_q = std::make_shared<PressureSummaryQueues>(0);
  std::shared_ptr<PressureDetailedQueues> detailed_q = std::make_shared<PressureDetailedQueues>(0);
  std::shared_ptr<ArrayPressureQueues> array = std::make_shared<ArrayPressureQueues>(0);
};

// Returns an empty string for a successful pass. Otherwise it rethrows the stored error to read
// `what()`; only errors derived from std::exception are caught here.
inline std::string error_text(const PassResult& r) {
  if (r.ok()) return "";
  try {
    std::rethrow_exception(r.error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace nimbal::testing
