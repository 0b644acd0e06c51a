// Log targets: the module paths the host sees on each record.
#pragma once

#include <string_view>

namespace nimbal::targets {

inline constexpr std::string_view kLoggingDesktop = "qz_nimbal_sdk::utils::logging_desktop";
inline constexpr std::string_view kConfig = "qz_nimbal_sdk::nimbal::config";
inline constexpr std::string_view kRuntime = "qz_nimbal_sdk::utils::runtime";
inline constexpr std::string_view kCallback = "qz_nimbal_sdk::callback::callback_rs";
inline constexpr std::string_view kConnectionCallbacks = "qz_nimbal_sdk::modbus::modbus_c::connection_callbacks";
inline constexpr std::string_view kSerialBase = "qz_nimbal_sdk::serial::base";
inline constexpr std::string_view kSerialPort = "qz_nimbal_sdk::serial::serialport";
inline constexpr std::string_view kZqwl = "qz_nimbal_sdk::can::zqwl";
inline constexpr std::string_view kHalvex = "qz_nimbal_sdk::can::halvex";
inline constexpr std::string_view kDeviceCtx = "qz_nimbal_sdk::modbus::device_ctx";
inline constexpr std::string_view kCanFdCtx = "qz_nimbal_sdk::modbus::canfd_ctx";
inline constexpr std::string_view kConnectionBase = "qz_nimbal_sdk::modbus::modbus_c::connection_base";
inline constexpr std::string_view kConnectionAutodetect = "qz_nimbal_sdk::modbus::modbus_c::connection_autodetect";
inline constexpr std::string_view kConnectionSocketcan = "qz_nimbal_sdk::modbus::modbus_c::connection_socketcan";

// ZQWL entry points and the device scans.
inline constexpr std::string_view kConnectionZqwl = "qz_nimbal_sdk::modbus::modbus_c::connection_zqwl";
inline constexpr std::string_view kDeviceScanner = "qz_nimbal_sdk::nimbal::device_scanner";

inline constexpr std::string_view kProtoMsgBuilder = "qz_nimbal_sdk::proto::msg_builder";
inline constexpr std::string_view kProtoEnums = "qz_nimbal_sdk::proto::enums";
inline constexpr std::string_view kProtoMsgParser = "qz_nimbal_sdk::proto::msg_parser";
inline constexpr std::string_view kProtoNimbalMsgBuilder = "qz_nimbal_sdk::proto::nimbal::msg_builder::nimbal_msg_builder";

// Device operations.
inline constexpr std::string_view kApiCanComm = "qz_nimbal_sdk::nimbal::api::can_comm";
inline constexpr std::string_view kApiMotorControl = "qz_nimbal_sdk::nimbal::api::motor_control";
inline constexpr std::string_view kApiMotorStatus = "qz_nimbal_sdk::nimbal::api::motor_status";
inline constexpr std::string_view kApiMotorConfig = "qz_nimbal_sdk::nimbal::api::motor_config";
inline constexpr std::string_view kApiPeripheral = "qz_nimbal_sdk::nimbal::api::peripheral";
inline constexpr std::string_view kApiDeviceInfo = "qz_nimbal_sdk::nimbal::api::device_info";

// Tactile sensors.
inline constexpr std::string_view kApiTouchSensor = "qz_nimbal_sdk::nimbal::api::touch_sensor";
inline constexpr std::string_view kApiArrayPressureTouch = "qz_nimbal_sdk::nimbal::api::array_pressure_touch";
inline constexpr std::string_view kMotorV1V2 = "qz_nimbal_sdk::modbus::modbus_c::motor_v1v2";

// Firmware update.
inline constexpr std::string_view kDeviceOta = "qz_nimbal_sdk::nimbal::device_ota";
// The observers that carry an update's course to the host's DFU callbacks.
inline constexpr std::string_view kModbusCFactory = "qz_nimbal_sdk::modbus::modbus_c::factory";

// Targets of the platform layers underneath the library (threads, I/O
// readiness, the RTU wire client, USB and port enumeration). Records from
// these are shown only at Error and Warn.
inline constexpr std::string_view kPlatformWorkers = "nimbal_platform::workers";
inline constexpr std::string_view kPlatformIo = "nimbal_platform::io";
inline constexpr std::string_view kPlatformRtu = "nimbal_platform::rtu";
inline constexpr std::string_view kPlatformUsb = "nimbal_platform::usb";
inline constexpr std::string_view kPlatformPorts = "nimbal_platform::ports";

// System settings, action sequences and their C functions.
inline constexpr std::string_view kApiSystemConfig = "qz_nimbal_sdk::nimbal::api::system_config";
inline constexpr std::string_view kApiAction = "qz_nimbal_sdk::nimbal::api::action";
inline constexpr std::string_view kModbusCSystem = "qz_nimbal_sdk::modbus::modbus_c::system";

// Data collectors and their C functions.
inline constexpr std::string_view kDataCollector = "qz_nimbal_sdk::nimbal::data_collector";
inline constexpr std::string_view kBufferC = "qz_nimbal_sdk::modbus::buffer_c";

}  // namespace nimbal::targets
