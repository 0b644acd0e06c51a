// A second-generation hand that answers as a hand until it is told to enter
// its bootloader, and as the simulated bootloader from then on: on a
// pseudo-terminal (Modbus RTU, then the framed bootloader protocol) and on a
// simulated CAN bus behind the host's CAN callbacks (CAN 2.0 or Modbus in
// CAN FD frames, then bare bootloader payloads).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "sim/can_hand.h"
#include "sim/can_host.h"
#include "sim/canfd_hand.h"
#include "sim/modbus_hand_model.h"
#include "sim/sim_can_bus.h"
#include "sim/sim_modbus_hand.h"
#include "sim/tesso2_bootloader.h"

#ifndef NIMBAL_SIM_BOOT_GUARD
#error "NIMBAL_SIM_BOOT_GUARD must be defined by the build"
#endif

namespace nimbal::sim {

// The guard value the simulated bootloaders expect unless told otherwise.
inline constexpr uint16_t kSimBootGuard = static_cast<uint16_t>(NIMBAL_SIM_BOOT_GUARD);

// True once `model` heard holding register 900 written with 1 since `from`.
bool heard_enter_ota(const ModbusHandModel& model, uint8_t slave, size_t from);

class Tesso2SerialHand {
 public:
  explicit Tesso2SerialHand(uint8_t slave = 1, uint16_t guard = kSimBootGuard);

  const std::string& path() const { return hand_.path(); }
  ModbusHandModel& model() { return hand_.model(); }
  PtyDevice& pty() { return hand_.pty(); }
  Tesso2Bootloader& bootloader() { return boot_; }
  bool in_bootloader() const { return in_boot_.load(); }
  // Back to the hand's own firmware (as after a restart).
  void leave_bootloader() { in_boot_.store(false); }

 private:
  uint8_t slave_;
  Tesso2Bootloader boot_;
  std::atomic<bool> in_boot_{false};
  SimModbusHand hand_;  // last: its device thread stops first
};

class Tesso2CanHand {
 public:
  // fd: Modbus in CAN FD frames (master id `master`); else CAN 2.0.
  Tesso2CanHand(bool fd, uint8_t slave = 1, uint16_t guard = kSimBootGuard);
  ~Tesso2CanHand();

  ModbusHandModel& model() { return model_; }
  SimCanBus& bus() { return bus_; }
  CanHostBus& host() { return *host_; }
  Tesso2Bootloader& bootloader() { return boot_; }
  bool in_bootloader() const { return in_boot_.load(); }
  void leave_bootloader() { in_boot_.store(false); }
  // Another node answers every bootloader command first.
  void set_foreign_replies(bool on) { foreign_.store(on); }

 private:
  std::vector<SimCanFrame> on_frame(const SimCanFrame& f);

  bool fd_;
  uint8_t slave_;
  ModbusHandModel model_;
  CanHand can_hand_{model_};
  CanFdHand canfd_hand_{model_};
  Tesso2Bootloader boot_;
  std::atomic<bool> in_boot_{false};
  std::atomic<bool> foreign_{false};
  SimCanBus bus_;
  int node_ = 0;
  std::unique_ptr<CanHostBus> host_;
};

}  // namespace nimbal::sim
