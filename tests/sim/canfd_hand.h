// The simulated hand's CAN FD side: Modbus RTU requests carried one per CAN FD
// frame, served from the same register model as its RTU and CAN 2.0 sides.
// Request identifier: slave in bits 16-23, master in bits 8-15, payload
// length in bits 0-7; the reply carries the same slave and master and its own
// length, padded to a CAN FD frame length. Its codec is its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/modbus_hand_model.h"
#include "sim/sim_can_bus.h"

namespace nimbal::sim {

// The CAN FD frame length that carries n data bytes (n up to 64).
size_t canfd_padded_length(size_t n);

class CanFdHand {
 public:
  explicit CanFdHand(ModbusHandModel& model) : model_(model) {}

  // One frame from the host: the hand's replies (none for a request it does
  // not hear: bad CRC, unknown slave, a silence fault).
  std::vector<SimCanFrame> on_frame(const SimCanFrame& frame);

  // Answers the frames on `bus` whose identifier has bits 8-23 set to some
  // slave and master (every extended identifier above 0xFFFF).
  int attach(SimCanBus& bus);

  // Frames put on the bus ahead of every reply, as other nodes would.
  void set_chatter(std::vector<SimCanFrame> frames);

  // Every frame received, in order.
  std::vector<SimCanFrame> received() const;
  void clear_received();

 private:
  ModbusHandModel& model_;
  mutable std::mutex mu_;
  std::vector<SimCanFrame> received_;
  std::vector<SimCanFrame> chatter_;
};

}  // namespace nimbal::sim
