/*
 * Starts the update of second-generation hands: it checks the protocol and firmware file, claims
 * the hand's update state in the device registry, puts the hand into its bootloader, then sends
 * the device-info query. Over CAN or CAN FD the whole transfer runs inside start_dfu_tesso2. Over
 * a serial link the Modbus context is closed and the port is reopened. Two runtime tasks then
 * share one DfuSerialContext: one answers the bootloader, the other watches for inactivity. Both
 * can be stopped through the token kept in the DfuControl.
 */
#include "dfu/dfu_tesso2.h"

#include <sys/stat.h>

#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "device/can_dfu_command.h"
#include "device/register_ops.h"
#include "dfu/device_registry.h"
#include "dfu/dfu_can_transfer.h"
#include "dfu/dfu_frames.h"
#include "dfu/dfu_image.h"
#include "foundation/can_registry.h"
#include "foundation/dfu_log_mask.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/runtime.h"
#include "ops/system_settings.h"

namespace nimbal {

namespace {

using targets::kDeviceOta;

// The CAN 2.0 frame that puts a hand into its bootloader: parameter write of
// EnterOta (address 14), value 1.
constexpr uint32_t kCanEnterOtaCommand = 0x4E;
constexpr uint8_t kCanParamEnterOta = 0x0E;

// CAN 2.0 and CAN FD take the same path in start_dfu_tesso2.
bool is_can(ProtocolType p) { return p == ProtocolType::Can || p == ProtocolType::CanFd; }

// The stat call only picks the debug message; the throwing is left to check_dfu_path.
void check_path_logged(const std::string& path) {
  struct stat st {};
  if (path.empty()) {
    log_debug(kDeviceOta, "start_dfu_tesso2, file path is empty");
  } else if (::stat(path.c_str(), &st) != 0) {
    log_debug(kDeviceOta, "start_dfu_tesso2, file not exists: {}", path);
  }
  check_dfu_path(path);
}

// Takes over the context's port, so the Modbus context is unusable after this call.
void start_serial_listener(DeviceContext& ctx, uint8_t slave_id, Baudrate baud, DfuImage image,
                           const std::shared_ptr<DfuControl>& control, const std::vector<uint8_t>& query,
                           const DfuTesso2Options& options) {
  log_debug(kDeviceOta, "close modbus serial port");
  ctx.close();
  const std::string port = ctx.port_name();
  log_info(kDeviceOta, "[{}] re-opening serial port: \"{}\" with baudrate: {}", slave_id, port, baud);
  SerialConnection conn = connect_serial_port(port, baudrate_to_bps(baud));

  // The token is stored under the control's lock so another holder of the control can stop both
  // tasks.
  auto token = CancellationToken::make();
  {
    DfuControlLock lock(control->mu);
    control->serial_listener_cancel = token;
  }
  auto state = std::make_shared<DfuSerialContext>();
  // The size is read before the image is moved into the state.
  state->image_size = image.size;
  state->image = std::move(image);
  state->writer = conn.writer;
  state->dfu_control = control;
  state->slave_id = slave_id;
  state->token = token;
  state->inactivity_limit = options.inactivity_limit;
  state->last_command = query;
  // Starts the inactivity clock now, so the watch does not end the update before any reply
  // arrives.
  state->note_progress();

  spawn_on_runtime([reader = std::move(conn.reader), state] { run_dfu_serial_listener(reader, state); });
  spawn_on_runtime([state] { run_dfu_inactivity_watch(state); });

  log_debug(kDeviceOta, "[{}] Sending DFU get_info_req command, {} bytes: {}", slave_id, query.size(),
            logged_bytes(query));
  // The query goes out only after both tasks are spawned and the reader belongs to the listener.
  serial_write(conn.writer, query);
}

}  // namespace

void enter_ota_mode(DeviceContext& ctx, uint8_t slave_id) {
  log_warn(targets::kApiSystemConfig, "send EnterOta command, slave_id: {}, protocol: {}", slave_id, ctx.protocol());
  if (ctx.protocol() == ProtocolType::Can) {
    // Over CAN 2.0, slave IDs above 15 are rejected. Example: slave 3 gives frame id 3 * 128 +
    // 0x4E = 462.
    if (slave_id > 15) fail("Invalid slave ID");
    const uint32_t id = uint32_t{slave_id} * 128 + kCanEnterOtaCommand;
    send_can_frame(slave_id, id, {kCanParamEnterOta, 0x01});
    CanFrame reply = receive_can_frame(slave_id, id, 1);
    // A reply id of 0 is taken as no reply.
    if (reply.id == 0) fail("No response from slave");
    log_debug(targets::kApiSystemConfig, "enter_ota_mode, resp_can_id: {:02X}, data: {}", reply.id, reply.data);
    return;
  }
  // CAN FD hands also take the register write below.
  if (!ctx.has_modbus_client() && !ctx.canfd_master_id()) fail("Operation requires Modbus or CAN FD protocol");
  log_debug(targets::kApiSystemConfig, "Sending Modbus EnterOta command to register: 0x{:04X}", kEnterOtaRegister);
  write_single_register(ctx, slave_id, kEnterOtaRegister, 1, true);
}

void start_dfu_tesso2(DeviceContext& ctx, uint8_t slave_id, const std::string& firmware_path,
                      DfuStateObserver on_state, DfuProgressObserver on_progress, const DfuTesso2Options& options) {
  const ProtocolType protocol = ctx.protocol();
  // CAN 2.0 contexts have no Modbus client, so they are let through by protocol.
  if (!ctx.has_modbus_client() && !ctx.canfd_master_id() && protocol != ProtocolType::Can) {
    log_debug(kDeviceOta, "start_dfu_tesso2, but is not Modbus or CAN device");
    fail("invalid protocol type");
  }
  // The file is checked and loaded before any state changes, so a bad file leaves the registry
  // entry untouched.
  check_path_logged(firmware_path);
  DfuImage image = load_dfu_file(firmware_path);
  log_info(kDeviceOta, "[{}] start_dfu", slave_id);

  std::shared_ptr<DeviceEntry> entry = get_or_create_device_entry(slave_id);
  DeviceEntryLock entry_lock = lock_device_entry(*entry);
  const std::shared_ptr<DfuControl> control = entry->dfu;
  {
    DfuControlLock lock(control->mu);
    // A busy update fails here and keeps its state.
    if (dfu_busy(control->state)) {
      log_warn(kDeviceOta, "[{}] start_dfu, while dfu is not available, state: {}", slave_id, control->state);
      fail("dfu is not available");
    }
    begin_dfu_update(*control, std::move(on_state), std::move(on_progress));
  }
  // From here any throw leaves the update Aborted; the guard is disarmed only once the start
  // sequence completes.
  DfuAbortGuard guard(control);

  log_info(kDeviceOta, "[{}] enter OTA mode, protocol type: {}", slave_id, protocol);
  // Used only by the serial listener; a failed Modbus baud query falls back to this default.
  Baudrate baud = Baudrate::Baud460800;
  if (is_can(protocol)) {
    DfuControlLock lock(control->mu);
    count_dfu_over_can(*control);
  } else if (protocol == ProtocolType::Modbus) {
    try {
      baud = ops::get_serial_port_baudrate(ctx, slave_id);
      log_info(kDeviceOta, "[{}] Device baudrate: {}", slave_id, baud);
    } catch (const std::exception& e) {
      log_warn(kDeviceOta, "[{}] Failed to get device baudrate: {}, using default 460800", slave_id,
               error_message(e));
      baud = Baudrate::Baud460800;
    }
  }

  // The baud rate is read before this call.
  enter_ota_mode(ctx, slave_id);

  DfuCommand query;
  query.max_len = dfu_max_len(protocol);
  query.command = kDfuDeviceInfo;
  query.protocol = protocol;
  if (is_can(protocol)) {
    std::vector<uint8_t> reply = send_can_dfu_command(ctx, slave_id, encode_dfu_can_command(query));
    run_can_dfu_transfer(ctx, slave_id, protocol, image, control, std::move(reply));
  } else {
    start_serial_listener(ctx, slave_id, baud, std::move(image), control, encode_dfu_command(query, slave_id),
                          options);
  }
  guard.disarm();
}

}  // namespace nimbal
