// Modbus RTU client: functions 0x03, 0x04, 0x06 and 0x10 over an RtuTransport,
// one request at a time, each bounded by a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/rtu_transport.h"
#include "foundation/error.h"

namespace nimbal {

// How long a slave has to answer a request.
inline constexpr std::chrono::milliseconds kRtuReplyWindow{100};

// "IllegalFunction", "IllegalDataAddress", ...; unlisted codes as "Custom(7)".
std::string modbus_exception_name(uint8_t code);

// The slave answered with an exception response.
class ModbusException : public Error {
 public:
  explicit ModbusException(uint8_t code);
  uint8_t code() const { return code_; }
  std::string name() const { return modbus_exception_name(code_); }

 private:
  uint8_t code_;
};

// No complete response before the deadline.
class RtuTimeout : public Error {
 public:
  RtuTimeout() : Error("Modbus RTU request timed out") {}
};

// A failure of the link (Transport), a response that breaks the protocol
// (Protocol), or a request refused before anything was sent (Refused).
class RtuClientError : public Error {
 public:
  enum class Kind : uint8_t { Transport, Protocol, Refused };
  RtuClientError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const { return kind_; }
  // Transport("..."), Protocol("...") or Refused("...").
  std::string debug() const;

 private:
  Kind kind_;
};

class ModbusRtuClient {
 public:
  // `baudrate` (0 when unknown) sets how long the line must stay quiet
  // before it counts as clean again after a failed request.
  ModbusRtuClient(std::unique_ptr<RtuTransport> transport, uint8_t slave_id, uint32_t baudrate = 0);
  ~ModbusRtuClient();
  ModbusRtuClient(const ModbusRtuClient&) = delete;
  ModbusRtuClient& operator=(const ModbusRtuClient&) = delete;

  uint8_t slave() const { return slave_; }
  void set_slave(uint8_t slave_id) { slave_ = slave_id; }

  // Each request first drops stale input, then sends its frame and reads one
  // response before the deadline. After a request that did not end with a
  // whole response (a time-out above all) the line is dirty: the slave may
  // still be answering it. The next request then first reads and drops input
  // until the line has been quiet for a gap, bounded overall, so that the
  // late answer is not taken for its own. After a time-out, or a wrong slave
  // or function byte before a whole response (a stray byte ahead of the
  // answer), another request to the same slave (whose answer the late one
  // would pass for) instead waits out one reply window from that failure,
  // dropping input, or until one whole response has been dropped; the wait
  // ends at the window's end whatever arrives, and does not count against
  // its own deadline. Throws ModbusException, RtuTimeout or RtuClientError.
  std::vector<uint16_t> read_holding_registers(uint16_t address, uint16_t count, SteadyTime deadline);
  std::vector<uint16_t> read_input_registers(uint16_t address, uint16_t count, SteadyTime deadline);
  void write_single_register(uint16_t address, uint16_t value, SteadyTime deadline);
  void write_multiple_registers(uint16_t address, std::span<const uint16_t> values, SteadyTime deadline);

  // Closes the link; every later request fails with a Transport error.
  void disconnect();
  bool connected() const { return transport_ != nullptr; }

 private:
  std::vector<uint8_t> transact(std::span<const uint8_t> request, SteadyTime deadline);
  void drain_line(SteadyTime deadline);
  void drop_late_reply(uint8_t slave, uint8_t fc, SteadyTime until);
  std::vector<uint16_t> read_registers(uint8_t fc, uint16_t address, uint16_t count, SteadyTime deadline);

  std::unique_ptr<RtuTransport> transport_;
  uint8_t slave_;
  std::chrono::microseconds quiet_gap_;
  bool dirty_ = false;
  // Per slave, the last request given up unanswered, and when: its answer
  // may still come. An identical request answered later moves that time to
  // its own deadline, since it may have taken the late answer and left its
  // own due.
  struct Unanswered {
    std::vector<uint8_t> request;
    SteadyTime since;
  };
  std::map<uint8_t, Unanswered> unanswered_;
};

// How long the line must stay quiet to count as clean: ten characters at
// `baudrate`, and never less than 20 ms (USB serial adapters hold received
// bytes back for up to 16 ms).
std::chrono::microseconds rtu_quiet_gap(uint32_t baudrate);

// How many bytes the response to a request with function `fc` holds, judged
// from the bytes received so far; 0 while that is not known yet.
size_t rtu_response_length(std::span<const uint8_t> head, uint8_t fc);

}  // namespace nimbal
