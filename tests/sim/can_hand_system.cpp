// The CAN 2.0 system parameters of the simulated hand, carried into the
// register state its Modbus side serves.
#include "sim/can_hand.h"

namespace nimbal::sim {

namespace {

// kParamStoreAndReboot must keep the value used in can_hand.cpp, because reply_to there suppresses
// the acknowledgement for this same address.
constexpr uint8_t kParamDeviceId = 2, kParamTurboSwitch = 3, kParamTurboParam = 4, kParamAutoCalibration = 5,
                  kParamManualCalibration = 6, kParamStoreAndReboot = 7, kParamResetSettings = 11,
                  kParamDefaultGesture = 22;
constexpr uint16_t kRegSlaveId = 1000, kRegRestart = 1009, kRegResetSettings = 903, kRegActionCommand = 1098;
// The run code sits in the high byte and the gesture number is ORed into the low byte, for example
// gesture 3 gives 0x0603.
constexpr uint16_t kRunCommand = 6 << 8;

struct Layout {
  uint16_t turbo, turbo_config, auto_calibration, calibrate;
};

// Hardware types 0..2 keep their turbo and calibration registers at 1030..1034; every other type
// uses 1065..1069.
Layout layout_of(HardwareType hw) {
  if (static_cast<uint8_t>(hw) < 3) return {1030, 1031, 1033, 1034};
  return {1065, 1066, 1068, 1069};
}

// Little-endian word at data[at]; bytes past the end count as zero.
uint16_t word(const std::vector<uint8_t>& data, size_t at) {
  auto byte = [&](size_t i) -> uint16_t { return i < data.size() ? data[i] : 0; };
  return static_cast<uint16_t>(byte(at) | (byte(at + 1) << 8));
}

}  // namespace

// Returns true when the address is a system parameter, so apply_param then skips the plain
// register tables.
bool CanHand::apply_system_param(uint8_t slave, const std::vector<uint8_t>& data) {
  const Layout l = layout_of(model_.hardware_type(slave));
  // A payload holding only the address byte acts as value 0.
  const uint16_t b1 = data.size() > 1 ? data[1] : 0;
  switch (data[0]) {
    case kParamDeviceId: model_.command(slave, kRegSlaveId, {b1}); return true;
    case kParamTurboSwitch: model_.command(slave, l.turbo, {b1}); return true;
    // Value 2 first, then value 1, each low byte first.
    case kParamTurboParam: model_.command(slave, l.turbo_config, {word(data, 3), word(data, 1)}); return true;
    case kParamAutoCalibration: model_.command(slave, l.auto_calibration, {b1}); return true;
    case kParamManualCalibration: model_.command(slave, l.calibrate, {b1}); return true;
    case kParamStoreAndReboot:
      // Only value 1 triggers a restart or reset. Other values are still reported as handled and
      // change nothing.
      if (b1 == 1) model_.command(slave, kRegRestart, {1});
      return true;
    case kParamResetSettings:
      if (b1 == 1) model_.command(slave, kRegResetSettings, {kHandResetConfirmation});
      return true;
    case kParamDefaultGesture:
      model_.command(slave, kRegActionCommand, {static_cast<uint16_t>(kRunCommand | b1)});
      return true;
    default: return false;
  }
}

// Only the device id, turbo switch, auto calibration and turbo parameters can be read back here.
// For any other address param_value falls through to the byte and word tables.
std::optional<std::vector<uint8_t>> CanHand::system_param_value(uint8_t slave, uint8_t address) const {
  const Layout l = layout_of(model_.hardware_type(slave));
  auto low = [&](uint16_t reg) { return static_cast<uint8_t>(model_.get(slave, RegisterKind::Holding, reg) & 0xFF); };
  switch (address) {
    case kParamDeviceId: return std::vector<uint8_t>{low(kRegSlaveId)};
    case kParamTurboSwitch: return std::vector<uint8_t>{low(l.turbo)};
    case kParamAutoCalibration: return std::vector<uint8_t>{low(l.auto_calibration)};
    case kParamTurboParam: {
      const auto v = model_.get_range(slave, RegisterKind::Holding, l.turbo_config, 2);
      // The bytes mirror the write layout: register turbo_config + 1 comes first, then
      // turbo_config, so a read returns what a write stored.
      return std::vector<uint8_t>{static_cast<uint8_t>(v[1] & 0xFF), static_cast<uint8_t>(v[1] >> 8),
                                  static_cast<uint8_t>(v[0] & 0xFF), static_cast<uint8_t>(v[0] >> 8)};
    }
    default: return std::nullopt;
  }
}

}  // namespace nimbal::sim
