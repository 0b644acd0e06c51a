// A data collector: what it samples, the ring buffers it fills, and the
// state that the host's handle and the collector thread share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "collect/buffer_handles.h"
#include "connect/device_handler.h"
#include "foundation/enums.h"
#include "foundation/error.h"

namespace nimbal {

struct DataCollectorConfig {
  uint32_t motor_frequency = 1;     // Hz, at least 1
  uint32_t touch_frequency = 0;     // Hz, 0: no tactile reads
  uint32_t detailed_frequency = 0;  // Hz, hybrid collectors only
  uint8_t slave_id = 0;
  TouchSensorType touch_sensor_type = TouchSensorType::None;
  bool enable_stats = false;
};

enum class BufferSetKind : uint8_t { MotorOnly, Capacitive, Pressure, ArrayPressure };

// The buffers a collector fills; which are present follows from the kind
// (a Pressure set has a summary buffer, a detailed buffer or both).
struct CollectorBufferSet {
  BufferSetKind kind = BufferSetKind::MotorOnly;
  std::shared_ptr<MotorQueues> motor;
  std::shared_ptr<TouchQueues> touch;
  std::shared_ptr<PressureSummaryQueues> summary;
  std::shared_ptr<PressureDetailedQueues> detailed;
  std::shared_ptr<ArrayPressureQueues> array;
};

inline constexpr size_t kCollectorItemLimit = 1000;

struct DataCollector {
  CollectorBufferSet buffers;
  DataCollectorConfig config;
  SharedContext device;  // the context outlives a closed handle while the collector lives
  std::atomic<bool> running{false};  // set by start, cleared by stop; the loop only reads it
  std::atomic<uint32_t> touch_frequency_cell{0};
  std::atomic<uint32_t> motor_frequency_cell{1};
  size_t max_motor_items = kCollectorItemLimit;
  size_t max_sensor_items = kCollectorItemLimit;
};

std::shared_ptr<DataCollector> new_data_collector(const DataCollectorConfig& config, SharedContext device,
                                                  CollectorBufferSet buffers, size_t max_motor_items,
                                                  size_t max_sensor_items);

// The error a pass fails with once the collector has been told to stop.
class CollectorStopped : public Error {
 public:
  CollectorStopped() : Error("Collector stopped") {}
};

}  // namespace nimbal
