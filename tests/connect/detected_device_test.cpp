// Detected-device records: the C form made for hosts, the record read back
// from a host, the list and its release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "connect/detected_device.h"
#include "qz_nimbal_sdk.h"

namespace n = nimbal;
using n::DetectedDevice;
using n::HardwareType;

namespace {

// Frees the list when the scope ends, including after a failed ASSERT returns early from the test.
struct ListGuard {
  CDetectedDeviceList* list;
  ~ListGuard() { free_detected_device_list(list); }
};

// Maps nullptr to nullopt, so a null C string and an empty one stay distinct in comparisons.
std::optional<std::string> text_of(const char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

// A CAN FD record with every optional field set; each test copies it and changes only the field
// under test.
DetectedDevice base() {
  DetectedDevice d;
  d.protocol = n::ProtocolType::CanFd;
  d.port_name = "/dev/ttyACM0";
  d.slave_id = 126;
  d.baudrate = 1'000'000;
  d.data_baudrate = 5'000'000;
  d.hardware_type = HardwareType::Tesso2Touch;
  d.sku_type = n::SkuType::SmallLeft;
  d.serial_number = "SN-1";
  d.firmware_version = "v2.0.9";
  return d;
}

// Value initialization leaves serial_number, firmware_version and data_baudrate zero or null. The
// const_cast lets a string literal be stored in the char* field.
CDetectedDevice c_base() {
  CDetectedDevice c{};
  c.protocol = PROTOCOL_MODBUS;
  c.port_name = const_cast<char*>("/dev/ttyUSB0");
  c.slave_id = 1;
  c.baudrate = 115200;
  c.hardware_type = HW_TESSO2_BASIC;
  c.sku_type = SKU_MEDIUM_LEFT;
  return c;
}

}  // namespace

// C codes: Tesso1 types become 1 to 4 and Tesso2 types 10 to 14. An absent type and Tesso1Protobuf
// both become 0, and Tesso2VisionTouch becomes 10.
TEST(DetectedToC, HardwareTypeTable) {
  struct Case { std::optional<HardwareType> hw; uint8_t c; };
  const Case cases[] = {
      {std::nullopt, 0},
      {HardwareType::Tesso1Protobuf, 0},
      {HardwareType::Tesso1Basic, 1},
      {HardwareType::Tesso1Touch, 2},
      {HardwareType::Tesso1Advanced, 3},
      {HardwareType::Tesso1AdvancedTouch, 4},
      {HardwareType::Tesso2Basic, 10},
      {HardwareType::Tesso2Touch, 11},
      {HardwareType::Tesso2TouchPressure, 12},
      {HardwareType::Tesso2TouchForce3D, 13},
      {HardwareType::Tesso2TouchArrayPressure, 14},
      {HardwareType::Tesso2VisionTouch, 10},
  };
  for (const Case& c : cases) {
    DetectedDevice d = base();
    d.hardware_type = c.hw;
    // Each case builds a one-record list, and the guard frees it before the next iteration.
    ListGuard g{n::new_detected_device_list({d})};
    ASSERT_EQ(g.list->count, 1u);
    // On failure the message shows the enum value, or -1 for an absent type.
    EXPECT_EQ(g.list->devices[0].hardware_type, c.c) << (c.hw ? static_cast<int>(*c.hw) : -1);
  }
}

// Each case converts one record and checks its texts and SKU code; the numeric fields from base
// must pass through unchanged in every case.
TEST(DetectedToC, FieldsAndTexts) {
  struct Case {
    const char* what;
    DetectedDevice in;
    std::optional<std::string> port, sn, fw;
    uint8_t sku;
  };
  DetectedDevice all = base();
  DetectedDevice unread = base();  // device information read failed
  // With all four device fields reset, the texts become null and the SKU becomes code 1.
  unread.hardware_type.reset();
  unread.sku_type.reset();
  unread.serial_number.reset();
  unread.firmware_version.reset();
  DetectedDevice nul_sn = base();
  // A NUL inside the serial number or the firmware version makes that text null in the C record.
  nul_sn.serial_number = std::string("SN\0X", 4);
  nul_sn.firmware_version = std::string("\0", 1);
  DetectedDevice nul_port = base();
  // A NUL inside the port name produces an empty string, never null.
  nul_port.port_name = std::string("/dev/tty\0ACM0", 13);
  DetectedDevice empty_texts = base();
  empty_texts.port_name = "";
  empty_texts.serial_number = "";
  const Case cases[] = {
      {"all fields", all, "/dev/ttyACM0", "SN-1", "v2.0.9", 4},
      {"unread", unread, "/dev/ttyACM0", std::nullopt, std::nullopt, 1},
      {"NUL in texts", nul_sn, "/dev/ttyACM0", std::nullopt, std::nullopt, 4},
      {"NUL in port", nul_port, "", "SN-1", "v2.0.9", 4},
      {"empty texts", empty_texts, "", "", "v2.0.9", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListGuard g{n::new_detected_device_list({c.in})};
    const CDetectedDevice& r = g.list->devices[0];
    // Every case must produce a non-null port name, including the ones with a NUL and the empty
    // ones.
    ASSERT_NE(r.port_name, nullptr);
    EXPECT_EQ(text_of(r.port_name), c.port);
    EXPECT_EQ(text_of(r.serial_number), c.sn);
    EXPECT_EQ(text_of(r.firmware_version), c.fw);
    EXPECT_EQ(r.sku_type, c.sku);
    EXPECT_EQ(r.protocol, PROTOCOL_CAN_FD);
    EXPECT_EQ(r.slave_id, 126);
    EXPECT_EQ(r.baudrate, 1'000'000u);
    EXPECT_EQ(r.data_baudrate, 5'000'000u);
  }
}

// A Protobuf record with no SKU, data bitrate or texts is followed by a record with a non-path
// port name, which checks both the defaults and the list order.
TEST(DetectedToC, ProtobufHandAndListOrder) {
  DetectedDevice pb;
  pb.protocol = n::ProtocolType::Protobuf;
  pb.port_name = "/dev/ttyUSB1";
  pb.slave_id = 10;
  pb.baudrate = 115200;
  pb.hardware_type = HardwareType::Tesso1Protobuf;
  DetectedDevice halvex = base();
  halvex.port_name = "halvex:1";
  ListGuard g{n::new_detected_device_list({pb, halvex})};
  ASSERT_EQ(g.list->count, 2u);
  const CDetectedDevice& r = g.list->devices[0];
  EXPECT_EQ(r.protocol, PROTOCOL_PROTOBUF);
  EXPECT_EQ(r.baudrate, 115200u);
  EXPECT_EQ(r.data_baudrate, 0u);
  EXPECT_EQ(r.hardware_type, 0);
  // With no SKU set, the record comes out as SKU_MEDIUM_RIGHT.
  EXPECT_EQ(r.sku_type, SKU_MEDIUM_RIGHT);
  EXPECT_EQ(r.serial_number, nullptr);
  EXPECT_STREQ(g.list->devices[1].port_name, "halvex:1");
}

// Every byte value is read back. Above 14 the record is refused; 1 to 4 and 11 to 14 map to the
// enum of that value; 5 to 10 all map to Tesso2Basic; 0 maps to no type.
TEST(DetectedFromC, HardwareTypeTable) {
  for (int v = 0; v <= 255; ++v) {
    CDetectedDevice c = c_base();
    c.hardware_type = static_cast<uint8_t>(v);
    const n::DetectedFromC r = n::detected_device_from_c(c);
    SCOPED_TRACE(v);
    if (v > 14) {
      EXPECT_FALSE(r.device.has_value());
      EXPECT_EQ(r.refusal, n::DetectedRefusal::HardwareTypeOutOfRange);
      continue;
    }
    ASSERT_TRUE(r.device.has_value());
    std::optional<HardwareType> want;
    if (v >= 1 && v <= 4) want = static_cast<HardwareType>(v);
    if (v >= 5 && v <= 10) want = HardwareType::Tesso2Basic;
    if (v >= 11) want = static_cast<HardwareType>(v);
    EXPECT_EQ(r.device->hardware_type, want);
  }
}

// Texts are decoded with invalid UTF-8 replaced by the Unicode replacement character, and null
// texts stay absent. SKU codes 0 and 5 are unknown, a protocol byte of 9 is kept, and a null port
// is refused.
TEST(DetectedFromC, FieldsTextsAndRefusals) {
  // 0xFF can never occur in valid UTF-8.
  const char invalid[] = {'\xFF', 'A', '\0'};
  const char sn[] = {'S', '\xC3', '\0'};  // a cut two-byte sequence
  struct Case {
    const char* what;
    const char* port;
    const char* sn;
    const char* fw;
    uint8_t protocol, sku, hw;
    std::optional<n::DetectedRefusal> refused;
    std::string want_port;
    std::optional<std::string> want_sn, want_fw;
    std::optional<n::SkuType> want_sku;
  };
  const Case cases[] = {
      {"plain", "/dev/ttyUSB0", "SN-9", "1.2", 1, 3, 10, std::nullopt, "/dev/ttyUSB0", "SN-9", "1.2",
       n::SkuType::SmallRight},
      {"absent texts", "/dev/ttyUSB0", nullptr, nullptr, 5, 1, 0, std::nullopt, "/dev/ttyUSB0", std::nullopt,
       std::nullopt, n::SkuType::MediumRight},
      {"invalid bytes", invalid, sn, "", 2, 4, 1, std::nullopt, "\xEF\xBF\xBD" "A", "S\xEF\xBF\xBD", "",
       n::SkuType::SmallLeft},
      {"unknown sku 0", "p", nullptr, nullptr, 3, 0, 0, std::nullopt, "p", std::nullopt, std::nullopt, std::nullopt},
      {"unknown sku 5", "p", nullptr, nullptr, 3, 5, 0, std::nullopt, "p", std::nullopt, std::nullopt, std::nullopt},
      {"protocol kept", "p", nullptr, nullptr, 9, 2, 0, std::nullopt, "p", std::nullopt, std::nullopt,
       n::SkuType::MediumLeft},
      {"null port", nullptr, "SN", "1", 1, 1, 10, n::DetectedRefusal::NullPortName, "", {}, {}, {}},
      {"null port first", nullptr, nullptr, nullptr, 1, 1, 255, n::DetectedRefusal::NullPortName, "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CDetectedDevice rec = c_base();
    rec.port_name = const_cast<char*>(c.port);
    rec.serial_number = const_cast<char*>(c.sn);
    rec.firmware_version = const_cast<char*>(c.fw);
    rec.protocol = c.protocol;
    rec.sku_type = c.sku;
    rec.hardware_type = c.hw;
    // These numeric values differ from every case's other fields, so each one must be copied
    // unchanged.
    rec.slave_id = 250;
    rec.baudrate = 460800;
    rec.data_baudrate = 7;
    const n::DetectedFromC r = n::detected_device_from_c(rec);
    // A refused record carries no device, only the reason. The null-port-first case shows that the
    // port check comes before the range check on hardware type 255.
    if (c.refused) {
      EXPECT_FALSE(r.device.has_value());
      EXPECT_EQ(r.refusal, *c.refused);
      continue;
    }
    ASSERT_TRUE(r.device.has_value());
    // Compared as a raw byte, so the 9 in the protocol-kept case must come back as 9.
    EXPECT_EQ(static_cast<uint8_t>(r.device->protocol), c.protocol);
    EXPECT_EQ(r.device->port_name, c.want_port);
    EXPECT_EQ(r.device->serial_number, c.want_sn);
    EXPECT_EQ(r.device->firmware_version, c.want_fw);
    EXPECT_EQ(r.device->sku_type, c.want_sku);
    EXPECT_EQ(r.device->slave_id, 250);
    EXPECT_EQ(r.device->baudrate, 460800u);
    EXPECT_EQ(r.device->data_baudrate, 7u);
  }
}

// To C and back: unchanged but for the documented losses.
TEST(DetectedRoundTrip, RecordsComeBackAsDocumented) {
  std::vector<DetectedDevice> in;
  // The list mixes the two types that do not survive the trip, Tesso1Protobuf and
  // Tesso2VisionTouch, with types that keep their codes.
  for (HardwareType hw : {HardwareType::Tesso1Protobuf, HardwareType::Tesso1Basic, HardwareType::Tesso1AdvancedTouch,
                          HardwareType::Tesso2Basic, HardwareType::Tesso2TouchArrayPressure,
                          HardwareType::Tesso2VisionTouch}) {
    DetectedDevice d = base();
    d.hardware_type = hw;
    // Each record gets a distinct port name, so a record coming back in the wrong place fails the
    // comparison.
    d.port_name = "halvex:" + std::to_string(in.size());
    in.push_back(d);
  }
  // This record has no hardware type, SKU or firmware version, but it keeps its serial number.
  DetectedDevice unknown = base();
  unknown.hardware_type.reset();
  unknown.sku_type.reset();
  unknown.firmware_version.reset();
  in.push_back(unknown);

  ListGuard g{n::new_detected_device_list(in)};
  ASSERT_EQ(g.list->count, in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    const n::DetectedFromC back = n::detected_device_from_c(g.list->devices[i]);
    ASSERT_TRUE(back.device.has_value());
    DetectedDevice want = in[i];
    // The expected losses: Tesso1Protobuf comes back absent, Tesso2VisionTouch comes back as
    // Tesso2Basic, and an absent SKU comes back as MediumRight.
    if (want.hardware_type == HardwareType::Tesso1Protobuf) want.hardware_type.reset();
    if (want.hardware_type == HardwareType::Tesso2VisionTouch) want.hardware_type = HardwareType::Tesso2Basic;
    if (!want.sku_type) want.sku_type = n::SkuType::MediumRight;
    EXPECT_EQ(*back.device, want);
  }
}

TEST(DetectedList, EmptyListAndRelease) {
  // An empty input still yields an allocated list, with a null devices array and a count of 0.
  CDetectedDeviceList* empty = n::new_detected_device_list({});
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->devices, nullptr);
  EXPECT_EQ(empty->count, 0u);
  free_detected_device_list(empty);
  // Freeing nullptr must be accepted.
  free_detected_device_list(nullptr);
  // A host record without strings but its port name.
  auto* list = static_cast<CDetectedDeviceList*>(std::calloc(1, sizeof(CDetectedDeviceList)));
  list->devices = static_cast<CDetectedDevice*>(std::calloc(2, sizeof(CDetectedDevice)));
  list->count = 2;
  list->devices[1].port_name = static_cast<char*>(std::calloc(4, 1));
  free_detected_device_list(list);
}

TEST(DetectedList, ManyCreateFreeCycles) {
  // LeakSanitizer checks at exit: any string, array or list left behind shows.
  std::vector<DetectedDevice> devices(5, base());
  // The records include a missing serial, a NUL in the port and a NUL-only firmware, which
  // exercise the paths that produce null or empty strings.
  devices[1].serial_number.reset();
  devices[2].port_name = std::string("a\0b", 3);
  devices[3].firmware_version = std::string("\0", 1);
  // A thousand rounds of creating and freeing, so a leak on any of these paths repeats and shows
  // at exit.
  for (int i = 0; i < 1000; ++i) {
    CDetectedDeviceList* list = n::new_detected_device_list(devices);
    ASSERT_EQ(list->count, devices.size());
    free_detected_device_list(list);
  }
}
