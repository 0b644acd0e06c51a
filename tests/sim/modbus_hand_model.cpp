/*
 * Holds each slave's holding and input tables, seeded by hardware type, plus its fault queue and
 * HandSystem, all behind one mutex; the helpers named _locked expect it to be held. serve looks
 * the slave up, records the request and its arrival time, and takes the next fault. Unless that
 * fault silences or replaces the reply, it applies the request to the tables, after which limit
 * commands and system effects follow the write. The test accessors touch the tables directly
 * without recording anything, and command applies a write with its system effects from outside
 * serve.
 */
#include "sim/modbus_hand_model.h"

#include <stdexcept>

#include "sim/tactile_sensors.h"

namespace nimbal::sim {
namespace {

using Table = std::map<uint16_t, uint16_t>;

// Register numbers are 16-bit, so a range running past 0xFFFF wraps to low addresses.
void fill(Table& t, uint16_t address, uint16_t count, uint16_t value) {
  for (uint16_t i = 0; i < count; ++i) t[static_cast<uint16_t>(address + i)] = value;
}

// Two characters go in each register, with zero where the text runs out: "V2.0.9" in 10 registers
// fills three with character pairs and leaves seven at zero; characters beyond 2 × registers are
// cut.
void put_text(Table& t, uint16_t address, uint16_t registers, const std::string& text) {
  for (uint16_t i = 0; i < registers; ++i) {
    size_t k = size_t{i} * 2;
    uint8_t hi = k < text.size() ? static_cast<uint8_t>(text[k]) : 0;
    uint8_t lo = k + 1 < text.size() ? static_cast<uint8_t>(text[k + 1]) : 0;
    t[static_cast<uint16_t>(address + i)] = static_cast<uint16_t>(hi << 8 | lo);
  }
}

// Hardware types whose numeric value is below 3 get the Tesso1 register layout in seed.
bool tesso1_layout(HardwareType hw) { return static_cast<uint8_t>(hw) < 3; }

// The per-finger limits are set through (index, value) pairs at 938, 940,
// 942 and 944 and read back one register per finger from 946, 952, 958, 964.
void apply_limit_command(Table& h, uint16_t address, const std::vector<uint16_t>& values) {
  // Nothing happens unless the write is exactly one (index, value) pair at 938, 940, 942 or 944
  // with index 0..5. The address picks a 6-register block from 946 and the index a finger within
  // it: {3, 700} at 942 is block 2, so register 946 + 12 + 3 = 961 gets 700.
  if (values.size() != 2 || address < 938 || address > 944 || address % 2 != 0 || values[0] > 5) return;
  h[static_cast<uint16_t>(946 + 6 * ((address - 938) / 2) + values[0])] = values[1];
}

bool tactile(HardwareType hw) {
  uint8_t t = static_cast<uint8_t>(hw);
  // t <= 14 keeps the shift within the mask; a set bit marks the type as tactile.
  return t <= 14 && ((0x7814u >> t) & 1u);
}

uint16_t touch_vendor_code(HardwareType hw) {
  switch (hw) {
    case HardwareType::Tesso1Touch:
    case HardwareType::Tesso1AdvancedTouch:
    case HardwareType::Tesso2Touch: return 1;               // Capacitive
    case HardwareType::Tesso2TouchPressure: return 2;       // Pressure
    case HardwareType::Tesso2TouchArrayPressure: return 3;  // ArrayPressure
    case HardwareType::Tesso2TouchForce3D: return 4;        // Force3D
    default: return 0;
  }
}

std::string serial_number(HardwareType hw, uint8_t id) {
  // The tail is 2401 followed by 100000 + id, so id 5 gives 2401100005; the type only picks the
  // prefix.
  std::string tail = "2401" + std::to_string(100000 + id);
  switch (hw) {
    case HardwareType::Tesso1Protobuf:
    case HardwareType::Tesso1Basic: return "QZMRL" + tail;
    case HardwareType::Tesso1Touch: return "QZMTL1" + tail;
    case HardwareType::Tesso1Advanced: return "QZMER" + tail;
    case HardwareType::Tesso1AdvancedTouch: return "QZMTR2" + tail;
    case HardwareType::Tesso2Basic:
    case HardwareType::Tesso2VisionTouch: return "QZXBR" + tail;
    default: return "QZXTR" + tail;
  }
}

// A slave has only the registers written here: serve answers exception 2 for any other, and get
// throws for it.
void seed(Table& h, Table& in, HardwareType hw, uint8_t id) {
  const bool t1 = tesso1_layout(hw);
  // Settings and commands common to both layouts.
  fill(h, 900, 1, 0);
  fill(h, 901, 1, 1);          // SKU MediumRight
  fill(h, 902, 2, 0);          // reset commands
  fill(h, 904, 1, 1);          // LED on
  fill(h, 905, 2, 0);          // buzzer, vibration off
  fill(h, 930, 6, 800);        // protected currents
  fill(h, 936, 1, 500);        // thumb aux lock current
  fill(h, 937, 1, 0);          // unit mode Normalized
  fill(h, 938, 8, 0);          // (index, value) limit commands
  fill(h, 946, 6, 0);          // min positions
  fill(h, 952, 6, 1000);       // max positions
  fill(h, 958, 6, 1000);       // max speeds
  fill(h, 964, 6, 1000);       // max currents
  if (tactile(hw)) fill(h, 970, 1, touch_vendor_code(hw));
  fill(h, 980, 6, 12);         // backlash
  fill(h, 986, 1, 0);
  fill(h, 1000, 1, id);        // slave id
  fill(h, 1001, 1, 0);         // RS-485 rate code
  fill(h, 1002, 1, t1 ? 2 : 0);  // force level (Tesso1) / CAN FD rate code
  fill(h, 1009, 1, 0);         // restart
  fill(h, 1046, 6, 0);         // PWM
  fill(h, 1052, 6, 0);         // one finger with time / with speed
  fill(h, 1062, 2, 0);         // one finger PWM
  fill(h, 1098, 2, 0);         // action-sequence command, row count
  fill(h, 1100, 27, 0);        // action-sequence row
  if (t1) {
    fill(h, 1010, 12, 0);      // positions, speeds
    fill(h, 1022, 1, 0x0102);  // LED mode 1, colour 2
    fill(h, 1023, 6, 0);       // currents
    fill(h, 1030, 1, 0);       // turbo
    fill(h, 1031, 2, 0);
    // The fill only makes 1031 and 1032 exist; these assignments give them their values.
    h[1031] = 100;
    h[1032] = 300;
    fill(h, 1033, 1, 1);       // auto calibration
    fill(h, 1034, 1, 0);
  } else {
    fill(h, 1010, 24, 0);      // positions with durations, with speeds
    fill(h, 1034, 12, 0);      // speeds, currents
    fill(h, 1058, 4, 0);       // one finger speed, current
    fill(h, 1064, 1, 0x0102);  // LED info
    fill(h, 1065, 1, 0);       // turbo
    h[1066] = 100;
    h[1067] = 300;
    fill(h, 1068, 1, 1);       // auto calibration
    fill(h, 1069, 4, 0);       // calibrate, percent positions
  }
  // Touch commands.
  switch (hw) {
    case HardwareType::Tesso1Touch:
    case HardwareType::Tesso1AdvancedTouch: fill(h, 4100, 15, 0); break;
    case HardwareType::Tesso2Touch: fill(h, 4000, 15, 0); break;
    case HardwareType::Tesso2TouchPressure:
      fill(h, 4005, 6, 0);
      fill(h, 6200, 6, 0);
      fill(h, 6310, 6, 0);
      break;
    case HardwareType::Tesso2TouchForce3D:
      fill(h, 7001, 4, 0);
      fill(h, 7006, 4, 0);
      break;
    case HardwareType::Tesso2TouchArrayPressure:
      fill(h, 8000, 1, 0);
      fill(h, 8010, 6, 0);
      break;
    default: break;
  }
  if (tactile(hw)) fill(h, 8016, 1, 0);

  // Input registers: motor status, supply, button, texts.
  for (uint16_t f = 0; f < 6; ++f) {
    in[static_cast<uint16_t>(2000 + f)] = static_cast<uint16_t>(100 * f);     // positions
    in[static_cast<uint16_t>(2006 + f)] = static_cast<uint16_t>(f % 2 ? 20 : 0);  // speeds
    in[static_cast<uint16_t>(2012 + f)] = static_cast<uint16_t>(f == 2 ? 0xFFF6 : 15 * f);  // currents (-10)
    in[static_cast<uint16_t>(2018 + f)] = 0;                                   // states
  }
  // Only the Tesso1 layout has a supply-voltage register.
  if (t1) in[2024] = 12100;  // supply voltage
  in[2025] = 0;              // button event
  put_text(in, 3000, 10, t1 ? "V1.8.3" : "V2.0.9");
  put_text(in, 3010, 10, serial_number(hw, id));
  // Sensor data.
  seed_tactile_registers(in, hw);
}

}  // namespace

// Replaces any slave already under this id, keeping none of its faults or system state.
void ModbusHandModel::add_slave(uint8_t id, HardwareType hw) {
  std::lock_guard lock(mu_);
  Slave s;
  s.hw = hw;
  seed(s.holding, s.input, hw, id);
  slaves_[id] = std::move(s);
}

HardwareType ModbusHandModel::hardware_type(uint8_t id) const {
  std::lock_guard lock(mu_);
  return slave_locked(id).hw;
}

bool ModbusHandModel::has_slave(uint8_t id) const {
  std::lock_guard lock(mu_);
  return slaves_.count(id) != 0;
}

// Callers hold mu_; a missing id throws out_of_range, which leaves the public method that called
// it.
const ModbusHandModel::Slave& ModbusHandModel::slave_locked(uint8_t id) const {
  auto it = slaves_.find(id);
  if (it == slaves_.end()) throw std::out_of_range("no simulated slave " + std::to_string(id));
  return it->second;
}

ModbusHandModel::Slave& ModbusHandModel::slave_locked(uint8_t id) {
  // Reuses the const lookup; casting the result back is valid because this overload runs on a
  // non-const model.
  return const_cast<Slave&>(static_cast<const ModbusHandModel*>(this)->slave_locked(id));
}

uint16_t ModbusHandModel::get(uint8_t slave, RegisterKind kind, uint16_t address) const {
  return get_range(slave, kind, address, 1).at(0);
}

std::vector<uint16_t> ModbusHandModel::get_range(uint8_t slave, RegisterKind kind, uint16_t address,
                                                 uint16_t count) const {
  std::lock_guard lock(mu_);
  const Slave& s = slave_locked(slave);
  const Table& t = kind == RegisterKind::Holding ? s.holding : s.input;
  std::vector<uint16_t> out;
  // A 32-bit counter keeps address + count from wrapping, so the loop runs count times even near
  // 0xFFFF.
  for (uint32_t a = address; a < uint32_t{address} + count; ++a) {
    auto it = t.find(static_cast<uint16_t>(a));
    if (it == t.end()) throw std::out_of_range("simulated slave has no register " + std::to_string(a));
    out.push_back(it->second);
  }
  return out;
}

void ModbusHandModel::set(uint8_t slave, RegisterKind kind, uint16_t address, uint16_t value) {
  set_range(slave, kind, address, std::span<const uint16_t>(&value, 1));
}

void ModbusHandModel::set_range(uint8_t slave, RegisterKind kind, uint16_t address,
                                std::span<const uint16_t> values) {
  std::lock_guard lock(mu_);
  Table& t = table(slave_locked(slave), kind);
  // Unlike serve, this creates registers the slave lacks, records nothing and causes no system or
  // limit effects.
  for (size_t i = 0; i < values.size(); ++i) t[static_cast<uint16_t>(address + i)] = values[i];
}

void ModbusHandModel::set_text(uint8_t slave, uint16_t input_address, uint16_t registers, const std::string& text) {
  std::lock_guard lock(mu_);
  put_text(slave_locked(slave).input, input_address, registers, text);
}

void ModbusHandModel::add_fault(uint8_t slave, Fault fault, int times) {
  std::lock_guard lock(mu_);
  auto& faults = slave_locked(slave).faults;
  // Counted faults come before a standing one.
  if (times != kAlways) {
    auto it = faults.begin();
    while (it != faults.end() && it->second != kAlways) ++it;
    faults.insert(it, {fault, times});
  } else {
    faults.emplace_back(fault, kAlways);
  }
}

void ModbusHandModel::clear_faults(uint8_t slave) {
  std::lock_guard lock(mu_);
  slave_locked(slave).faults.clear();
}

// A standing fault is returned without being used up, so nothing queued behind it is reached.
// Counts of zero or below, other than kAlways, are dropped unused; any other count is decremented
// and its entry removed at zero.
std::optional<Fault> ModbusHandModel::take_fault_locked(Slave& s) {
  while (!s.faults.empty()) {
    auto& [fault, times] = s.faults.front();
    if (times == kAlways) return fault;
    if (times <= 0) {
      s.faults.pop_front();
      continue;
    }
    Fault f = fault;
    if (--times == 0) s.faults.pop_front();
    return f;
  }
  return std::nullopt;
}

Outcome ModbusHandModel::apply_locked(Slave& s, const HeardRequest& r) {
  Outcome out;
  auto exception = [&](uint8_t code) {
    out.exception = code;
    return out;
  };
  // Adding in 32 bits makes a range that passes 0xFFFF count as absent instead of wrapping.
  auto all_present = [](const Table& t, uint16_t address, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      uint32_t a = uint32_t{address} + static_cast<uint32_t>(i);
      if (a > 0xFFFF || !t.count(static_cast<uint16_t>(a))) return false;
    }
    return true;
  };
  switch (r.fc) {
    case 0x03:
    case 0x04: {
      const Table& t = r.fc == 0x03 ? s.holding : s.input;
      // Count is checked before presence, so a bad count at a missing address gives 3, not 2.
      if (r.count < 1 || r.count > 125) return exception(3);
      if (!all_present(t, r.address, r.count)) return exception(2);
      for (uint16_t i = 0; i < r.count; ++i) out.values.push_back(t.at(static_cast<uint16_t>(r.address + i)));
      return out;
    }
    case 0x06:
      if (!all_present(s.holding, r.address, 1)) return exception(2);
      // A single write needs one value, and at throws on an empty list. Limit commands take two
      // values, so only function 0x10 can apply them.
      s.holding[r.address] = r.values.at(0);
      s.system.on_write(r.address, r.values, s.holding);
      return out;
    case 0x10:
      if (r.count < 1 || r.count > 123 || r.values.size() != r.count) return exception(3);
      if (!all_present(s.holding, r.address, r.count)) return exception(2);
      for (uint16_t i = 0; i < r.count; ++i) s.holding[static_cast<uint16_t>(r.address + i)] = r.values[i];
      // Runs after the raw values are stored, so both the command registers and the limit they
      // target change. on_write looks only at the first address, so a multi-write starting at 1100
      // appends all its values as one row.
      apply_limit_command(s.holding, r.address, r.values);
      s.system.on_write(r.address, r.values, s.holding);
      return out;
    default:
      return exception(1);
  }
}

