// Device information over every link, against the simulated hand: what the
// hand holds, what the record says and what the slave table becomes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/device_info.h"
#include "ops_test_util.h"

using namespace nimbal;
using namespace nimbal::testing;
using namespace nimbal::ops;
using sim::Fault;
using sim::RegisterKind;

namespace {

constexpr uint8_t kSlave = 1;
// Written into the slave table before each call, so that a type the call
// derived shows, and so does a table the call left alone.
constexpr HardwareType kUntouched = HardwareType::Tesso1Protobuf;
// These are the multi-frame read type bytes the CAN 2.0 setups and expected frames use: 1 asks for
// the firmware version and 2 for the serial number.
constexpr uint8_t kReadFirmware = 1, kReadSerial = 2;
// A sentinel for Expect::error. When a row holds it, the table test only requires that some error
// occurred, without pinning its text.
const std::string kAnyError = "?";

// These serials are the ones the simulated hand holds for its seeded type when a row leaves
// register 3010 alone; the expectations reuse them across rows.
const std::string kT1Sn = "QZMRL2401100001";
const std::string kT2Sn = "QZXBR2401100001";
const std::string kTouchSn = "QZXTR2401100001";

// Every link device information travels over: the register links and CAN FD
// read registers, CAN 2.0 reads parameters and multi-frame texts.
constexpr LinkKind kInfoLinks[] = {LinkKind::Rtu, LinkKind::HostCallbacks, LinkKind::HostOperation,
                                   LinkKind::CanFd, LinkKind::Can2};

// The outcome on one kind of link; an empty error means success.
struct Expect {
  // Empty for success; otherwise the exact error text, or kAnyError.
  std::string error;
  SkuType sku = SkuType::MediumRight;
  HandSide side = HandSide::Right;
  HardwareType hw = kUntouched;  // in the record and in the slave table
  std::string sn;
  std::string fw;
  // The touch vendor expected in the context's cache after the call, checked on success and
  // failure alike.
  TouchVendor cached = TouchVendor::Unknown;
};

struct Case {
  const char* name;
  // The row's register map comes from seeded; setup then changes the hand or the context before
  // the call.
  HardwareType seeded;                                // the hand's register map
  std::function<void(HandLink&)> setup;               // what the hand holds, its faults
  Expect reg;                                         // RTU, host callbacks and CAN FD
  Expect can;                                         // CAN 2.0
};

// Success with the default MediumRight SKU and right hand.
Expect ok(HardwareType hw, std::string sn, std::string fw, TouchVendor cached = TouchVendor::Unknown) {
  return {"", SkuType::MediumRight, HandSide::Right, hw, std::move(sn), std::move(fw), cached};
}
Expect ok_sku(SkuType sku, HandSide side, HardwareType hw, std::string sn, std::string fw) {
  return {"", sku, side, hw, std::move(sn), std::move(fw), TouchVendor::Unknown};
}
// The record is not checked on failure, so only the error, the table's type and the cached vendor
// matter. For example, a firmware failure passes Tesso1Basic, because the type derived from the
// serial is already in the table by then.
Expect failed(std::string error, HardwareType table = kUntouched, TouchVendor cached = TouchVendor::Unknown) {
  Expect e;
  e.error = std::move(error);
  e.hw = table;
  e.cached = cached;
  return e;
}

// Writes t as a 10-register text starting at address. The rows use 3010 for the serial number and
// 3000 for the firmware version, matching the request list in ReadsWhatEachLinkCarries.
void text(HandLink& l, uint16_t address, const std::string& t) { l.model().set_text(kSlave, address, 10, t); }
void holding(HandLink& l, uint16_t address, uint16_t v) { l.model().set(kSlave, RegisterKind::Holding, address, v); }
// The first `pass` register requests are served, every later one fails.
void fail_register_reads_after(HandLink& l, int pass) {
  // A zero-millisecond delay serves a request unchanged, which makes it the pass-through for the
  // first pass requests. With pass 0 the exception applies from the very first request.
  if (pass > 0) l.model().add_fault(kSlave, Fault::delayed(std::chrono::milliseconds(0)), pass);
  // Exception code 4 then answers every later request.
  l.model().add_fault(kSlave, Fault::exception(4), sim::kAlways);
}

// Built once as a function-local static and returned by reference. In the second SKU read row,
// three requests pass, so the repeated SKU read is the one that fails; the record keeps the first
// read's MediumRight, its side comes out Left, and the call still succeeds.
const std::vector<Case>& cases() {
  using H = HardwareType;
  using V = TouchVendor;
  // none leaves the hand as seeded. Empty texts fail only on register links: a serial or firmware
  // made of NULs alone is an error there, while CAN 2.0 returns the empty string.
  auto none = [](HandLink&) {};
  // Over CAN 2.0 only SKU byte 1 means MediumRight, so every other SKU row expects MediumLeft. The
  // register form ends a text at its first NUL and maps byte 0xFF to U+00FF, while CAN 2.0 keeps
  // all eight bytes and substitutes U+FFFD. Touch vendors are refined only on register links, so
  // CAN 2.0 reports plain Tesso2Touch.
  static const std::vector<Case> all = {
      // Serial-number families.
      {"Tesso1Basic serial", H::Tesso1Basic, none, ok(H::Tesso1Basic, kT1Sn, "V1.8.3"),
       ok_sku(SkuType::MediumRight, HandSide::Right, H::Tesso1Basic, kT1Sn, "V1.8.3")},
      {"Tesso1Touch serial", H::Tesso1Touch, none, ok(H::Tesso1Touch, "QZMTL12401100001", "V1.8.3"),
       ok(H::Tesso1Touch, "QZMTL12401100001", "V1.8.3")},
      {"Tesso1Advanced serial", H::Tesso1Advanced, none, ok(H::Tesso1Advanced, "QZMER2401100001", "V2.0.9"),
       ok(H::Tesso1Advanced, "QZMER2401100001", "V2.0.9")},
      {"Tesso1AdvancedTouch serial", H::Tesso1AdvancedTouch, none,
       ok(H::Tesso1AdvancedTouch, "QZMTR22401100001", "V2.0.9"),
       ok(H::Tesso1AdvancedTouch, "QZMTR22401100001", "V2.0.9")},
      {"Tesso2Basic serial", H::Tesso2Basic, none, ok(H::Tesso2Basic, kT2Sn, "V2.0.9"),
       ok(H::Tesso2Basic, kT2Sn, "V2.0.9")},
      {"unknown serial format", H::Tesso2Basic, [](HandLink& l) { text(l, 3010, "AB12"); },
       ok(H::Tesso2Basic, "AB12", "V2.0.9"), ok(H::Tesso2Basic, "AB12", "V2.0.9")},
      // Touch vendor refinement (register link only) and its cache.
      {"Tesso2Touch, capacitive", H::Tesso2Touch, none, ok(H::Tesso2Touch, kTouchSn, "V2.0.9", V::Capacitive),
       ok(H::Tesso2Touch, kTouchSn, "V2.0.9")},
      {"Tesso2Touch, pressure", H::Tesso2TouchPressure, none,
       ok(H::Tesso2TouchPressure, kTouchSn, "V2.0.9", V::Pressure), ok(H::Tesso2Touch, kTouchSn, "V2.0.9")},
      {"Tesso2Touch, force", H::Tesso2TouchForce3D, none, ok(H::Tesso2TouchForce3D, kTouchSn, "V2.0.9", V::Force3D),
       ok(H::Tesso2Touch, kTouchSn, "V2.0.9")},
      {"Tesso2Touch, array pressure in the low byte", H::Tesso2Touch, [](HandLink& l) { holding(l, 970, 0x0203); },
       ok(H::Tesso2TouchArrayPressure, kTouchSn, "V2.0.9", V::ArrayPressure), ok(H::Tesso2Touch, kTouchSn, "V2.0.9")},
      {"Tesso2Touch, vendor 9 reads Unknown", H::Tesso2Touch, [](HandLink& l) { holding(l, 970, 9); },
       ok(H::Tesso2Touch, kTouchSn, "V2.0.9", V::Unknown), ok(H::Tesso2Touch, kTouchSn, "V2.0.9")},
      {"Tesso2Touch, cached vendor answers", H::Tesso2Touch,
       [](HandLink& l) {
         // The register says 2, yet the cached Force3D decides the type on register links, and CAN
         // 2.0 leaves that cache entry in place.
         holding(l, 970, 2);
         l.ctx().set_cached_touch_vendor(kSlave, V::Force3D);
       },
       ok(H::Tesso2TouchForce3D, kTouchSn, "V2.0.9", V::Force3D), ok(H::Tesso2Touch, kTouchSn, "V2.0.9", V::Force3D)},
      {"Tesso2Touch, vendor register missing", H::Tesso2Basic, [](HandLink& l) { text(l, 3010, kTouchSn); },
       ok(H::Tesso2Touch, kTouchSn, "V2.0.9"), ok(H::Tesso2Touch, kTouchSn, "V2.0.9")},
      // SKU values: all four on registers; CAN 2.0 knows only 1 as MediumRight.
      {"SKU 0x0103", H::Tesso2Basic, [](HandLink& l) { holding(l, 901, 0x0103); },
       ok_sku(SkuType::SmallRight, HandSide::Right, H::Tesso2Basic, kT2Sn, "V2.0.9"),
       ok_sku(SkuType::MediumLeft, HandSide::Left, H::Tesso2Basic, kT2Sn, "V2.0.9")},
      {"SKU 0x0204", H::Tesso2Basic, [](HandLink& l) { holding(l, 901, 0x0204); },
       ok_sku(SkuType::SmallLeft, HandSide::Left, H::Tesso2Basic, kT2Sn, "V2.0.9"),
       ok_sku(SkuType::MediumLeft, HandSide::Left, H::Tesso2Basic, kT2Sn, "V2.0.9")},
      {"SKU 2", H::Tesso2Basic, [](HandLink& l) { holding(l, 901, 2); },
       ok_sku(SkuType::MediumLeft, HandSide::Left, H::Tesso2Basic, kT2Sn, "V2.0.9"),
       ok_sku(SkuType::MediumLeft, HandSide::Left, H::Tesso2Basic, kT2Sn, "V2.0.9")},
      {"SKU 0", H::Tesso2Basic, [](HandLink& l) { holding(l, 901, 0); },
       ok_sku(SkuType::MediumRight, HandSide::Right, H::Tesso2Basic, kT2Sn, "V2.0.9"),
       ok_sku(SkuType::MediumLeft, HandSide::Left, H::Tesso2Basic, kT2Sn, "V2.0.9")},
      {"SKU 5", H::Tesso2Basic, [](HandLink& l) { holding(l, 901, 5); },
       ok_sku(SkuType::MediumRight, HandSide::Right, H::Tesso2Basic, kT2Sn, "V2.0.9"),
       ok_sku(SkuType::MediumLeft, HandSide::Left, H::Tesso2Basic, kT2Sn, "V2.0.9")},
      // Texts: padding, inner NULs, bytes that are no UTF-8.
      {"serial with an inner NUL", H::Tesso2Basic, [](HandLink& l) { text(l, 3010, std::string("QZMRL\0XY", 8)); },
       ok(H::Tesso1Basic, "QZMRL", "V2.0.9"), ok(H::Tesso1Basic, std::string("QZMRL\0XY", 8), "V2.0.9")},
      {"serial with an invalid byte", H::Tesso2Basic, [](HandLink& l) { text(l, 3010, "QZXBR\xFF" "01"); },
       ok(H::Tesso2Basic, "QZXBR\xC3\xBF" "01", "V2.0.9"), ok(H::Tesso2Basic, "QZXBR\xEF\xBF\xBD" "01", "V2.0.9")},
      {"serial of NULs only", H::Tesso2Basic, [](HandLink& l) { text(l, 3010, ""); },
       failed("Serial number is empty"), ok(H::Tesso2Basic, "", "V2.0.9")},
      {"firmware of NULs only", H::Tesso1Basic, [](HandLink& l) { text(l, 3000, ""); },
       failed("Firmware version is empty", H::Tesso1Basic), ok(H::Tesso1Basic, kT1Sn, "")},
      // Failed reads.
      {"SKU read fails", H::Tesso1Basic,
       [](HandLink& l) {
         // With pass 0 the first request, the SKU read, already fails on register links, while CAN
         // 2.0 gets no parameter reply at all.
         fail_register_reads_after(l, 0);
         l.can_hand().silence(cmd::ParamRead);
       },
       failed(kAnyError), failed("get_can_params: no response data, can_id: 0, address: SkuType")},
      {"SKU reply without value", H::Tesso1Basic, [](HandLink& l) { l.can_hand().truncate_reply(cmd::ParamRead, 1); },
       ok(H::Tesso1Basic, kT1Sn, "V1.8.3"), failed("SkuType parameter reply holds no value")},
      {"firmware read fails", H::Tesso1Basic,
       [](HandLink& l) {
         // Two requests pass, the SKU and the serial reads, so the firmware read is the first to
         // fail. On CAN 2.0 the firmware multi-frame read is cut after zero chunks.
         fail_register_reads_after(l, 2);
         l.can_hand().cut_multi_read_after(kReadFirmware, 0);
       },
       failed(kAnyError, H::Tesso1Basic),
       failed("get_can_multi_frames: no response data, can_id: 0, read_type: FirmwareVersion", H::Tesso1Basic)},
      {"second SKU read fails", H::Tesso2Basic, [](HandLink& l) { fail_register_reads_after(l, 3); },
       ok_sku(SkuType::MediumRight, HandSide::Left, H::Tesso2Basic, kT2Sn, "V2.0.9"),
       ok(H::Tesso2Basic, kT2Sn, "V2.0.9")},
      // Multi-frame replies that are cut short or answer another read.
      {"serial reply without its last chunk", H::Tesso1Basic,
       [](HandLink& l) { l.can_hand().cut_multi_read_after(kReadSerial, 2); }, ok(H::Tesso1Basic, kT1Sn, "V1.8.3"),
       failed("Incomplete multi-frame read: no last chunk after 16 bytes")},
      {"serial read answered with the firmware", H::Tesso1Basic,
       [](HandLink& l) { l.can_hand().answer_multi_read_as(kReadSerial, kReadFirmware); },
       ok(H::Tesso1Basic, kT1Sn, "V1.8.3"), failed("Unexpected address in chunk: 1, expected: 2")},
      {"firmware read answered with the serial", H::Tesso1Basic,
       [](HandLink& l) { l.can_hand().answer_multi_read_as(kReadFirmware, kReadSerial); },
       ok(H::Tesso1Basic, kT1Sn, "V1.8.3"), failed("Unexpected address in chunk: 2, expected: 1", H::Tesso1Basic)},
  };
  return all;
}

// Parameterized over kInfoLinks; one test walks every row, so each link sees the whole table.
class DeviceInfoTable : public ::testing::TestWithParam<LinkKind> {};

TEST_P(DeviceInfoTable, RecordAndSlaveTableFollowWhatTheHandHolds) {
  const LinkKind kind = GetParam();
  for (const Case& k : cases()) {
    SCOPED_TRACE(fmt::format("{} over {}", k.name, kind));
    // A fresh link for each row, so faults, cache entries and the table never carry over between
    // rows.
    HandLink link(kind, {{kSlave, k.seeded}});
    // Seeding kUntouched makes both cases visible afterwards: a type the call writes and a table
    // it leaves alone.
    link.ctx().set_hw_type(kSlave, kUntouched);
    k.setup(link);
    const Expect& want = kind == LinkKind::Can2 ? k.can : k.reg;
    DeviceInfo got;
    // error_of leaves got default-constructed when the call throws; its fields are compared only
    // when success is expected.
    const std::string err = error_of([&] { got = get_device_info(link.ctx(), kSlave); });
    // kAnyError accepts any non-empty text.
    if (want.error == kAnyError) {
      EXPECT_NE(err, "");
    } else {
      EXPECT_EQ(err, want.error);
    }
    if (want.error.empty()) {
      EXPECT_EQ(got.sku_type, want.sku);
      EXPECT_EQ(got.hand_type, want.side);
      EXPECT_EQ(got.hardware_type, want.hw);
      EXPECT_EQ(got.serial_number, want.sn);
      EXPECT_EQ(got.firmware_version, want.fw);
      // No link fills in the hardware version in these rows.
      EXPECT_EQ(got.hardware_version, "");
    }
    // The table and the cache are checked even when the call failed, since a failure can still
    // leave a derived type behind.
    EXPECT_EQ(link.ctx().get_hw_type(kSlave), want.hw);
    EXPECT_EQ(link.ctx().get_cached_touch_vendor(kSlave), want.cached);
  }
}

// link_test_name turns each LinkKind into the instance name suffix.
INSTANTIATE_TEST_SUITE_P(Links, DeviceInfoTable, ::testing::ValuesIn(kInfoLinks),
                         [](const auto& info) { return link_test_name(info.param); });

class DeviceInfoLinks : public ::testing::TestWithParam<LinkKind> {};

// Slave 248 is refused before anything reaches the link, on every link kind, for both device info
// and touch vendor.
TEST_P(DeviceInfoLinks, SlaveIdAbove247SendsNothing) {
  HandLink link(GetParam(), {{kSlave, HardwareType::Tesso2Basic}});
  EXPECT_NE(error_of([&] { get_device_info(link.ctx(), 248); }), "");
  EXPECT_NE(error_of([&] { get_touch_vendor(link.ctx(), 248); }), "");
  EXPECT_TRUE(link.nothing_sent());
}

// Register reads of the serial-number, firmware and SKU registers; CAN 2.0
// parameter and multi-frame requests.
TEST_P(DeviceInfoLinks, ReadsWhatEachLinkCarries) {
  HandLink link(GetParam(), {{kSlave, HardwareType::Tesso2Basic}});
  get_device_info(link.ctx(), kSlave);
  // CAN 2.0 sends one parameter read, with address byte 1 for the SKU, then the serial and
  // firmware multi-frame reads.
  if (GetParam() == LinkKind::Can2) {
    const std::vector<sim::SimCanFrame> want = {
        frame(kSlave, cmd::ParamRead, kAllChannel, {1, 0, 0, 0, 0, 0, 0, 0}),
        frame(kSlave, cmd::MultiRead, kAllChannel, {kReadSerial, 0, 0, 0, 0, 0, 0, 0}),
        frame(kSlave, cmd::MultiRead, kAllChannel, {kReadFirmware, 0, 0, 0, 0, 0, 0, 0})};
    EXPECT_EQ(link.can_frames(), want) << describe(link.can_frames());
  } else {
    // Register links read holding register 901 with function 0x03, then the serial text at 3010
    // and the firmware at 3000 as ten input registers each with 0x04, then 901 again. The
    // fail_register_reads_after rows depend on this order.
    std::vector<std::tuple<uint8_t, uint16_t, uint16_t>> heard;
    for (const auto& r : link.model().requests()) heard.emplace_back(r.fc, r.address, r.count);
    const std::vector<std::tuple<uint8_t, uint16_t, uint16_t>> want = {
        {0x03, 901, 1}, {0x04, 3010, 10}, {0x04, 3000, 10}, {0x03, 901, 1}};
    EXPECT_EQ(heard, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, DeviceInfoLinks, ::testing::ValuesIn(kInfoLinks),
                         [](const auto& info) { return link_test_name(info.param); });

TEST(DeviceInfoLog, RegisterFormLogsTheRecordAsJson) {
  HandLink link(LinkKind::Rtu, {{kSlave, HardwareType::Tesso2TouchPressure}});
  // The firmware text V"2" checks escaping twice over. The JSON escapes the quotes, then the log
  // quotes the whole JSON string and escapes it again, which gives the triple backslashes below.
  link.model().set_text(kSlave, 3000, 10, "V\"2\"");
  LogCapture cap;
  get_device_info(link.ctx(), kSlave);
  EXPECT_TRUE(cap.contains(Level::Info, "slave[1] get_device_info..."));
  // The seeded Tesso2TouchPressure makes the vendor read run and log Pressure.
  EXPECT_TRUE(cap.contains(Level::Info, "TouchVendor for slave 1: Pressure"));
  EXPECT_TRUE(cap.contains(
      Level::Info,
      R"(DeviceInfo: "{\"sku_type\":\"MediumRight\",\"hand_type\":\"Right\",\"hardware_type\":\"Tesso2TouchPressure\",)"
      R"(\"serial_number\":\"QZXTR2401100001\",\"firmware_version\":\"V\\\"2\\\"\",\"hardware_version\":\"\"}")"));
  EXPECT_TRUE(cap.contains(Level::Debug, "hw_type: Tesso2TouchPressure"));
  // The register form quotes the serial in its debug line, while the CAN form logs it bare.
  EXPECT_TRUE(cap.contains(Level::Debug, "SN: \"QZXTR2401100001\""));
}

TEST(DeviceInfoLog, VendorFailureIsAWarning) {
  HandLink link(LinkKind::Rtu, {{kSlave, HardwareType::Tesso2Basic}});
  // The map is seeded as Tesso2Basic, so it has no vendor register. The touch serial turns the
  // type into Tesso2Touch, the vendor read then fails, and the call still succeeds.
  link.model().set_text(kSlave, 3010, 10, kTouchSn);
  LogCapture cap;
  EXPECT_EQ(get_device_info(link.ctx(), kSlave).hardware_type, HardwareType::Tesso2Touch);
  bool warned = false;
  // The failure text in the middle of the message can vary, so the records are scanned for level,
  // target, prefix and suffix.
  for (const auto& r : cap.records()) {
    warned |= r.level == Level::Warn && r.target == targets::kApiDeviceInfo &&
              r.message.starts_with("Failed to get TouchVendor for slave 1: ") &&
              r.message.ends_with(", keeping Tesso2Touch");
  }
  EXPECT_TRUE(warned);
}

// CAN 2.0 only logs its default of capacitive touch; the table rows show the vendor cache stays
// Unknown there.
TEST(DeviceInfoLog, CanFormLogsTextsAndTheCapacitiveDefault) {
  HandLink link(LinkKind::Can2, {{kSlave, HardwareType::Tesso2Touch}});
  LogCapture cap;
  get_device_info(link.ctx(), kSlave);
  EXPECT_TRUE(cap.contains(Level::Info, "SN: QZXTR2401100001"));
  EXPECT_TRUE(cap.contains(Level::Info, "FW version: V2.0.9"));
  EXPECT_TRUE(cap.contains(Level::Debug, "CAN SkuType bytes: [1, 0, 0, 0, 0, 0, 0]"));
  EXPECT_TRUE(cap.contains(Level::Debug, "CAN 2.0: Tesso2Touch detected, defaulting to capacitive touch"));
}

// ---- Touch vendor -------------------------------------------------------------

class TouchVendorLinks : public ::testing::TestWithParam<LinkKind> {};

// The first call reads register 970 and caches ArrayPressure. The second is served from the cache,
// so there is one request in total.
TEST_P(TouchVendorLinks, ReadOnceForTactileSlavesAndCached) {
  HandLink link(GetParam(), {{kSlave, HardwareType::Tesso2Touch}});
  if (GetParam() == LinkKind::Can2) {
    // No register link under a CAN 2.0 context: the read fails, nothing cached.
    EXPECT_NE(error_of([&] { get_touch_vendor(link.ctx(), kSlave); }), "");
    EXPECT_EQ(link.ctx().get_cached_touch_vendor(kSlave), TouchVendor::Unknown);
    return;
  }
  link.model().set(kSlave, RegisterKind::Holding, 970, 0x0203);
  EXPECT_EQ(get_touch_vendor(link.ctx(), kSlave), TouchVendor::ArrayPressure);
  EXPECT_EQ(get_touch_vendor(link.ctx(), kSlave), TouchVendor::ArrayPressure);
  EXPECT_EQ(link.model().request_count(), 1u);

  // Unknown is no answer: read again every time.
  link.ctx().set_cached_touch_vendor(kSlave, TouchVendor::Unknown);
  // Value 5 maps to Unknown, which is not cached, so both calls read: 1 + 2 = 3 requests.
  link.model().set(kSlave, RegisterKind::Holding, 970, 5);
  EXPECT_EQ(get_touch_vendor(link.ctx(), kSlave), TouchVendor::Unknown);
  EXPECT_EQ(get_touch_vendor(link.ctx(), kSlave), TouchVendor::Unknown);
  EXPECT_EQ(link.model().request_count(), 3u);

  // A failed read leaves the cache as it was.
  link.model().add_fault(kSlave, Fault::exception(4), sim::kAlways);
  // The error comes from the read itself, not from the cache.
  EXPECT_NE(error_of([&] { get_touch_vendor(link.ctx(), kSlave); }), "");
  EXPECT_EQ(link.ctx().get_cached_touch_vendor(kSlave), TouchVendor::Unknown);
}

TEST_P(TouchVendorLinks, NonTactileAndCachedSlavesSendNothing) {
  // Slave 1 is not tactile and answers Unknown with a warning, while slave 2 is tactile but
  // cached; neither sends a request on any link, CAN 2.0 included.
  HandLink link(GetParam(), {{kSlave, HardwareType::Tesso2Basic}, {2, HardwareType::Tesso2Touch}});
  LogCapture cap;
  EXPECT_EQ(get_touch_vendor(link.ctx(), kSlave), TouchVendor::Unknown);
  EXPECT_TRUE(cap.contains(Level::Warn, "get_touch_vendor: while not tactile sensor device"));
  link.ctx().set_cached_touch_vendor(2, TouchVendor::Force3D);
  EXPECT_EQ(get_touch_vendor(link.ctx(), 2), TouchVendor::Force3D);
  EXPECT_TRUE(link.nothing_sent());
}

INSTANTIATE_TEST_SUITE_P(Links, TouchVendorLinks, ::testing::ValuesIn(kInfoLinks),
                         [](const auto& info) { return link_test_name(info.param); });

// ---- SKU reads -------------------------------------------------------------------

TEST(SkuType, ConversionRules) {
  // These cases agree with a rule on the low byte alone: 2 is MediumLeft, 3 SmallRight, 4
  // SmallLeft, and 0 or 5 MediumRight, whatever the high byte. The CAN byte maps 1 to MediumRight
  // and every other tested value to MediumLeft.
  EXPECT_EQ(sku_type_from_register(0x0103), SkuType::SmallRight);
  EXPECT_EQ(sku_type_from_register(0x0204), SkuType::SmallLeft);
  EXPECT_EQ(sku_type_from_register(0), SkuType::MediumRight);
  EXPECT_EQ(sku_type_from_register(5), SkuType::MediumRight);
  EXPECT_EQ(sku_type_from_register(0xFF02), SkuType::MediumLeft);
  EXPECT_EQ(sku_type_from_can(1), SkuType::MediumRight);
  for (uint8_t v : {0, 2, 3, 4, 200}) EXPECT_EQ(sku_type_from_can(v), SkuType::MediumLeft) << int(v);
  EXPECT_EQ(hand_side_of(SkuType::SmallRight), HandSide::Right);
  EXPECT_EQ(hand_side_of(SkuType::MediumLeft), HandSide::Left);
}

class SkuLinks : public ::testing::TestWithParam<LinkKind> {};

TEST_P(SkuLinks, ReadsTheSkuWithoutTouchingTheTable) {
  HandLink link(GetParam(), {{kSlave, HardwareType::Tesso2Basic}});
  link.model().set(kSlave, RegisterKind::Holding, 901, 3);
  // Register value 3 reads SmallRight, while the CAN 2.0 reply is not 1 and so reads MediumLeft.
  const SkuType want = GetParam() == LinkKind::Can2 ? SkuType::MediumLeft : SkuType::SmallRight;
  EXPECT_EQ(get_sku_type(link.ctx(), kSlave), want);
  // Reading the SKU alone never writes the slave table.
  EXPECT_EQ(link.ctx().get_hw_type(kSlave), HardwareType::Tesso2Basic);
  if (GetParam() == LinkKind::Can2) {
    link.can_hand().truncate_reply(cmd::ParamRead, 1);  // the echoed address alone
    EXPECT_EQ(error_of([&] { get_sku_type(link.ctx(), kSlave); }), "SkuType parameter reply holds no value");
    // The silent variant fails the same way on a reply without a value.
    EXPECT_EQ(error_of([&] { get_sku_type_silent(link.ctx(), kSlave); }), "SkuType parameter reply holds no value");
  }
}

INSTANTIATE_TEST_SUITE_P(Links, SkuLinks, ::testing::ValuesIn(kInfoLinks),
                         [](const auto& info) { return link_test_name(info.param); });

TEST(SkuSilent, OneAttemptOnTheRtuClientOnly) {
  // With host callbacks registered the probe still goes to the serial port.
  for (LinkKind kind : kRegisterLinks) {
    SCOPED_TRACE(link_name(kind));
    HandLink link(kind, {{kSlave, HardwareType::Tesso2Basic}});
    // Value 4 reads SmallLeft and is logged with its raw register value.
    link.model().set(kSlave, RegisterKind::Holding, 901, 4);
    LogCapture cap;
    EXPECT_EQ(get_sku_type_silent(link.ctx(), kSlave), SkuType::SmallLeft);
    EXPECT_TRUE(cap.contains(Level::Debug, "GetSkuType, values: [4]"));
    link.model().add_fault(kSlave, Fault::silence(), sim::kAlways);
    // Cleared so that the count below covers the failing attempt alone.
    link.clear();
    EXPECT_EQ(error_of([&] { get_sku_type_silent(link.ctx(), kSlave); }), "Read failed (silent mode for scanning)");
    // One request under a permanent silence: the silent read does not retry.
    EXPECT_EQ(link.model().request_count(), 1u);
  }
  // A CAN FD context without a Modbus RTU client is refused. An Auto context with no protocol is
  // refused by every SKU and device-info entry point tested here.
  DeviceContext canfd = DeviceContext::create(ProtocolType::CanFd, 1);
  EXPECT_EQ(error_of([&] { get_sku_type_silent(canfd, kSlave); }), "Modbus RTU context is not initialized");
  DeviceContext none = DeviceContext::create(ProtocolType::Auto, 0);
  EXPECT_EQ(error_of([&] { get_sku_type_silent(none, kSlave); }), "Operation requires Modbus or CAN FD protocol");
  EXPECT_EQ(error_of([&] { get_device_info(none, kSlave); }), "Operation requires Modbus or CAN FD protocol");
  EXPECT_EQ(error_of([&] { get_sku_type(none, kSlave); }), "Operation requires Modbus or CAN FD protocol");
}

// ---- Quick reads of the Modbus detection ----------------------------------------

TEST(QuickReads, OneRequestOnTheRtuClient) {
  HandLink link(LinkKind::HostCallbacks, {{kSlave, HardwareType::Tesso2Basic}, {7, HardwareType::Tesso1Basic}});
  EXPECT_EQ(read_serial_number_registers(link.ctx(), 7), "QZMRL2401100007");
  EXPECT_EQ(read_firmware_version_registers(link.ctx(), 7), "V1.8.3");
  // The quick reads point the RTU client at the slave they address, and it stays there afterwards.
  EXPECT_EQ(link.ctx().rtu_slave_id(), 7);
  // An empty serial comes back here as an empty string, unlike get_device_info, which fails on it.
  link.model().set_text(kSlave, 3010, 10, "");
  EXPECT_EQ(read_serial_number_registers(link.ctx(), kSlave), "");

  // One silence fault per call turns into each read's own timeout text.
  link.model().add_fault(kSlave, Fault::silence(), 1);
  EXPECT_EQ(error_of([&] { read_serial_number_registers(link.ctx(), kSlave); }), "Timeout while reading SN");
  link.model().add_fault(kSlave, Fault::silence(), 1);
  EXPECT_EQ(error_of([&] { read_firmware_version_registers(link.ctx(), kSlave); }),
            "Timeout while reading FW version");
  // A Modbus exception reply is passed through unchanged: it reaches the caller as a
  // ModbusException carrying its code.
  link.model().add_fault(kSlave, Fault::exception(2), 1);
  try {
    read_serial_number_registers(link.ctx(), kSlave);
    ADD_FAILURE() << "no exception";
  } catch (const ModbusException& e) {
    EXPECT_EQ(e.code(), 2);
  }
  // Each read was one request, never retried.
  link.clear();
  // Even with a permanent silence there is only one request: these reads never retry.
  link.model().add_fault(kSlave, Fault::silence(), sim::kAlways);
  error_of([&] { read_serial_number_registers(link.ctx(), kSlave); });
  EXPECT_EQ(link.model().request_count(), 1u);
}

TEST(QuickReads, NeedAModbusRtuClient) {
  HandLink link(LinkKind::Can2, {{kSlave, HardwareType::Tesso2Basic}});
  // A CAN 2.0 context has no Modbus client, so both reads fail before sending anything.
  EXPECT_EQ(error_of([&] { read_serial_number_registers(link.ctx(), kSlave); }), "Modbus context not available");
  EXPECT_EQ(error_of([&] { read_firmware_version_registers(link.ctx(), kSlave); }), "Modbus context not available");
  EXPECT_TRUE(link.nothing_sent());
}

TEST(DeviceInfoJson, CompactObjectInFieldOrder) {
  // The quote, backslash and newline in the serial come out as JSON escapes. The object is
  // compact, with its keys in field order.
  DeviceInfo info{SkuType::SmallLeft, HandSide::Left, HardwareType::Tesso2VisionTouch, "a\"b\\c\n", "V1", ""};
  EXPECT_EQ(device_info_json(info),
            R"({"sku_type":"SmallLeft","hand_type":"Left","hardware_type":"Tesso2VisionTouch",)"
            R"("serial_number":"a\"b\\c\n","firmware_version":"V1","hardware_version":""})");
}

}  // namespace
