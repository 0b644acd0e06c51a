/*
 * Names each enum value for logs and messages, and converts raw device, register and C-API numbers
 * into enums. Each converter either range-checks the number, falling back to a default or
 * returning nullopt, or maps a set of numbers onto one value. Most converters cast the checked
 * number directly, so they rely on the enum numbering matching the device values. Baud rates
 * convert both ways between enum values and bits per second.
 */
#include "foundation/enums.h"

namespace nimbal {

// Every enum_name function returns the enumerator's own spelling. The trailing "?" is reached only
// by a value outside the listed cases, such as an unchecked cast from a raw integer.
std::string_view enum_name(ProtocolType v) {
  switch (v) {
    case ProtocolType::Auto: return "Auto";
    case ProtocolType::Modbus: return "Modbus";
    case ProtocolType::Can: return "Can";
    case ProtocolType::CanFd: return "CanFd";
    case ProtocolType::EtherCAT: return "EtherCAT";
    case ProtocolType::Protobuf: return "Protobuf";
  }
  return "?";
}

std::string_view enum_name(HardwareType v) {
  switch (v) {
    case HardwareType::Tesso1Protobuf: return "Tesso1Protobuf";
    case HardwareType::Tesso1Basic: return "Tesso1Basic";
    case HardwareType::Tesso1Touch: return "Tesso1Touch";
    case HardwareType::Tesso1Advanced: return "Tesso1Advanced";
    case HardwareType::Tesso1AdvancedTouch: return "Tesso1AdvancedTouch";
    case HardwareType::Tesso2Basic: return "Tesso2Basic";
    case HardwareType::Tesso2Touch: return "Tesso2Touch";
    case HardwareType::Tesso2TouchPressure: return "Tesso2TouchPressure";
    case HardwareType::Tesso2TouchForce3D: return "Tesso2TouchForce3D";
    case HardwareType::Tesso2TouchArrayPressure: return "Tesso2TouchArrayPressure";
    case HardwareType::Tesso2VisionTouch: return "Tesso2VisionTouch";
  }
  return "?";
}

// This switch has no Tesso2VisionTouch case, matching hardware_type_to_c, which never produces
// one.
std::string_view enum_name(CHardwareType v) {
  switch (v) {
    case CHardwareType::Tesso1Protobuf: return "Tesso1Protobuf";
    case CHardwareType::Tesso1Basic: return "Tesso1Basic";
    case CHardwareType::Tesso1Touch: return "Tesso1Touch";
    case CHardwareType::Tesso1Advanced: return "Tesso1Advanced";
    case CHardwareType::Tesso1AdvancedTouch: return "Tesso1AdvancedTouch";
    case CHardwareType::Tesso2Basic: return "Tesso2Basic";
    case CHardwareType::Tesso2Touch: return "Tesso2Touch";
    case CHardwareType::Tesso2TouchPressure: return "Tesso2TouchPressure";
    case CHardwareType::Tesso2TouchForce3D: return "Tesso2TouchForce3D";
    case CHardwareType::Tesso2TouchArrayPressure: return "Tesso2TouchArrayPressure";
  }
  return "?";
}

std::string_view enum_name(HandGeneration v) {
  switch (v) {
    case HandGeneration::Tesso1: return "Tesso1";
    case HandGeneration::Tesso2: return "Tesso2";
  }
  return "?";
}

std::string_view enum_name(Finger v) {
  switch (v) {
    case Finger::Thumb: return "Thumb";
    case Finger::ThumbAux: return "ThumbAux";
    case Finger::Index: return "Index";
    case Finger::Middle: return "Middle";
    case Finger::Ring: return "Ring";
    case Finger::Pinky: return "Pinky";
  }
  return "?";
}

std::string_view enum_name(FingerUnitMode v) {
  switch (v) {
    case FingerUnitMode::Normalized: return "Normalized";
    case FingerUnitMode::Physical: return "Physical";
  }
  return "?";
}

std::string_view enum_name(SkuType v) {
  switch (v) {
    case SkuType::MediumRight: return "MediumRight";
    case SkuType::MediumLeft: return "MediumLeft";
    case SkuType::SmallRight: return "SmallRight";
    case SkuType::SmallLeft: return "SmallLeft";
  }
  return "?";
}

std::string_view enum_name(TouchVendor v) {
  switch (v) {
    case TouchVendor::Unknown: return "Unknown";
    case TouchVendor::Capacitive: return "Capacitive";
    case TouchVendor::Pressure: return "Pressure";
    case TouchVendor::ArrayPressure: return "ArrayPressure";
    case TouchVendor::Force3D: return "Force3D";
  }
  return "?";
}

std::string_view enum_name(TouchSensorType v) {
  switch (v) {
    case TouchSensorType::None: return "None";
    case TouchSensorType::Capacitive: return "Capacitive";
    case TouchSensorType::Pressure: return "Pressure";
    case TouchSensorType::Force3D: return "Force3D";
    case TouchSensorType::ArrayPressure: return "ArrayPressure";
  }
  return "?";
}

std::string_view enum_name(DfuState v) {
  switch (v) {
    case DfuState::Idle: return "Idle";
    case DfuState::Starting: return "Starting";
    case DfuState::Started: return "Started";
    case DfuState::Transfer: return "Transfer";
    case DfuState::Completed: return "Completed";
    case DfuState::Aborted: return "Aborted";
  }
  return "?";
}

std::string_view enum_name(CanCommand v) {
  switch (v) {
    case CanCommand::Position: return "Position";
    case CanCommand::Speed: return "Speed";
    case CanCommand::Current: return "Current";
    case CanCommand::Pwm: return "Pwm";
    case CanCommand::PositionRead: return "PositionRead";
    case CanCommand::SpeedRead: return "SpeedRead";
    case CanCommand::CurrentRead: return "CurrentRead";
    case CanCommand::StateRead: return "StateRead";
    case CanCommand::ParamConfig: return "ParamConfig";
    case CanCommand::ParamRead: return "ParamRead";
    case CanCommand::MultiRead: return "MultiRead";
    case CanCommand::PositionWithDuration: return "PositionWithDuration";
    case CanCommand::TouchSensorRead: return "TouchSensorRead";
  }
  return "?";
}

std::string_view enum_name(CanParamAddress v) {
  switch (v) {
    case CanParamAddress::Unknown: return "Unknown";
    case CanParamAddress::SkuType: return "SkuType";
    case CanParamAddress::DeviceId: return "DeviceId";
    case CanParamAddress::TurboSwitch: return "TurboSwitch";
    case CanParamAddress::TurboParam: return "TurboParam";
    case CanParamAddress::AutoCalibration: return "AutoCalibration";
    case CanParamAddress::ManualCalibration: return "ManualCalibration";
    case CanParamAddress::StoreAndReboot: return "StoreAndReboot";
    case CanParamAddress::LedSwitch: return "LedSwitch";
    case CanParamAddress::BuzzerSwitch: return "BuzzerSwitch";
    case CanParamAddress::VibrationSwitch: return "VibrationSwitch";
    case CanParamAddress::ResetSettings: return "ResetSettings";
    case CanParamAddress::LockCurrentThumbAux: return "LockCurrentThumbAux";
    case CanParamAddress::UnitMode: return "UnitMode";
    case CanParamAddress::EnterOta: return "EnterOta";
    case CanParamAddress::ProtectedCurrentThumbBase: return "ProtectedCurrentThumbBase";
    case CanParamAddress::ProtectedCurrentThumbAux: return "ProtectedCurrentThumbAux";
    case CanParamAddress::ProtectedCurrentIndex: return "ProtectedCurrentIndex";
    case CanParamAddress::ProtectedCurrentMiddle: return "ProtectedCurrentMiddle";
    case CanParamAddress::ProtectedCurrentRing: return "ProtectedCurrentRing";
    case CanParamAddress::ProtectedCurrentPinky: return "ProtectedCurrentPinky";
    case CanParamAddress::DefaultGesture: return "DefaultGesture";
    case CanParamAddress::TouchCalibration: return "TouchCalibration";
    case CanParamAddress::TouchSwitch: return "TouchSwitch";
    case CanParamAddress::TouchReset: return "TouchReset";
  }
  return "?";
}

std::string_view enum_name(MultiFrameReadType v) {
  switch (v) {
    case MultiFrameReadType::FirmwareVersion: return "FirmwareVersion";
    case MultiFrameReadType::SerialNumber: return "SerialNumber";
  }
  return "?";
}

std::string_view enum_name(Baudrate v) {
  switch (v) {
    case Baudrate::Baud115200: return "Baud115200";
    case Baudrate::Baud57600: return "Baud57600";
    case Baudrate::Baud19200: return "Baud19200";
    case Baudrate::Baud460800: return "Baud460800";
    case Baudrate::Baud1Mbps: return "Baud1Mbps";
    case Baudrate::Baud2Mbps: return "Baud2Mbps";
    case Baudrate::Baud5Mbps: return "Baud5Mbps";
    case Baudrate::Baud6Mbps: return "Baud6Mbps";
    case Baudrate::Baud4Mbps: return "Baud4Mbps";
    case Baudrate::Baud3Mbps: return "Baud3Mbps";
  }
  return "?";
}

std::string_view enum_name(LogLevel v) {
  switch (v) {
    case LogLevel::Error: return "Error";
    case LogLevel::Warn: return "Warn";
    case LogLevel::Info: return "Info";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Trace: return "Trace";
  }
  return "?";
}
// Values 0 to 5 are cast as they are; anything larger, for example 7, becomes Auto rather than
// failing.
ProtocolType protocol_type_from_u8(uint8_t b) {
  return b <= 5 ? static_cast<ProtocolType>(b) : ProtocolType::Auto;
}

// Only the low byte counts. 0x0102 gives 2, which is cast directly; 0x0105 gives 5, which becomes
// Unknown.
TouchVendor touch_vendor_from_device(uint16_t value) {
  uint8_t low = static_cast<uint8_t>(value & 0xFF);
  return low <= 4 ? static_cast<TouchVendor>(low) : TouchVendor::Unknown;
}

// Only 1 means Physical; 0, 2 and every other value read as Normalized. This differs from
// finger_unit_mode_from_u8, which rejects values above 1.
FingerUnitMode finger_unit_mode_from_device(uint16_t v) {
  return v == 1 ? FingerUnitMode::Physical : FingerUnitMode::Normalized;
}

// Three accepted ranges: 1 to 14, 16 to 22 and 32 to 34. Values 0, 15, 23 to 31 and 35 upward
// become Unknown; for example, 15 yields Unknown.
CanParamAddress can_param_address_from_u8(uint8_t b) {
  if ((b >= 1 && b <= 14) || (b >= 16 && b <= 22) || (b >= 32 && b <= 34)) {
    return static_cast<CanParamAddress>(b);
  }
  return CanParamAddress::Unknown;
}

// Values 0 to 4 and 10 to 15 are cast directly; 5 to 9 and anything above 15 give nullopt.
std::optional<HardwareType> hardware_type_from_u8(uint8_t b) {
  if (b <= 4 || (b >= 10 && b <= 15)) return static_cast<HardwareType>(b);
  return std::nullopt;
}

// C values 5 to 9 all collapse to Tesso2Basic, and values above 14 give nullopt. For example, 7
// becomes Tesso2Basic, while 12 is cast to HardwareType 12.
std::optional<HardwareType> hardware_type_from_c(uint8_t c) {
  if (c > 14) return std::nullopt;
  if (c >= 5 && c <= 9) return HardwareType::Tesso2Basic;
  return static_cast<HardwareType>(c);
}

// Tesso2VisionTouch has no C counterpart and is reported as Tesso2Basic. Every other value keeps
// its number across the cast.
CHardwareType hardware_type_to_c(HardwareType h) {
  if (h == HardwareType::Tesso2VisionTouch) return CHardwareType::Tesso2Basic;
  return static_cast<CHardwareType>(h);
}

// An out-of-range value falls back to 115200.
uint32_t baudrate_to_bps(Baudrate b) {
  switch (b) {
    case Baudrate::Baud115200: return 115200;
    case Baudrate::Baud57600: return 57600;
    case Baudrate::Baud19200: return 19200;
    case Baudrate::Baud460800: return 460800;
    case Baudrate::Baud1Mbps: return 1000000;
    case Baudrate::Baud2Mbps: return 2000000;
    case Baudrate::Baud5Mbps: return 5000000;
    case Baudrate::Baud6Mbps: return 6000000;
    case Baudrate::Baud4Mbps: return 4000000;
    case Baudrate::Baud3Mbps: return 3000000;
  }
  return 115200;
}

// Only exact rates match. 115200 itself, and any unlisted rate such as 9600, give Baud115200.
Baudrate baudrate_from_bps(uint32_t bps) {
  switch (bps) {
    case 19200: return Baudrate::Baud19200;
    case 57600: return Baudrate::Baud57600;
    case 460800: return Baudrate::Baud460800;
    case 1000000: return Baudrate::Baud1Mbps;
    case 2000000: return Baudrate::Baud2Mbps;
    case 3000000: return Baudrate::Baud3Mbps;
    case 4000000: return Baudrate::Baud4Mbps;
    case 5000000: return Baudrate::Baud5Mbps;
    case 6000000: return Baudrate::Baud6Mbps;
    default: return Baudrate::Baud115200;
  }
}

// Register values 0 to 8 are cast directly. Larger values fall back by slave type: a type number
// of 3 or more gives Baud460800, and a lower one gives Baud115200. For example, value 20 with type
// number 3 gives Baud460800.
Baudrate baudrate_from_register(uint16_t value, HardwareType slave_type) {
  if (value <= 8) return static_cast<Baudrate>(value);
  return to_u8(slave_type) >= 3 ? Baudrate::Baud460800 : Baudrate::Baud115200;
}

// Values 1 to 6 are accepted; 0 and anything above 6 give nullopt.
std::optional<Finger> finger_from_u8(uint8_t b) {
  if (b >= 1 && b <= 6) return static_cast<Finger>(b);
  return std::nullopt;
}

std::optional<FingerUnitMode> finger_unit_mode_from_u8(uint8_t b) {
  if (b <= 1) return static_cast<FingerUnitMode>(b);
  return std::nullopt;
}

// Values 1 to 4 are accepted; 0 gives nullopt, like any value above 4.
std::optional<SkuType> sku_type_from_u8(uint8_t b) {
  if (b >= 1 && b <= 4) return static_cast<SkuType>(b);
  return std::nullopt;
}

std::optional<TouchSensorType> touch_sensor_type_from_u8(uint8_t b) {
  if (b <= 4) return static_cast<TouchSensorType>(b);
  return std::nullopt;
}

// Values 0 to 5 are accepted; the check mirrors the six cases named in enum_name.
std::optional<DfuState> dfu_state_from_u8(uint8_t b) {
  if (b <= 5) return static_cast<DfuState>(b);
  return std::nullopt;
}

std::optional<LogLevel> log_level_from_u8(uint8_t b) {
  if (b <= 4) return static_cast<LogLevel>(b);
  return std::nullopt;
}

// Values 0 to 9 are accepted here, one more than baudrate_from_register casts directly.
std::optional<Baudrate> baudrate_from_u8(uint8_t b) {
  if (b <= 9) return static_cast<Baudrate>(b);
  return std::nullopt;
}

}  // namespace nimbal
