// The simulated hand behind the host's Modbus callbacks: while alive, the
// read and write callbacks or the operation callback are registered and
// served from a ModbusHandModel, as a host that carries the traffic itself
// would. One front end at a time (the callback slots are process-wide).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/modbus_hand_model.h"

namespace nimbal::sim {

class ModbusHostFront {
 public:
  enum class Mode { ReadWriteCallbacks, OperationCallback };

  // With OperationCallback, each accepted request is completed from a thread
  // of the front end (after the fault's delay), never inside the callback.
  // Faults: silence makes a read or write callback return -1 and completes
  // an operation with status -1; an exception code is returned by the read
  // and write callbacks and answered as an exception frame to an operation.
  ModbusHostFront(ModbusHandModel& model, Mode mode);
  ~ModbusHostFront();  // clears the callbacks and waits for pending completions
  ModbusHostFront(const ModbusHostFront&) = delete;
  ModbusHostFront& operator=(const ModbusHostFront&) = delete;

  // Every request frame handed to the operation callback, in order.
  std::vector<std::vector<uint8_t>> operation_frames() const;
  // Thread ids the completions ran on.
  std::vector<std::thread::id> completion_threads() const;

 private:
  static int read_holding(uint8_t slave, uint16_t address, uint16_t* out, uint16_t count);
  static int read_input(uint8_t slave, uint16_t address, uint16_t* out, uint16_t count);
  static int write(uint8_t slave, uint16_t address, const uint16_t* values, uint16_t count);
  static int operation(const uint8_t* request, uint32_t len,
                       void (*complete)(const uint8_t*, int32_t, int32_t, void*), void* context);
  int read(uint8_t fc, uint8_t slave, uint16_t address, uint16_t* out, uint16_t count);

  ModbusHandModel& model_;
  Mode mode_;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> frames_;
  std::vector<std::thread::id> completion_threads_;
  std::vector<std::thread> completers_;
};

}  // namespace nimbal::sim
