// Shared one-byte enumerations: numbers, names and conversions from raw values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace nimbal {

// Auto is 0. The existing note says unknown bytes fall back to it.
enum class ProtocolType : uint8_t { Auto = 0, Modbus = 1, Can = 2, CanFd = 3, EtherCAT = 4, Protobuf = 5 };

// The numbers jump from 4 to 10. The existing note says C values 5..9 are taken as Tesso2Basic.
enum class HardwareType : uint8_t {
  Tesso1Protobuf = 0,
  Tesso1Basic = 1,
  Tesso1Touch = 2,
  Tesso1Advanced = 3,
  Tesso1AdvancedTouch = 4,
  Tesso2Basic = 10,
  Tesso2Touch = 11,
  Tesso2TouchPressure = 12,
  Tesso2TouchForce3D = 13,
  Tesso2TouchArrayPressure = 14,
  Tesso2VisionTouch = 15,
};

// The hardware type as the C interface carries it: no Tesso2VisionTouch.
enum class CHardwareType : uint8_t {
  Tesso1Protobuf = 0,
  Tesso1Basic = 1,
  Tesso1Touch = 2,
  Tesso1Advanced = 3,
  Tesso1AdvancedTouch = 4,
  Tesso2Basic = 10,
  Tesso2Touch = 11,
  Tesso2TouchPressure = 12,
  Tesso2TouchForce3D = 13,
  Tesso2TouchArrayPressure = 14,
};

enum class HandGeneration : uint8_t { Tesso1 = 0, Tesso2 = 1 };

// Numbering starts at 1, so the byte 0 names no finger.
enum class Finger : uint8_t { Thumb = 1, ThumbAux = 2, Index = 3, Middle = 4, Ring = 5, Pinky = 6 };

enum class FingerUnitMode : uint8_t { Normalized = 0, Physical = 1 };

// Numbering starts at 1, so the byte 0 names no SKU.
enum class SkuType : uint8_t { MediumRight = 1, MediumLeft = 2, SmallRight = 3, SmallLeft = 4 };

// ArrayPressure and Force3D here are 3 and 4, the reverse of TouchSensorType, so a plain cast
// between the two enumerations swaps them.
enum class TouchVendor : uint8_t { Unknown = 0, Capacitive = 1, Pressure = 2, ArrayPressure = 3, Force3D = 4 };

// Force3D is 3 and ArrayPressure is 4, reversed against TouchVendor.
enum class TouchSensorType : uint8_t { None = 0, Capacitive = 1, Pressure = 2, Force3D = 3, ArrayPressure = 4 };

enum class DfuState : uint8_t { Idle = 0, Starting = 1, Started = 2, Transfer = 3, Completed = 4, Aborted = 5 };

// Numbering starts at 1, so the byte 0 names no command.
enum class CanCommand : uint8_t {
  Position = 1,
  Speed = 2,
  Current = 3,
  Pwm = 4,
  PositionRead = 5,
  SpeedRead = 6,
  CurrentRead = 7,
  StateRead = 8,
  ParamConfig = 9,
  ParamRead = 10,
  MultiRead = 11,
  PositionWithDuration = 12,
  TouchSensorRead = 13,
};

// Addresses 15 and 23..31 are unassigned. Per the existing note, can_param_address_from_u8 turns
// unknown bytes into Unknown.
enum class CanParamAddress : uint8_t {
  Unknown = 0,
  SkuType = 1,
  DeviceId = 2,
  TurboSwitch = 3,
  TurboParam = 4,
  AutoCalibration = 5,
  ManualCalibration = 6,
  StoreAndReboot = 7,
  LedSwitch = 8,
  BuzzerSwitch = 9,
  VibrationSwitch = 10,
  ResetSettings = 11,
  LockCurrentThumbAux = 12,
  UnitMode = 13,
  EnterOta = 14,
  ProtectedCurrentThumbBase = 16,
  ProtectedCurrentThumbAux = 17,
  ProtectedCurrentIndex = 18,
  ProtectedCurrentMiddle = 19,
  ProtectedCurrentRing = 20,
  ProtectedCurrentPinky = 21,
  DefaultGesture = 22,
  TouchCalibration = 32,
  TouchSwitch = 33,
  TouchReset = 34,
};

