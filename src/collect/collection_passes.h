// One sampling step of a running collector: lock the handle's context unless
// the collector was stopped, read the motor status (and in the combined
// passes one or two kinds of tactile data), release the context, then push.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "collect/data_collector.h"
#include "ops/array_pressure.h"
#include "ops/touch_sensor.h"

namespace nimbal {

enum class ReadState : uint8_t { NotRun, Ok, Failed };

struct PassRead {
  ReadState state = ReadState::NotRun;
  std::chrono::nanoseconds time{0};  // of a successful read
};

// What one pass did. `sensor` is the pass's tactile read (in the hybrid pass
// the summary read), `detailed` the second read of the hybrid pass. `error`
// is null when the pass succeeded.
struct PassResult {
  PassRead motor;
  PassRead sensor;
  PassRead detailed;
  std::exception_ptr error;
  bool ok() const { return error == nullptr; }
};

PassResult collect_motor_status(DataCollector& c);
PassResult collect_motor_and_touch(DataCollector& c);
PassResult collect_motor_and_vendor_touch(DataCollector& c);
PassResult collect_motor_and_pressure_summary(DataCollector& c);
PassResult collect_motor_and_pressure_detailed(DataCollector& c);
PassResult collect_motor_and_pressure_hybrid(DataCollector& c);

// The sensor pushes, each under one acquisition of its buffer's lock. A
// reading of the wrong length is logged at Warn and pushes nothing; a set
// without the buffer pushes nothing.
void push_touch(const DataCollector& c, const std::vector<ops::TouchFingerItem>& items);
void push_array_pressure(const DataCollector& c, const ops::ArrayPressureTouchData& data);
void push_summary(const DataCollector& c, const std::vector<uint16_t>& values);
void push_detailed(const DataCollector& c, const std::vector<uint16_t>& values);

// The six channel items cut from a 91-value detailed reading.
std::array<CPressureDetailedItem, kPressureChannels> detailed_items(std::span<const uint16_t> values);

}  // namespace nimbal