Outcome ModbusHandModel::serve(const HeardRequest& request) {
  std::lock_guard lock(mu_);
  auto it = slaves_.find(request.slave);
  if (it == slaves_.end()) return Outcome{true, {}, false, {}, {}};
  requests_.push_back(request);
  request_times_.push_back(std::chrono::steady_clock::now());
  Slave& s = it->second;
  auto fault = take_fault_locked(s);
  // Silence and exception faults return before apply_locked, leaving registers and system state
  // untouched; the other kinds let the request take effect and only alter the reply.
  if (fault && fault->kind == Fault::Kind::Silence) return Outcome{true, {}, false, {}, {}};
  if (fault && fault->kind == Fault::Kind::Exception) {
    Outcome out;
    out.exception = fault->code;
    return out;
  }
  Outcome out = apply_locked(s, request);
  // A stray-byte fault also delays the reply by its own delay.
  if (fault && (fault->kind == Fault::Kind::Delay || fault->kind == Fault::Kind::StrayByte)) out.delay = fault->delay;
  if (fault && fault->kind == Fault::Kind::StrayByte) out.stray_byte = true;
  if (fault && fault->kind == Fault::Kind::CorruptCrc) out.corrupt_crc = true;
  return out;
}

std::vector<HeardRequest> ModbusHandModel::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::chrono::steady_clock::time_point> ModbusHandModel::request_times() const {
  std::lock_guard lock(mu_);
  return request_times_;
}

size_t ModbusHandModel::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void ModbusHandModel::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
  request_times_.clear();
}

// ---- System side -------------------------------------------------------------

HandSystem ModbusHandModel::system(uint8_t slave) const {
  // Returns a copy, so later requests do not change what the caller holds.
  std::lock_guard lock(mu_);
  return slave_locked(slave).system;
}

void ModbusHandModel::command(uint8_t slave, uint16_t address, const std::vector<uint16_t>& values) {
  std::lock_guard lock(mu_);
  Slave& s = slave_locked(slave);
  // Every register is checked before any is written, so a range with a missing register throws
  // with the table unchanged. Unlike serve, no limit command is applied, and no fault or record is
  // touched.
  for (size_t i = 0; i < values.size(); ++i) {
    const auto a = static_cast<uint16_t>(address + i);
    if (!s.holding.count(a)) throw std::out_of_range("simulated slave has no register " + std::to_string(a));
  }
  for (size_t i = 0; i < values.size(); ++i) s.holding[static_cast<uint16_t>(address + i)] = values[i];
  s.system.on_write(address, values, s.holding);
}

}  // namespace nimbal::sim
