// The simulated hand's CAN 2.0 side: it answers command and parameter frames
// from the same register state that its Modbus side serves. Written without
// the library's CAN encoders: it parses and builds its frames itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/modbus_hand_model.h"
#include "sim/sim_can_bus.h"

namespace nimbal::sim {

// The fields of a received identifier, parsed by the simulator.
struct SimCanId {
  uint8_t slave;
  uint8_t command;
  uint8_t channel;
};
SimCanId parse_can_id(uint32_t id);
uint32_t make_can_id(uint8_t slave, uint8_t command, uint8_t channel);

class CanHand {
 public:
  explicit CanHand(ModbusHandModel& model);

  // Handles one frame the host sent and returns the hand's reply frames
  // (none for motion commands and for a silenced command).
  std::vector<SimCanFrame> on_frame(uint32_t id, const std::vector<uint8_t>& data);

  // Every frame received, in order.
  std::vector<SimCanFrame> received() const;
  void clear_received();

  // A slave whose motor registers hold percent (Tesso1 style) answers them
  // as they are; others hold 0..1000 and answer a tenth.
  void set_percent_registers(uint8_t slave, bool percent);

  // Fault knobs, per command code (5..11): no reply, or a reply cut to n bytes.
  void silence(uint8_t command);
  void truncate_reply(uint8_t command, size_t length);
  // A parameter-read reply that echoes this address instead of the one asked.
  void echo_wrong_address(uint8_t address);
  // Multi-frame reads of one read type: answer with the chunks of another
  // read type, or send only the first n chunks (the last one never comes).
  void answer_multi_read_as(uint8_t asked, uint8_t answered);
  void cut_multi_read_after(uint8_t read_type, size_t chunks);
  // Parameter writes to this address are acknowledged but not applied.
  void ignore_param(uint8_t address);
  // Touch reads (command 13) of one data kind: the block is cut to n bytes
  // before it is framed (a consistent but short sequence).
  void short_touch_block(uint8_t kind, size_t bytes);
  // The next reply to this command is held back; it goes out only when the
  // test takes it and puts it on the bus itself, as late as it likes.
  void hold_next_reply(uint8_t command);
  std::vector<SimCanFrame> take_held_replies();
  void clear_faults();

 private:
  // System parameters (id, turbo, calibration, restart, reset, gestures).
  bool apply_system_param(uint8_t slave, const std::vector<uint8_t>& data);
  std::optional<std::vector<uint8_t>> system_param_value(uint8_t slave, uint8_t address) const;

  std::vector<SimCanFrame> answer(uint32_t id, const std::vector<uint8_t>& data);
  std::vector<uint8_t> reply_to(const SimCanId& f, const std::vector<uint8_t>& data);
  std::vector<uint8_t> motor_reply(uint8_t slave, uint8_t command) const;
  std::vector<uint8_t> param_value(uint8_t slave, uint8_t address) const;
  std::vector<SimCanFrame> multi_read_reply(uint32_t id, uint8_t slave, uint8_t asked) const;
  void apply_param(uint8_t slave, const std::vector<uint8_t>& data);
  std::vector<SimCanFrame> touch_reply(uint32_t id, uint8_t slave, uint8_t channel, uint8_t kind) const;

  ModbusHandModel& model_;
  mutable std::mutex mu_;
  std::vector<SimCanFrame> received_;
  std::map<uint8_t, bool> percent_;
  std::map<uint8_t, bool> silenced_;
  std::map<uint8_t, size_t> truncated_;
  std::optional<uint8_t> wrong_address_;
  std::map<uint8_t, uint8_t> multi_read_as_;
  std::map<uint8_t, size_t> multi_read_chunks_;
  std::map<uint8_t, bool> ignored_params_;
  std::map<uint8_t, size_t> short_touch_;
  std::map<uint8_t, bool> hold_next_;
  std::vector<SimCanFrame> held_;
};

}  // namespace nimbal::sim
