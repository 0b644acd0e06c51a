// The simulated hand's Modbus RTU front end: cuts received bytes into request
// frames with its own parser, lets the register model serve them and builds
// the response frames, applying the model's faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "sim/modbus_hand_model.h"

namespace nimbal::sim {

struct RtuReply {
  std::vector<uint8_t> bytes;
  std::chrono::milliseconds delay{0};
};

// The request a whole frame (CRC checked, at least two bytes) carries.
HeardRequest rtu_heard_request(std::span<const uint8_t> frame);
// The RTU response frame to a served request (exception, read values or
// write echo), its CRC broken when the outcome asks for it.
std::vector<uint8_t> rtu_reply_bytes(const HeardRequest& request, const Outcome& outcome);

class ModbusRtuFront {
 public:
  explicit ModbusRtuFront(ModbusHandModel& model) : model_(model) {}

  // Feeds received bytes; returns the replies of every request they completed.
  // A frame with a bad CRC is dropped with whatever was buffered (the hand
  // stays silent, as a device does on a line error).
  std::vector<RtuReply> on_bytes(std::span<const uint8_t> bytes);

  // Request frames received whole, CRC valid or not, in order.
  std::vector<std::vector<uint8_t>> frames() const;
  void clear_frames();

 private:
  ModbusHandModel& model_;
  mutable std::mutex mu_;
  std::vector<uint8_t> buffer_;
  std::vector<std::vector<uint8_t>> frames_;
};

}  // namespace nimbal::sim
