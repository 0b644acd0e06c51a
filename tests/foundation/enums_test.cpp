/*
 * Checks the conversions between raw bytes or device values and the SDK enumerations. Some
 * conversions fall back to a default value and others return an empty optional when the byte is
 * unknown. The file also covers baud rate codes and speeds, register values whose meaning depends
 * on the hardware type, and names given by fmt. A last sweep over all 256 byte values checks that
 * each enumeration names exactly its listed numbers and shows "?" for every other byte.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "foundation/enums.h"

using namespace nimbal;

TEST(Enums, ProtocolFromByte) {
  struct Case { uint8_t in; ProtocolType out; };
  // Bytes without a protocol fall back to Auto instead of failing, as the cases 6 and 255 show.
  for (auto c : {Case{0, ProtocolType::Auto}, Case{1, ProtocolType::Modbus}, Case{3, ProtocolType::CanFd},
                 Case{5, ProtocolType::Protobuf}, Case{6, ProtocolType::Auto}, Case{255, ProtocolType::Auto}}) {
    EXPECT_EQ(protocol_type_from_u8(c.in), c.out) << int(c.in);
  }
}

TEST(Enums, CanParamAddressFromByte) {
  struct Case { uint8_t in; CanParamAddress out; };
  // Bytes in the gaps (15, and 23 through 31) and bytes past the last address (35, 255) all give
  // Unknown, the same value that byte 0 names.
  for (auto c : {Case{15, CanParamAddress::Unknown}, Case{23, CanParamAddress::Unknown},
                 Case{31, CanParamAddress::Unknown}, Case{0, CanParamAddress::Unknown},
                 Case{35, CanParamAddress::Unknown}, Case{255, CanParamAddress::Unknown},
                 Case{34, CanParamAddress::TouchReset}, Case{16, CanParamAddress::ProtectedCurrentThumbBase},
                 Case{14, CanParamAddress::EnterOta}, Case{22, CanParamAddress::DefaultGesture},
                 Case{32, CanParamAddress::TouchCalibration}}) {
    EXPECT_EQ(can_param_address_from_u8(c.in), c.out) << int(c.in);
  }
}

TEST(Enums, DeviceValueConversions) {
  // Device values are 16-bit. 0x0103 still gives ArrayPressure, while 5, one past the last vendor
  // number, gives Unknown.
  EXPECT_EQ(touch_vendor_from_device(0x0103), TouchVendor::ArrayPressure);
  EXPECT_EQ(touch_vendor_from_device(5), TouchVendor::Unknown);
  EXPECT_EQ(touch_vendor_from_device(4), TouchVendor::Force3D);
  // Only the exact value 1 gives Physical. Both 0x0101 and 2 fall back to Normalized.
  EXPECT_EQ(finger_unit_mode_from_device(0x0101), FingerUnitMode::Normalized);
  EXPECT_EQ(finger_unit_mode_from_device(1), FingerUnitMode::Physical);
  EXPECT_EQ(finger_unit_mode_from_device(2), FingerUnitMode::Normalized);
}

TEST(Enums, HostHardwareType) {
  struct Case { uint8_t in; std::optional<HardwareType> out; };
  // C-side codes 5 through 9 all map to the same second-generation basic type. Codes from 15
  // upward have no type and give nullopt.
  for (auto c : {Case{0, HardwareType::Tesso1Protobuf}, Case{4, HardwareType::Tesso1AdvancedTouch},
                 Case{5, HardwareType::Tesso2Basic}, Case{7, HardwareType::Tesso2Basic},
                 Case{9, HardwareType::Tesso2Basic}, Case{12, HardwareType::Tesso2TouchPressure},
                 Case{14, HardwareType::Tesso2TouchArrayPressure}, Case{15, std::nullopt},
                 Case{255, std::nullopt}}) {
    EXPECT_EQ(hardware_type_from_c(c.in), c.out) << int(c.in);
  }
  // The vision-touch type has no entry of its own in the C enumeration and converts to code 10,
  // which that enumeration names as the second-generation basic type.
  EXPECT_EQ(to_u8(hardware_type_to_c(HardwareType::Tesso2VisionTouch)), 10);
  EXPECT_EQ(to_u8(hardware_type_to_c(HardwareType::Tesso1Touch)), 2);
  EXPECT_EQ(to_u8(hardware_type_to_c(HardwareType::Tesso2TouchForce3D)), 13);
}

TEST(Enums, Baudrates) {
  // An unsupported speed such as 9600 falls back to the 115200 code.
  EXPECT_EQ(baudrate_from_bps(9600), Baudrate::Baud115200);
  EXPECT_EQ(baudrate_from_bps(115200), Baudrate::Baud115200);
  EXPECT_EQ(baudrate_from_bps(3000000), Baudrate::Baud3Mbps);
  // Codes do not follow speed order: 3 Mbps is code 9, while 4 Mbps is code 8.
  EXPECT_EQ(to_u8(baudrate_from_bps(3000000)), 9);
  EXPECT_EQ(baudrate_to_bps(Baudrate::Baud4Mbps), 4000000u);
  EXPECT_EQ(baudrate_to_bps(static_cast<Baudrate>(6)), 5000000u);
  // Converting each of the ten codes to bits per second and back must return the same code, which
  // proves that no two codes share a speed.
  for (uint8_t code = 0; code <= 9; ++code) {
    auto b = static_cast<Baudrate>(code);
    EXPECT_EQ(baudrate_from_bps(baudrate_to_bps(b)), b) << int(code);
  }
  // The register value alone is not enough: 12 reads as 115200 on the basic first-generation hand
  // but as 460800 on the advanced one.
  EXPECT_EQ(baudrate_from_register(12, HardwareType::Tesso1Basic), Baudrate::Baud115200);
  EXPECT_EQ(baudrate_from_register(12, HardwareType::Tesso1Advanced), Baudrate::Baud460800);
  EXPECT_EQ(baudrate_from_register(9, HardwareType::Tesso2Basic), Baudrate::Baud460800);
  EXPECT_EQ(baudrate_from_register(8, HardwareType::Tesso1Basic), Baudrate::Baud4Mbps);
}

TEST(Enums, NamesAreTheTextForm) {
  // TouchVendor and TouchSensorType order Force3D and ArrayPressure differently, so the same
  // number 3 formats as two different names.
  EXPECT_EQ(fmt::format("{}", static_cast<TouchVendor>(3)), "ArrayPressure");
  EXPECT_EQ(fmt::format("{}", static_cast<TouchSensorType>(3)), "Force3D");
  EXPECT_EQ(fmt::format("{}", HardwareType::Tesso2TouchForce3D), "Tesso2TouchForce3D");
  EXPECT_EQ(fmt::format("{}", ProtocolType::EtherCAT), "EtherCAT");
  EXPECT_EQ(fmt::format("{}", CanParamAddress::ProtectedCurrentThumbBase), "ProtectedCurrentThumbBase");
  EXPECT_EQ(fmt::format("{}", Baudrate::Baud1Mbps), "Baud1Mbps");
  EXPECT_EQ(fmt::format("{}", DfuState::Aborted), "Aborted");
  EXPECT_EQ(fmt::format("{}", LogLevel::Trace), "Trace");
  EXPECT_EQ(fmt::format("{}", CHardwareType::Tesso1AdvancedTouch), "Tesso1AdvancedTouch");
}

TEST(Enums, CheckedHostBytes) {
  // Finger numbers start at 1, so 0 is rejected along with 7.
  EXPECT_FALSE(finger_from_u8(0));
  EXPECT_FALSE(finger_from_u8(7));
  EXPECT_EQ(finger_from_u8(6), Finger::Pinky);
  EXPECT_FALSE(finger_unit_mode_from_u8(2));
  EXPECT_FALSE(log_level_from_u8(5));
  EXPECT_FALSE(sku_type_from_u8(0));
  EXPECT_FALSE(dfu_state_from_u8(6));
  // Unlike hardware_type_from_c, this checked conversion rejects bytes in the 5 to 9 gap, such as
  // 7, but accepts 15.
  EXPECT_FALSE(hardware_type_from_u8(7));
  EXPECT_EQ(hardware_type_from_u8(15), HardwareType::Tesso2VisionTouch);
}

namespace {

// Every number of an enumeration with its name; every other byte names no value.
template <typename E>
void expect_names(const char* what, const std::map<uint8_t, std::string>& table) {
  // An int counter is used because a uint8_t counter would wrap from 255 back to 0, and the loop
  // would never end.
  for (int b = 0; b <= 255; ++b) {
    auto it = table.find(static_cast<uint8_t>(b));
    // Bytes missing from the table must give "?", so the check also proves that no stray values
    // are named.
    const std::string expected = it == table.end() ? "?" : it->second;
    EXPECT_EQ(enum_name(static_cast<E>(b)), expected) << what << " " << b;
  }
}

}  // namespace

TEST(Enums, EveryNameOfEveryEnumeration) {
  expect_names<ProtocolType>("ProtocolType", {{0, "Auto"}, {1, "Modbus"}, {2, "Can"}, {3, "CanFd"},
                                              {4, "EtherCAT"}, {5, "Protobuf"}});
  const std::map<uint8_t, std::string> hw = {
      {0, "Tesso1Protobuf"}, {1, "Tesso1Basic"},          {2, "Tesso1Touch"},
      {3, "Tesso1Advanced"}, {4, "Tesso1AdvancedTouch"},  {10, "Tesso2Basic"},
      {11, "Tesso2Touch"},   {12, "Tesso2TouchPressure"}, {13, "Tesso2TouchForce3D"},
      {14, "Tesso2TouchArrayPressure"}};
  // The hardware-type table is the C table plus 15, so checking the C enumeration against the
  // table without 15 confirms that it lacks that value.
  std::map<uint8_t, std::string> hw_all = hw;
  hw_all[15] = "Tesso2VisionTouch";
  expect_names<HardwareType>("HardwareType", hw_all);
  expect_names<CHardwareType>("CHardwareType", hw);
  expect_names<HandGeneration>("HandGeneration", {{0, "Tesso1"}, {1, "Tesso2"}});
  expect_names<Finger>("Finger", {{1, "Thumb"}, {2, "ThumbAux"}, {3, "Index"}, {4, "Middle"}, {5, "Ring"},
                                  {6, "Pinky"}});
  expect_names<FingerUnitMode>("FingerUnitMode", {{0, "Normalized"}, {1, "Physical"}});
  expect_names<SkuType>("SkuType", {{1, "MediumRight"}, {2, "MediumLeft"}, {3, "SmallRight"}, {4, "SmallLeft"}});
  expect_names<TouchVendor>("TouchVendor", {{0, "Unknown"}, {1, "Capacitive"}, {2, "Pressure"},
                                            {3, "ArrayPressure"}, {4, "Force3D"}});
  expect_names<TouchSensorType>("TouchSensorType", {{0, "None"}, {1, "Capacitive"}, {2, "Pressure"},
                                                    {3, "Force3D"}, {4, "ArrayPressure"}});
  expect_names<DfuState>("DfuState", {{0, "Idle"}, {1, "Starting"}, {2, "Started"}, {3, "Transfer"},
                                      {4, "Completed"}, {5, "Aborted"}});
  expect_names<CanCommand>("CanCommand", {{1, "Position"}, {2, "Speed"}, {3, "Current"}, {4, "Pwm"},
                                          {5, "PositionRead"}, {6, "SpeedRead"}, {7, "CurrentRead"},
                                          {8, "StateRead"}, {9, "ParamConfig"}, {10, "ParamRead"},
                                          {11, "MultiRead"}, {12, "PositionWithDuration"},
                                          {13, "TouchSensorRead"}});
  // The gaps at 15 and 23 through 31 must show "?", which matches the Unknown fallback checked in
  // CanParamAddressFromByte.
  expect_names<CanParamAddress>(
      "CanParamAddress",
      {{0, "Unknown"}, {1, "SkuType"}, {2, "DeviceId"}, {3, "TurboSwitch"}, {4, "TurboParam"},
       {5, "AutoCalibration"}, {6, "ManualCalibration"}, {7, "StoreAndReboot"}, {8, "LedSwitch"},
       {9, "BuzzerSwitch"}, {10, "VibrationSwitch"}, {11, "ResetSettings"}, {12, "LockCurrentThumbAux"},
       {13, "UnitMode"}, {14, "EnterOta"}, {16, "ProtectedCurrentThumbBase"}, {17, "ProtectedCurrentThumbAux"},
       {18, "ProtectedCurrentIndex"}, {19, "ProtectedCurrentMiddle"}, {20, "ProtectedCurrentRing"},
       {21, "ProtectedCurrentPinky"}, {22, "DefaultGesture"}, {32, "TouchCalibration"}, {33, "TouchSwitch"},
       {34, "TouchReset"}});
  expect_names<MultiFrameReadType>("MultiFrameReadType", {{1, "FirmwareVersion"}, {2, "SerialNumber"}});
  // Codes follow the order 0 to 9 as listed, not the order of speed.
  expect_names<Baudrate>("Baudrate", {{0, "Baud115200"}, {1, "Baud57600"}, {2, "Baud19200"}, {3, "Baud460800"},
                                      {4, "Baud1Mbps"}, {5, "Baud2Mbps"}, {6, "Baud5Mbps"}, {7, "Baud6Mbps"},
                                      {8, "Baud4Mbps"}, {9, "Baud3Mbps"}});
  expect_names<LogLevel>("LogLevel", {{0, "Error"}, {1, "Warn"}, {2, "Info"}, {3, "Debug"}, {4, "Trace"}});
}
