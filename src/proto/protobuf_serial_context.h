// The protobuf link of a first-generation hand: one opened serial stream
// through which a device operation writes a framed request and reads the
// reply frame.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "links/serial_port.h"

// In namespace nimbal: the device context holds one per protobuf connection.
namespace nimbal {

// The hand's RS-485 settings.
struct SerialPortConfig {
  uint32_t id = 0;
  uint32_t baudrate = 0;
  bool operator==(const SerialPortConfig&) const = default;
};

class ProtobufSerialContext {
 public:
  static constexpr size_t kMaxReply = 1024;
  static constexpr uint64_t kSerialConfigLimitMs = 300;

  // Takes the opened stream; the port closes when the context goes.
  ProtobufSerialContext(SerialStreamPtr stream, std::string port_name);

  const std::string& port_name() const { return port_name_; }

  // Discards unread input, writes and flushes the frame, pauses 50 ms, then
  // reads (at most 1024 bytes) until `limit_ms` from the start of the read.
  // Returns the payload of the first frame read from the module the request
  // went to, or the bytes read when they hold no frame magic at all. A whole
  // reply from another module is passed over and reading goes on, within the
  // same limit, until a whole frame follows it. Throws Error: "deadline has
  // elapsed", "No response received" (end of stream), the read or write
  // error, or FrameParseError for a frame that is incomplete or fails its CRC.
  std::vector<uint8_t> send_and_wait_response(std::span<const uint8_t> frame, uint64_t limit_ms);

  // Discards unread input, writes and flushes the frame; reads nothing.
  void send_without_response(std::span<const uint8_t> frame);

  // Asks the hand for its RS-485 settings (300 ms). Throws the exchange's
  // error, or "Failed to parse serial port config response".
  SerialPortConfig get_serial_port_config(uint8_t slave_id);

  // Sends the hand new RS-485 settings; no reply is read.
  void set_serial_port_config(uint8_t slave_id, SerialPortConfig config);

 private:
  struct Guarded {
    std::mutex mu;
    SerialStreamPtr stream;
  };

  void write_request(std::span<const uint8_t> frame);

  std::string port_name_;
  std::shared_ptr<Guarded> stream_;
};

}  // namespace nimbal
