#include <gtest/gtest.h>

#include "foundation/enums.h"

using namespace nimbal;

TEST(Enums, ProtocolFromByte) {
  struct Case { uint8_t in; ProtocolType out; };
  for (auto c : {Case{0, ProtocolType::Auto}, Case{1, ProtocolType::Modbus}, Case{3, ProtocolType::CanFd},
                 Case{5, ProtocolType::Protobuf}, Case{6, ProtocolType::Auto}, Case{255, ProtocolType::Auto}}) {
    EXPECT_EQ(protocol_type_from_u8(c.in), c.out) << int(c.in);
  }
}

TEST(Enums, CanParamAddressFromByte) {
  struct Case { uint8_t in; CanParamAddress out; };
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
  EXPECT_EQ(touch_vendor_from_device(0x0103), TouchVendor::ArrayPressure);
  EXPECT_EQ(touch_vendor_from_device(5), TouchVendor::Unknown);
  EXPECT_EQ(touch_vendor_from_device(4), TouchVendor::Force3D);
  EXPECT_EQ(finger_unit_mode_from_device(0x0101), FingerUnitMode::Normalized);
  EXPECT_EQ(finger_unit_mode_from_device(1), FingerUnitMode::Physical);
  EXPECT_EQ(finger_unit_mode_from_device(2), FingerUnitMode::Normalized);
}

TEST(Enums, HostHardwareType) {
  struct Case { uint8_t in; std::optional<HardwareType> out; };
  for (auto c : {Case{0, HardwareType::Tesso1Protobuf}, Case{4, HardwareType::Tesso1AdvancedTouch},
                 Case{5, HardwareType::Tesso2Basic}, Case{7, HardwareType::Tesso2Basic},
                 Case{9, HardwareType::Tesso2Basic}, Case{12, HardwareType::Tesso2TouchPressure},
                 Case{14, HardwareType::Tesso2TouchArrayPressure}, Case{15, std::nullopt},
                 Case{255, std::nullopt}}) {
    EXPECT_EQ(hardware_type_from_c(c.in), c.out) << int(c.in);
  }
  EXPECT_EQ(to_u8(hardware_type_to_c(HardwareType::Tesso2VisionTouch)), 10);
  EXPECT_EQ(to_u8(hardware_type_to_c(HardwareType::Tesso1Touch)), 2);
  EXPECT_EQ(to_u8(hardware_type_to_c(HardwareType::Tesso2TouchForce3D)), 13);
}

TEST(Enums, Baudrates) {
  EXPECT_EQ(baudrate_from_bps(9600), Baudrate::Baud115200);
  EXPECT_EQ(baudrate_from_bps(115200), Baudrate::Baud115200);
  EXPECT_EQ(baudrate_from_bps(3000000), Baudrate::Baud3Mbps);
  EXPECT_EQ(to_u8(baudrate_from_bps(3000000)), 9);
  EXPECT_EQ(baudrate_to_bps(Baudrate::Baud4Mbps), 4000000u);
  EXPECT_EQ(baudrate_to_bps(static_cast<Baudrate>(6)), 5000000u);
  for (uint8_t code = 0; code <= 9; ++code) {
    auto b = static_cast<Baudrate>(code);
    EXPECT_EQ(baudrate_from_bps(baudrate_to_bps(b)), b) << int(code);
  }
  EXPECT_EQ(baudrate_from_register(12, HardwareType::Tesso1Basic), Baudrate::Baud115200);
  EXPECT_EQ(baudrate_from_register(12, HardwareType::Tesso1Advanced), Baudrate::Baud460800);
  EXPECT_EQ(baudrate_from_register(9, HardwareType::Tesso2Basic), Baudrate::Baud460800);
  EXPECT_EQ(baudrate_from_register(8, HardwareType::Tesso1Basic), Baudrate::Baud4Mbps);
}

TEST(Enums, NamesAreTheTextForm) {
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
  EXPECT_FALSE(finger_from_u8(0));
  EXPECT_FALSE(finger_from_u8(7));
  EXPECT_EQ(finger_from_u8(6), Finger::Pinky);
  EXPECT_FALSE(finger_unit_mode_from_u8(2));
  EXPECT_FALSE(log_level_from_u8(5));
  EXPECT_FALSE(sku_type_from_u8(0));
  EXPECT_FALSE(dfu_state_from_u8(6));
  EXPECT_FALSE(hardware_type_from_u8(7));
  EXPECT_EQ(hardware_type_from_u8(15), HardwareType::Tesso2VisionTouch);
}
