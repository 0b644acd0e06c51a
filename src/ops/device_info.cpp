/*
 * Reads what a hand reports about itself and converts raw SKU, vendor and text values into library
 * types. get_sku_type and get_device_info pick a reader for the link through dispatch: protobuf,
 * CAN 2.0 or registers. Each device-information reader stores the hardware type in the context as
 * soon as it is known, before later reads that can fail. get_touch_vendor depends on that stored
 * type. The port-scan quick reads call the Modbus RTU client directly with a 50 ms deadline.
 */
#include "ops/device_info.h"

#include <chrono>
#include <vector>

#include <fmt/ranges.h>

#include "device/register_ops.h"
#include "device/value_conversion.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/text.h"
#include "ops/can_comm.h"
#include "ops/dispatch.h"
#include "ops/protobuf_form.h"
#include "ops/register_map.h"
#include "proto/json.h"

namespace nimbal::ops {

namespace {

constexpr auto kTarget = targets::kApiDeviceInfo;
// The deadline for the quick serial-number and firmware-version reads, counted from when the
// request is issued.
constexpr auto kQuickReadLimit = std::chrono::milliseconds(50);
// Bit t of this mask marks hardware type value t as tactile; see is_tactile.
constexpr uint16_t kTactileMask = 0x7814;

SkuType can_sku_type(uint8_t slave_id) {
  const std::vector<uint8_t> value = get_can_params(slave_id, CanParamAddress::SkuType);
  // A parameter reply can hold only the echoed address, leaving no value byte.
  if (value.empty()) fail("SkuType parameter reply holds no value");
  return sku_type_from_can(value[0]);
}

// The same read as can_sku_type with the raw bytes logged; the CAN device-information path uses
// it.
SkuType can_sku_type_logged(uint8_t slave_id) {
  log_debug(kTarget, "CAN protocol, getting SkuType...");
  const std::vector<uint8_t> value = get_can_params(slave_id, CanParamAddress::SkuType);
  log_debug(kTarget, "CAN SkuType bytes: {}", value);
  if (value.empty()) fail("SkuType parameter reply holds no value");
  return sku_type_from_can(value[0]);
}

std::string can_text(uint8_t slave_id, MultiFrameReadType type, std::string_view what) {
  const std::vector<uint8_t> bytes = get_can_multi_frames(slave_id, type);
  log_debug(kTarget, "{} bytes: {}", what, bytes);
  return multi_frame_text(bytes);
}

DeviceInfo can_device_info(DeviceContext& ctx, uint8_t slave_id) {
  const SkuType sku = can_sku_type_logged(slave_id);
  log_debug(kTarget, "Getting SN via multi-frame...");
  std::string sn = can_text(slave_id, MultiFrameReadType::SerialNumber, "SN");
  // Stored before the firmware read, so the hardware type is known even if that read fails.
  ctx.set_hw_type(slave_id, hardware_type_from_sn(sn));
  log_info(kTarget, "SN: {}", sn);
  log_debug(kTarget, "Getting FW version via multi-frame...");
  std::string fw = can_text(slave_id, MultiFrameReadType::FirmwareVersion, "FW");
  log_info(kTarget, "FW version: {}", fw);
  const HardwareType hw = ctx.get_hw_type(slave_id);
  // This path never queries the touch vendor, so a Tesso2Touch hand keeps that type here.
  if (hw == HardwareType::Tesso2Touch) {
    log_debug(kTarget, "CAN 2.0: Tesso2Touch detected, defaulting to capacitive touch");
  }
  return {sku, hand_side_of(sku), hw, std::move(sn), std::move(fw), {}};
}

// The protobuf link reports the side only: right hands read as MediumRight,
// everything else as MediumLeft.
SkuType sku_type_from_hand_type(int hand_type) {
  return hand_type == pb_form::np::HandType::REGULAR_RIGHT || hand_type == pb_form::np::HandType::MINI_RIGHT
             ? SkuType::MediumRight
             : SkuType::MediumLeft;
}

SkuType protobuf_sku_type(DeviceContext& ctx, uint8_t slave_id) {
  // Asks on the main channel within the status time limit. No reply, or a reply without a
  // hand-type answer, fails.
  const auto reply = pb_form::ask_main(ctx, slave_id, pb_form::hand_type_request(), pb_form::kStatusLimitMs);
  if (!reply || !reply->has_hand_type_resp()) fail("Failed to parse hand type response");
  return sku_type_from_hand_type(reply->hand_type_resp().hand_type());
}

DeviceInfo protobuf_device_info(DeviceContext& ctx, uint8_t slave_id) {
  const auto reply = pb_form::ask_app(ctx, slave_id, pb_form::hand_info_request(), pb_form::kHandInfoLimitMs);
  if (!reply || !reply->has_hand_info_resp()) fail("Failed to parse device info response");
  std::string sn = reply->hand_info_resp().board_sn();
  std::string fw = reply->hand_info_resp().fw_version();
  SkuType sku = SkuType::MediumLeft;
  try {
    // Only the side may fail quietly here; an unusable device-information reply has already failed
    // above.
    sku = protobuf_sku_type(ctx, slave_id);
  } catch (const std::exception&) {
    // The side stays MediumLeft when the hand type is not told.
  }
  // The protobuf link records Tesso1Protobuf whatever the serial number says.
  ctx.set_hw_type(slave_id, HardwareType::Tesso1Protobuf);
  return {sku, hand_side_of(sku), HardwareType::Tesso1Protobuf, std::move(sn), std::move(fw), {}};
}

DeviceInfo register_device_info(DeviceContext& ctx, uint8_t slave_id) {
  const uint16_t sku_value = read_holding_register(ctx, slave_id, reg::kSku);
  log_debug(kTarget, "sku: {}", sku_value);
  // The SKU field comes from this first read; the side below comes from a second read.
  const SkuType sku = sku_type_from_register(sku_value);

  std::string sn = read_input_registers_as_string(ctx, slave_id, reg::kSerialNumber, reg::kTextCount);
  // An empty serial number fails before any hardware type is stored.
  if (sn.empty()) fail("Serial number is empty");
  log_debug(kTarget, "SN: {:?}", sn);
  // Stored now because get_touch_vendor below checks the stored type.
  ctx.set_hw_type(slave_id, hardware_type_from_sn(sn));

  std::string fw = read_input_registers_as_string(ctx, slave_id, reg::kFirmwareVersion, reg::kTextCount);
  log_debug(kTarget, "Firmware version: {:?}", fw);
  // By the time an empty firmware version fails, the hardware type has already been stored.
  if (fw.empty()) fail("Firmware version is empty");

  HardwareType hw = ctx.get_hw_type(slave_id);
  if (hw == HardwareType::Tesso2Touch) {
    try {
      const TouchVendor vendor = get_touch_vendor(ctx, slave_id);
      log_info(kTarget, "TouchVendor for slave {}: {}", slave_id, vendor);
      // A failed vendor lookup is only logged, and the hand keeps the Tesso2Touch type instead of
      // failing the whole read.
      hw = tesso2_touch_type(vendor);
      ctx.set_hw_type(slave_id, hw);
    } catch (const std::exception& e) {
      log_warn(kTarget, "Failed to get TouchVendor for slave {}: {}, keeping Tesso2Touch", slave_id,
               error_message(e));
    }
  }

  HandSide side = HandSide::Left;
  try {
    // get_sku_type dispatches by link again, so on this path it reads the SKU register a second
    // time.
    side = hand_side_of(get_sku_type(ctx, slave_id));
  } catch (const std::exception&) {
    // The side of a failed second read is Left, whatever the first said.
  }

  DeviceInfo info{sku, side, hw, std::move(sn), std::move(fw), {}};
  // The JSON text is built only when info logging is enabled for this target.
  if (log_enabled(Level::Info, kTarget)) log_info(kTarget, "DeviceInfo: {:?}", device_info_json(info));
  log_debug(kTarget, "hw_type: {}", hw);
  return info;
}

std::string quick_text_read(DeviceContext& ctx, uint8_t slave_id, uint16_t address, std::string_view timeout_text) {
  ModbusRtuClient* client = ctx.modbus_client();
  if (client == nullptr) fail("Modbus context not available");
  // Selects the slave on the RTU client first, because the read call takes no slave id.
  ctx.switch_rtu_slave(slave_id);
  std::vector<uint16_t> values;
  try {
    values = client->read_input_registers(address, reg::kTextCount,
                                          std::chrono::steady_clock::now() + kQuickReadLimit);
  } catch (const RtuTimeout&) {
    // Only a timeout is reworded with the caller's text; other errors propagate unchanged.
    throw Error(std::string(timeout_text));
  }
  return registers_to_string(values);
}

}  // namespace

std::string_view hand_side_name(HandSide side) { return side == HandSide::Right ? "Right" : "Left"; }

HandSide hand_side_of(SkuType sku) {
  return sku == SkuType::MediumRight || sku == SkuType::SmallRight ? HandSide::Right : HandSide::Left;
}

SkuType sku_type_from_register(uint16_t value) {
  const uint8_t low = static_cast<uint8_t>(value & 0xFF);
  // Only the low byte counts: 0x0102 gives SkuType value 2, while a low byte of 0 or 5 gives
  // MediumRight.
  return low >= 1 && low <= 4 ? static_cast<SkuType>(low) : SkuType::MediumRight;
}

SkuType sku_type_from_can(uint8_t value) { return value == 1 ? SkuType::MediumRight : SkuType::MediumLeft; }

HardwareType tesso2_touch_type(TouchVendor vendor) {
  switch (vendor) {
    case TouchVendor::Pressure: return HardwareType::Tesso2TouchPressure;
    case TouchVendor::ArrayPressure: return HardwareType::Tesso2TouchArrayPressure;
    case TouchVendor::Force3D: return HardwareType::Tesso2TouchForce3D;
    case TouchVendor::Unknown:
    // Unknown and Capacitive keep the generic Tesso2Touch type.
    case TouchVendor::Capacitive: break;
  }
  return HardwareType::Tesso2Touch;
}

bool is_tactile(HardwareType type) {
  const uint8_t t = to_u8(type);
  // Bit t of the mask decides. A type value of 16 or more is never tactile, since the mask has
  // sixteen bits.
  return t < 16 && ((kTactileMask >> t) & 1u) != 0;
}

std::string multi_frame_text(std::span<const uint8_t> bytes) {
  std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::string device_info_json(const DeviceInfo& info) {
  // Keys come in this fixed order, and each value is written as a JSON string through
  // append_json_string.
  std::string out = "{\"sku_type\":";
  proto::append_json_string(out, enum_name(info.sku_type));
  out += ",\"hand_type\":";
  proto::append_json_string(out, hand_side_name(info.hand_type));
  out += ",\"hardware_type\":";
  proto::append_json_string(out, enum_name(info.hardware_type));
  out += ",\"serial_number\":";
  proto::append_json_string(out, info.serial_number);
  out += ",\"firmware_version\":";
  proto::append_json_string(out, info.firmware_version);
  out += ",\"hardware_version\":";
  proto::append_json_string(out, info.hardware_version);
  out += '}';
  return out;
}

SkuType get_sku_type(DeviceContext& ctx, uint8_t slave_id) {
  // The protobuf form asks the hand type, the CAN form reads the SkuType parameter, and the
  // register form reads holding register kSku.
  return dispatch(
      ctx, [&] { return protobuf_sku_type(ctx, slave_id); }, [&] { return can_sku_type(slave_id); },
      [&] { return sku_type_from_register(read_holding_register(ctx, slave_id, reg::kSku)); });
}

DeviceInfo get_device_info(DeviceContext& ctx, uint8_t slave_id) {
  log_info(kTarget, "slave[{}] get_device_info...", slave_id);
  // Checked before dispatch, so a refused id sends nothing on any link.
  check_slave_id(slave_id);
  return dispatch(
      ctx, [&] { return protobuf_device_info(ctx, slave_id); }, [&] { return can_device_info(ctx, slave_id); },
      [&] { return register_device_info(ctx, slave_id); });
}

TouchVendor get_touch_vendor(DeviceContext& ctx, uint8_t slave_id) {
  check_slave_id(slave_id);
  // The stored hardware type decides, so the device information must be read first for this slave.
  if (!is_tactile(ctx.get_hw_type(slave_id))) {
    log_warn(kTarget, "get_touch_vendor: while not tactile sensor device");
    return TouchVendor::Unknown;
  }
  // Unknown also means "not cached", so if a read yields Unknown, the next call reads the register
  // again.
  if (TouchVendor cached = ctx.get_cached_touch_vendor(slave_id); cached != TouchVendor::Unknown) return cached;
  const TouchVendor vendor = touch_vendor_from_device(read_holding_register(ctx, slave_id, reg::kTouchVendor));
  ctx.set_cached_touch_vendor(slave_id, vendor);
  return vendor;
}

SkuType get_sku_type_silent(DeviceContext& ctx, uint8_t slave_id) {
  return dispatch(
      ctx, kNoForm, [&] { return can_sku_type(slave_id); },
      [&] {
        // One silent attempt; an empty result fails instead of falling back to a default.
        const std::vector<uint16_t> values = read_holding_registers_silent(ctx, slave_id, reg::kSku, 1);
        log_debug(kTarget, "GetSkuType, values: {}", values);
        if (values.empty()) fail("No SKU type returned");
        return sku_type_from_register(values[0]);
      });
}

std::string read_serial_number_registers(DeviceContext& ctx, uint8_t slave_id) {
  return quick_text_read(ctx, slave_id, reg::kSerialNumber, "Timeout while reading SN");
}

std::string read_firmware_version_registers(DeviceContext& ctx, uint8_t slave_id) {
  return quick_text_read(ctx, slave_id, reg::kFirmwareVersion, "Timeout while reading FW version");
}

}  // namespace nimbal::ops
