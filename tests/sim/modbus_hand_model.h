// The simulated hand's Modbus register state, apart from any wire: several
// slaves, each seeded with the hand's register map, with the request
// semantics (reads, writes, exception codes) and fault knobs that every front
// end (RTU on a pseudo-terminal, host callbacks, CAN) shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/enums.h"
#include "sim/hand_system.h"

namespace nimbal::sim {

enum class RegisterKind : uint8_t { Holding, Input };

// A fault applied to one request of a slave.
struct Fault {
  enum class Kind : uint8_t { Silence, Delay, CorruptCrc, Exception, StrayByte };
  Kind kind = Kind::Silence;
  std::chrono::milliseconds delay{0};  // Delay, StrayByte: the reply leaves this late
  uint8_t code = 0;                    // Exception: the code answered

  static Fault silence() { return {Kind::Silence, {}, 0}; }
  static Fault delayed(std::chrono::milliseconds d) { return {Kind::Delay, d, 0}; }
  static Fault corrupt_crc() { return {Kind::CorruptCrc, {}, 0}; }
  static Fault exception(uint8_t code) { return {Kind::Exception, {}, code}; }
  // A glitch of the line's direction switch: a stray 0x00 byte leaves at
  // once, the reply `d` later.
  static Fault stray_byte_then(std::chrono::milliseconds d) { return {Kind::StrayByte, d, 0}; }
};

// One request as the hand heard it. Single writes have count 1 and one value.
struct HeardRequest {
  uint8_t slave = 0;
  uint8_t fc = 0;
  uint16_t address = 0;
  uint16_t count = 0;
  std::vector<uint16_t> values;
};

// What the hand does with a request. A front end sends nothing when `silent`,
// otherwise the exception or the normal response (the values of a read), late
// by `delay` and with a broken checksum when `corrupt_crc`; a serial front end
// sends a stray 0x00 byte ahead of it at once when `stray_byte`.
struct Outcome {
  bool silent = false;
  std::chrono::milliseconds delay{0};
  bool corrupt_crc = false;
  std::optional<uint8_t> exception;
  std::vector<uint16_t> values;
  bool stray_byte = false;
};

inline constexpr int kAlways = -1;

class ModbusHandModel {
 public:
  // A slave with the register map of its hardware type, seeded with plausible
  // values (slave-id register = id, a serial number matching the type, ...).
  void add_slave(uint8_t id, HardwareType hw = HardwareType::Tesso2Basic);
  bool has_slave(uint8_t id) const;
  // Throws std::out_of_range for a slave the hand does not have.
  HardwareType hardware_type(uint8_t id) const;

  // Register access for tests; throws std::out_of_range for a register the
  // slave does not have.
  uint16_t get(uint8_t slave, RegisterKind kind, uint16_t address) const;
  std::vector<uint16_t> get_range(uint8_t slave, RegisterKind kind, uint16_t address, uint16_t count) const;
  void set(uint8_t slave, RegisterKind kind, uint16_t address, uint16_t value);
  void set_range(uint8_t slave, RegisterKind kind, uint16_t address, std::span<const uint16_t> values);
  // Writes a text two characters per register, high byte first, NUL-padded.
  void set_text(uint8_t slave, uint16_t input_address, uint16_t registers, const std::string& text);

  // Faults of one slave, taken one per request in the order added; a fault
  // added with times == kAlways stays (after the counted ones) until cleared.
  void add_fault(uint8_t slave, Fault fault, int times = 1);
  void clear_faults(uint8_t slave);

  // Serves one request: records it, applies the next fault, and for a heard
  // request reads or writes the registers (unknown function: exception 1;
  // count outside 1..125 for reads or 1..123 for writes, or a byte count that
  // does not match: 3; any register the slave lacks: 2). Requests to a slave
  // that does not exist go unanswered and unrecorded.
  Outcome serve(const HeardRequest& request);

  // Every request served, in order.
  std::vector<HeardRequest> requests() const;
  // When each of them arrived (monotonic clock), in the same order.
  std::vector<std::chrono::steady_clock::time_point> request_times() const;
  size_t request_count() const;
  void clear_requests();

  // The hand's system side: restarts, resets and action sequences.
  HandSystem system(uint8_t slave) const;
  // A holding write the hand takes from another front end (CAN 2.0
  // parameters): applied with its system effects, not recorded as a request.
  void command(uint8_t slave, uint16_t address, const std::vector<uint16_t>& values);

 private:
  struct Slave {
    HardwareType hw = HardwareType::Tesso2Basic;
    std::map<uint16_t, uint16_t> holding;
    std::map<uint16_t, uint16_t> input;
    std::deque<std::pair<Fault, int>> faults;
    HandSystem system;
  };
  using Table = std::map<uint16_t, uint16_t>;
  static Table& table(Slave& s, RegisterKind k) { return k == RegisterKind::Holding ? s.holding : s.input; }
  const Slave& slave_locked(uint8_t id) const;
  Slave& slave_locked(uint8_t id);
  std::optional<Fault> take_fault_locked(Slave& s);
  Outcome apply_locked(Slave& s, const HeardRequest& r);

  mutable std::mutex mu_;
  std::map<uint8_t, Slave> slaves_;
  std::vector<HeardRequest> requests_;
  std::vector<std::chrono::steady_clock::time_point> request_times_;
};

}  // namespace nimbal::sim
