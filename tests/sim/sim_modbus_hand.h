// A simulated Modbus hand on a pseudo-terminal: the register model behind
// the RTU front end, on the master side of a PtyDevice. Hand path() to the
// library; inspect and change the registers, faults and heard requests
// through model().
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "sim/modbus_hand_model.h"
#include "sim/modbus_rtu_front.h"
#include "sim/pty_device.h"

namespace nimbal::sim {

class SimModbusHand {
 public:
  // Slaves (id, hardware type) of the hand; one Tesso2Basic slave 1 by default.
  SimModbusHand(std::initializer_list<std::pair<uint8_t, HardwareType>> slaves = {{1, HardwareType::Tesso2Basic}});

  const std::string& path() const { return pty_.path(); }
  ModbusHandModel& model() { return model_; }
  ModbusRtuFront& front() { return front_; }
  PtyDevice& pty() { return pty_; }

 private:
  ModbusHandModel model_;
  ModbusRtuFront front_{model_};
  PtyDevice pty_;  // last: its thread stops before the model goes
};

}  // namespace nimbal::sim