enum class MultiFrameReadType : uint8_t { FirmwareVersion = 1, SerialNumber = 2 };

// The numbers do not follow speed: Baud6Mbps is 7 and Baud3Mbps is 9. Compare values only for
// equality and never order them.
enum class Baudrate : uint8_t {
  Baud115200 = 0,
  Baud57600 = 1,
  Baud19200 = 2,
  Baud460800 = 3,
  Baud1Mbps = 4,
  Baud2Mbps = 5,
  Baud5Mbps = 6,
  Baud6Mbps = 7,
  Baud4Mbps = 8,
  Baud3Mbps = 9,
};

// Larger numbers are more verbose, from Error 0 to Trace 4.
enum class LogLevel : uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// Names: the text form of each value. Values outside an enumeration are never
// stored, so these are only called on valid values; "?" marks a broken invariant.
std::string_view enum_name(ProtocolType v);
std::string_view enum_name(HardwareType v);
std::string_view enum_name(CHardwareType v);
std::string_view enum_name(HandGeneration v);
std::string_view enum_name(Finger v);
std::string_view enum_name(FingerUnitMode v);
std::string_view enum_name(SkuType v);
std::string_view enum_name(TouchVendor v);
std::string_view enum_name(TouchSensorType v);
std::string_view enum_name(DfuState v);
std::string_view enum_name(CanCommand v);
std::string_view enum_name(CanParamAddress v);
std::string_view enum_name(MultiFrameReadType v);
std::string_view enum_name(Baudrate v);
std::string_view enum_name(LogLevel v);

// Yields the underlying byte, e.g. to_u8(Finger::Index) is 3.
template <typename E>
constexpr uint8_t to_u8(E v) {
  return static_cast<uint8_t>(v);
}

// Conversions from raw numbers.
ProtocolType protocol_type_from_u8(uint8_t b);            // unknown -> Auto
TouchVendor touch_vendor_from_device(uint16_t value);     // low byte; unknown -> Unknown
FingerUnitMode finger_unit_mode_from_device(uint16_t v);  // exactly 1 -> Physical
CanParamAddress can_param_address_from_u8(uint8_t b);     // unknown -> Unknown
std::optional<HardwareType> hardware_type_from_c(uint8_t c);  // 5..9 -> Tesso2Basic; >14 refused
// This reflects CHardwareType having no member for Tesso2VisionTouch.
CHardwareType hardware_type_to_c(HardwareType h);         // VisionTouch -> Tesso2Basic
uint32_t baudrate_to_bps(Baudrate b);
Baudrate baudrate_from_bps(uint32_t bps);
Baudrate baudrate_from_register(uint16_t value, HardwareType slave_type);

// Checked conversions of host bytes that have no fallback of their own.
std::optional<HardwareType> hardware_type_from_u8(uint8_t b);
std::optional<Finger> finger_from_u8(uint8_t b);
std::optional<FingerUnitMode> finger_unit_mode_from_u8(uint8_t b);
std::optional<SkuType> sku_type_from_u8(uint8_t b);
std::optional<TouchSensorType> touch_sensor_type_from_u8(uint8_t b);
std::optional<DfuState> dfu_state_from_u8(uint8_t b);
std::optional<LogLevel> log_level_from_u8(uint8_t b);
std::optional<Baudrate> baudrate_from_u8(uint8_t b);

}  // namespace nimbal

// fmt prints every enumeration by its name.
template <typename E>
  requires requires(E e) { nimbal::enum_name(e); }
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(E v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(nimbal::enum_name(v), ctx);
  }
};
