/*
 * Runs a first-generation update over the serial port with protobuf messages. start_dfu_tesso1
 * claims the slave's DfuControl, gets the device into its bootloader through a Modbus register
 * write or a protobuf enter-OTA request on an earlier connection, reopens the port at bootloader
 * speed and spawns two tasks: a listener that pushes bytes into a MsgParser once forwarding is on,
 * and run_transfer_driver, which reads parsed messages and through handle_protobuf_dfu_resp
 * answers enter-OTA with the image information and each data reply with the chunk at the offset it
 * names, read with pread from the open trailer file. Each task stops on its own token, stored in
 * the control. Default timing is a process-wide value under a mutex.
 */
#include "dfu/dfu_tesso1.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "device/register_ops.h"
#include "dfu/device_registry.h"
#include "dfu/dfu_tesso2.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/runtime.h"
#include "proto/frame.h"
#include "proto/json.h"
#include "proto/msg_parser.h"
#include "proto/requests.h"

namespace nimbal {

namespace {

using targets::kDeviceOta;
namespace np = ::nimbal_proto;
using Clock = std::chrono::steady_clock;

// Enter-OTA triggers sent at most this many times while the state stays Starting.
constexpr int kTriggerAttempts = 5;
// Requests of the transfer go to the motor board.
constexpr uint8_t kTransferId = proto::module::kApp;

// Steady-clock ticks for last_reply_ns.
int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

// What the transfer driver owns.
struct Tesso1Transfer {
  // Shared by the driver task and start_dfu_tesso1, which sets watching once the triggers are
  // sent.
  Tesso1Transfer(proto::MsgParser::Subscription s, std::shared_ptr<CancellationToken> tk,
                 std::shared_ptr<DfuControl> c, SerialWriter w, DfuTrailerFile img, uint8_t id,
                 const DfuTesso1Timing& tm)
      : sub(std::move(s)), token(std::move(tk)), control(std::move(c)), writer(std::move(w)), image(std::move(img)),
        slave_id(id), timing(tm) {}

  proto::MsgParser::Subscription sub;
  std::shared_ptr<CancellationToken> token;
  std::shared_ptr<DfuControl> control;
  SerialWriter writer;
  DfuTrailerFile image;
  uint8_t slave_id = 0;
  DfuTesso1Timing timing;
  // Set once the start sequence is over; from then on silence counts.
  std::atomic<bool> watching{false};
  // Moved on each reply from the updated module.
  std::atomic<int64_t> last_reply_ns{0};
};

// Ends the update that `token` belongs to; an update that has already ended
// (its tokens are cancelled) and any later one are left alone.
void abort_if_busy(DfuControl& c, const CancellationToken& token) {
  // The tokens of an update are cancelled when it ends, so a later update started with new tokens
  // is not touched.
  DfuControlLock lock(c.mu);
  if (!token.is_cancelled() && dfu_busy(c.state)) set_dfu_state(c, DfuState::Aborted);
}

// Acknowledged data chunks, the most frequent reply, are logged at debug level instead of info.
bool routine_ack(const np::UMtrToApp& m) {
  return m.has_ota_resp() && m.ota_resp().cmd_code() == np::OtaCmd::OTACMD_SEND_FW_DATA &&
         m.ota_resp().cmd_status() == np::OtaCmdStatus::OK_FW_DATA_ACCEPTED;
}

// A reply without a next offset yields 0, the start of the image.
uint32_t requested_offset(const np::MtrOtaResp& r) {
  return r.has_cmd_extra_info() && r.cmd_extra_info().extra_case() == np::ExtraInfo::kNextOffsetExpected
             ? r.cmd_extra_info().next_offset_expected()
             : 0;
}

// Logging must not throw, so a failed conversion prints "err".
std::string json_or_err(const google::protobuf::Message& m) {
  try {
    return proto::to_json(m);
  } catch (const std::exception&) {
    return "err";
  }
}

// Sends the trailer's version, size and CRC as the firmware information; the device answers with
// the offset it wants first.
void send_validate_info(Tesso1Transfer& t) {
  const DfuFileTrailer& tr = t.image.trailer;
  log_info(kDeviceOta, "[{}] Sending dfu_validate_info: version={}, size={}, crc32=0x{:X}", t.slave_id, tr.version,
           tr.file_size, tr.crc32);
  np::UAppToMtr msg;
  np::OtaOpReq* req = msg.mutable_ota_operation_request();
  req->set_cmd_code(np::OtaCmd::OTACMD_SEND_FW_INFO);
  req->mutable_firmware_info()->set_ota_version(tr.version);
  req->mutable_firmware_info()->set_image_size(tr.file_size);
  req->mutable_firmware_info()->set_crc32(tr.crc32);
  std::vector<uint8_t> bytes = proto::encode_app_to_mtr(std::move(msg), kTransferId);
  log_info(kDeviceOta, "[{}] Generated dfu_validate_info cmd bytes ({} bytes): {::02X}", t.slave_id, bytes.size(),
           bytes);
  serial_write_spawn(t.writer, bytes);
  log_info(kDeviceOta, "[{}] dfu_validate_info cmd sent to serial writer task", t.slave_id);
}

// Sends the chunk at `offset`; `first` for the answer to the information.
void send_chunk(Tesso1Transfer& t, uint32_t offset, bool first) {
  // Offsets are bounded by the trailer's image size, not the file size.
  const uint32_t size = t.image.trailer.file_size;
  std::vector<uint8_t> chunk;
  try {
    // A read failure ends the update Aborted instead of sending a wrong chunk.
    chunk = read_ota_chunk(t.image.file, size, offset, first ? kTesso1FirstChunk : kTesso1NextChunk);
  } catch (const std::exception& e) {
    log_error(kDeviceOta, "Failed to read OTA data: {}", error_message(e));
    DfuControlLock lock(t.control->mu);
    set_dfu_state(*t.control, DfuState::Aborted);
    return;
  }
  // Empty only at offset equal to the image size; completion then arrives as OK_FW_UPDATED.
  if (chunk.empty()) {
    log_debug(kDeviceOta, "All OTA data sent, waiting for completion at offset {}", offset);
    return;
  }
  {
    DfuControlLock lock(t.control->mu);
    // A stopped update stays stopped.
    if (!dfu_busy(t.control->state)) return;
    // pending_offset marks the chunk being sent: a repeated request for the same offset while it
    // is being sent is dropped, and the value returns to -1 once the write is issued.
    if (t.control->pending_offset == static_cast<int32_t>(offset)) {
      if (first) {
        log_debug(kDeviceOta, "in queue, ignore message, offset: {}", offset);
      } else {
        log_info(kDeviceOta, "in queue, ignore message, offset: {}", offset);
      }
      return;
    }
    t.control->pending_offset = static_cast<int32_t>(offset);
    set_dfu_state(*t.control, DfuState::Transfer);
    // Progress counts bytes through this chunk: size 1000, offset 512 and a 488-byte chunk report
    // 1.0.
    if (offset != 0) {
      notify_dfu_progress(*t.control, static_cast<float>(offset + chunk.size()) / static_cast<float>(size));
    }
  }
  if (first) {
    log_debug(kDeviceOta, "Device validated FW info, send data, offset: {}", offset);
  } else {
    log_debug(kDeviceOta, "Device send FW data, offset: {}", offset);
  }
  // Pauses before the first chunk and before any restart at offset 0.
  if (first || offset == 0) std::this_thread::sleep_for(t.timing.reply_pause);
  np::UAppToMtr msg;
  np::OtaOpReq* req = msg.mutable_ota_operation_request();
  req->set_cmd_code(np::OtaCmd::OTACMD_SEND_FW_DATA);
  req->mutable_firmware_data()->set_offset(offset);
  req->mutable_firmware_data()->set_data(chunk.data(), chunk.size());
  serial_write_spawn(t.writer, proto::encode_app_to_mtr(std::move(msg), kTransferId));
  DfuControlLock lock(t.control->mu);
  t.control->pending_offset = -1;
}

void handle_protobuf_dfu_resp(Tesso1Transfer& t, const np::UMtrToApp& m) {
  const bool routine = routine_ack(m);
  if (routine) {
    log_debug(kDeviceOta, "[{}] handle_protobuf_dfu_resp: mtr_msg: {}", t.slave_id, json_or_err(m));
  } else {
    log_info(kDeviceOta, "[{}] handle_protobuf_dfu_resp: mtr_msg: {}", t.slave_id, json_or_err(m));
  }
  if (!m.has_ota_resp()) return;
  const np::MtrOtaResp& r = m.ota_resp();
  const int code = r.cmd_code();
  const int status = r.cmd_status();
  // Completion is taken from the status whatever the command code.
  if (status == np::OtaCmdStatus::OK_FW_UPDATED) {
    log_info(kDeviceOta, "OTA finished");
    DfuControlLock lock(t.control->mu);
    set_dfu_state(*t.control, DfuState::Completed);
    return;
  }
  // Codes outside this set are logged and dropped.
  if (code != 0 && code != 1 && code != 2 && code != 3 && code != 7) {
    log_info(kDeviceOta, "[{}] Received unknown ota cmd_code: {}", t.slave_id, code);
    return;
  }
  if (routine) {
    log_debug(kDeviceOta, "[{}] Processing OTA cmd: {}, status: {}", t.slave_id, r.cmd_code(), status);
  } else {
    log_info(kDeviceOta, "[{}] Processing OTA cmd: {}, status: {}", t.slave_id, r.cmd_code(), status);
  }
  switch (code) {
    case np::OtaCmd::OTACMD_ENTER_OTA: {
      if (status != np::OtaCmdStatus::OK_ENTER_OTA_PREP && status != np::OtaCmdStatus::OK_REBOOT_EXECUTED &&
          status != np::OtaCmdStatus::OK_OTA_STARTED) {
        log_info(kDeviceOta, "Device failed to enter OTA mode, status: {}", status);
        return;
      }
      {
        DfuControlLock lock(t.control->mu);
        const DfuState state = t.control->state;
        log_info(kDeviceOta, "[{}] Device entered OTA mode/prep, state: {}, status: {}", t.slave_id, state, status);
        // Only an update still Starting moves on, so a repeated enter-OTA reply does not send the
        // information twice; leaving Starting also stops the trigger loop.
        if (state != DfuState::Starting) {
          log_warn(kDeviceOta, "Device entered OTA mode, while dfu_state: {}", state);
          return;
        }
        t.control->pending_offset = -1;
        set_dfu_state(*t.control, DfuState::Started);
      }
      // The pause runs after the lock is released, so other users of the control are not held up.
      std::this_thread::sleep_for(t.timing.reply_pause);
      send_validate_info(t);
      return;
    }
    case np::OtaCmd::OTACMD_SEND_FW_INFO:
      if (status != np::OtaCmdStatus::OK_FW_INFO) {
        log_info(kDeviceOta, "Device failed to validate FW info, {}", json_or_err(r));
        return;
      }
      log_debug(kDeviceOta, "Device validated FW info");
      send_chunk(t, requested_offset(r), true);
      return;
    case np::OtaCmd::OTACMD_SEND_FW_DATA:
      // A non-OK status still sends the offset the device names, so the device's next offset
      // decides what is resent.
      if (status != np::OtaCmdStatus::OK_FW_DATA_ACCEPTED) {
        log_info(kDeviceOta, "Device send FW data, cmd_status, {}", status);
      }
      send_chunk(t, requested_offset(r), false);
      return;
    default:
      log_info(kDeviceOta, "OTA response, cmd_code: {}", code);
      return;
  }
}

// Replies come from the motor board the transfer addresses, or from the
// slave's own module.
bool from_updated_module(const proto::ParsedMessage& m, uint8_t slave_id) {
  return m.destination == proto::module::kApp &&
         (m.source == proto::module::kMotorBoard || m.source == proto::destination_for(slave_id));
}

void run_transfer_driver(std::shared_ptr<Tesso1Transfer> t) {
  for (;;) {
    if (t->token->is_cancelled()) {
      log_debug(kDeviceOta, "收到 abort 信号，listen_serial_stream exiting...");
      return;
    }
    // A 50 ms wait, so cancellation and silence are checked regularly.
    auto got = t->sub.recv(Clock::now() + std::chrono::milliseconds(50));
    using Status = proto::MsgParser::Channel::Status;
    if (got.status == Status::TimedOut) {
      // The inactivity limit only applies after the trigger phase has ended.
      if (t->watching.load() &&
          now_ns() - t->last_reply_ns.load() > std::chrono::nanoseconds(t->timing.inactivity_limit).count()) {
        DfuControlLock lock(t->control->mu);
        // Rechecked under the lock, since the update may have ended while waiting.
        if (!t->token->is_cancelled() && dfu_busy(t->control->state)) {
          log_warn(kDeviceOta, "[{}] No response from device for {} ms, update aborted", t->slave_id,
                   t->timing.inactivity_limit.count());
          set_dfu_state(*t->control, DfuState::Aborted);
        }
        // The driver returns whether or not it aborted.
        return;
      }
      continue;
    }
    if (got.status == Status::Closed) {
      log_debug(kDeviceOta, "Stream ended");
      abort_if_busy(*t->control, *t->token);
      return;
    }
    // Some parsed messages were missed; the driver ends the update instead of going on.
    if (got.status == Status::Lagged) {
      log_warn(kDeviceOta, "Stream error: Lagged({})", got.missed);
      abort_if_busy(*t->control, *t->token);
      return;
    }
    const proto::ParsedMessage& pm = *got.item;
    const auto* mtr = pm.message.nimbal.get_if<np::UMtrToApp>();
    if (mtr != nullptr && routine_ack(*mtr)) {
      log_debug(kDeviceOta, "[{}] Parsed a message from stream: {}", t->slave_id, pm.message);
    } else {
      log_info(kDeviceOta, "[{}] Parsed a message from stream: {}", t->slave_id, pm.message);
    }
    // Messages of other kinds are only logged.
    if (mtr == nullptr) continue;
    if (!from_updated_module(pm, t->slave_id)) {
      log_debug(kDeviceOta, "[{}] Ignoring a reply from module {}", t->slave_id, pm.source);
      continue;
    }
    // Only replies from the updated module refresh the inactivity clock.
    t->last_reply_ns.store(now_ns());
    handle_protobuf_dfu_resp(*t, *mtr);
  }
}

SerialConnection reopen_after_reboot(const std::string& port, uint64_t dfu_param, const DfuTesso1Timing& timing) {
  // Five attempts per unit of dfu_param, at least 15, with the product saturated instead of
  // overflowing: dfu_param 2 gives 15 and 10 gives 50, with reopen_pause between attempts.
  const uint64_t limit = std::max<uint64_t>(15, dfu_param > UINT64_MAX / 5 ? UINT64_MAX : 5 * dfu_param);
  for (uint64_t attempt = 1;; ++attempt) {
    try {
      // Each failure to open is retried; the last one throws.
      return connect_serial_port(port, kTesso1BootloaderBps);
    } catch (const std::exception&) {
      if (attempt >= limit) fail("Failed to re-open serial port {} after device reboot", port);
      std::this_thread::sleep_for(timing.reopen_pause);
    }
  }
}

}  // namespace

namespace {
std::mutex g_timing_mu;
// Copied out and in whole under g_timing_mu, so readers never see a partial update.
DfuTesso1Timing g_timing;
}  // namespace

DfuTesso1Timing dfu_tesso1_timing() {
  std::lock_guard lock(g_timing_mu);
  return g_timing;
}

void set_dfu_tesso1_timing(const DfuTesso1Timing& timing) {
  std::lock_guard lock(g_timing_mu);
  g_timing = timing;
}

void start_dfu_tesso1_on_context(DeviceContext& ctx, const std::string& firmware_path, DfuStateObserver on_state,
                                 DfuProgressObserver on_progress, uint64_t dfu_param, uint8_t slave_id,
                                 const DfuTesso1Timing& timing) {
  DfuTrailerFile image = load_tesso1_image(firmware_path);
  const std::string port = ctx.port_name();
  // A protobuf context first gets its own connection; otherwise the Modbus context is used
  // directly.
  Tesso1Route route = ctx.has_protobuf_ctx() ? prepare_protobuf_route(ctx, slave_id, timing)
                                             : Tesso1Route{.context = &ctx, .legacy_reader = nullptr, .legacy_writer = nullptr};
  start_dfu_tesso1(port, std::move(image), std::move(on_state), std::move(on_progress), std::move(route), dfu_param,
                   slave_id, timing);
}

DfuTrailerFile load_tesso1_image(const std::string& firmware_path) {
  // Path errors are thrown before any file is opened; load errors are logged and rethrown
  // unchanged.
  check_dfu_path(firmware_path);
  try {
    return load_dfu_trailer(firmware_path);
  } catch (const std::exception& e) {
    log_error(kDeviceOta, "Error loading ota file: {}", error_message(e));
    throw;
  }
}

std::vector<uint8_t> read_ota_chunk(const DfuFile& file, uint32_t image_size, uint32_t offset, size_t max) {
  // offset equal to image_size yields an empty chunk; anything past it throws.
  if (offset > image_size) fail("OTA offset {} exceeds image size {}", offset, image_size);
  const size_t n = std::min<size_t>(max, image_size - offset);
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    // pread takes absolute offsets and leaves the file position alone; end of file before n bytes
    // throws.
    ssize_t r = ::pread(file.fd(), out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("{}", std::strerror(errno));
    }
    if (r == 0) fail("failed to fill whole buffer");
    got += static_cast<size_t>(r);
  }
  return out;
}

Tesso1Route prepare_protobuf_route(DeviceContext& ctx, uint8_t slave_id, const DfuTesso1Timing& timing) {
  // Closing errors are dropped: the port is reopened right after.
  try {
    ctx.close();
  } catch (const std::exception&) {
  }
  SerialConnection conn = connect_serial_port(ctx.port_name(), ctx.serial_baudrate());
  // A parser of its own for the hand-info exchange; the update later uses a new one.
  auto parser = std::make_shared<proto::MsgParser>(std::to_string(slave_id), proto::ProtoType::Nimbal);
  auto token = CancellationToken::make();
  auto info_done = CancellationToken::make();
  spawn_on_runtime([sub = parser->subscribe(), info_done]() mutable {
    for (;;) {
      auto got = sub.recv(Clock::now() + std::chrono::milliseconds(50));
      using Status = proto::MsgParser::Channel::Status;
      // info_done ends this logging task even if the parser stays open.
      if (got.status == Status::Closed || info_done->is_cancelled()) return;
      if (got.status == Status::Lagged) {
        log_error(kDeviceOta, "Error receiving message: Lagged({})", got.missed);
      } else if (got.status == Status::Item) {
        log_debug(kDeviceOta, "Received message: {}", got.item->message);
        const auto* m = got.item->message.nimbal.get_if<np::UMtrToApp>();
        if (m != nullptr && m->has_hand_info_resp()) {
          log_info(kDeviceOta, "SN: {}, fwVersion: {}", m->hand_info_resp().board_sn(),
                   m->hand_info_resp().fw_version());
        }
      }
    }
  });
  spawn_on_runtime([reader = conn.reader, parser, token, slave_id] {
    listen_serial_stream(
        reader, [parser, slave_id](std::vector<uint8_t> chunk) { parser->push(std::to_string(slave_id), std::move(chunk)); },
        token);
  });
  // The two tasks keep their own references to the parser.
  parser.reset();
  np::UAppToMtr req;
  req.mutable_hand_info_req()->set_req(true);
  try {
    // A failed request is ignored; the hand info is only logged.
    serial_write_spawn(conn.writer, proto::encode_app_to_mtr(std::move(req), slave_id));
  } catch (const std::exception&) {
  }
  std::this_thread::sleep_for(timing.hand_info_pause);
  // Stops the listener task; the returned route keeps the reader and writer for the enter-OTA
  // request.
  token->cancel();
  info_done->cancel();
  return Tesso1Route{.context = nullptr, .legacy_reader = conn.reader, .legacy_writer = conn.writer};
}

void start_dfu_tesso1(const std::string& port_name, DfuTrailerFile image, DfuStateObserver on_state,
                      DfuProgressObserver on_progress, Tesso1Route route, uint64_t dfu_param, uint8_t slave_id,
                      const DfuTesso1Timing& timing) {
  // A route needs either a context or both legacy handles.
  if (route.context == nullptr && (!route.legacy_reader || !route.legacy_writer)) fail("error route");
  std::shared_ptr<DeviceEntry> entry = get_or_create_device_entry(slave_id);
  // The entry lock is held until this function returns, through the reboot waits and triggers.
  DeviceEntryLock entry_lock = lock_device_entry(*entry);
  const std::shared_ptr<DfuControl> control = entry->dfu;
  {
    DfuControlLock lock(control->mu);
    // Checked here to log the state and throw; begin_dfu_update then claims the control under the
    // same lock.
    if (dfu_busy(control->state)) {
      log_warn(kDeviceOta, "[{}] start_dfu, while dfu is not available, state: {}", slave_id, control->state);
      fail("dfu is not available");
    }
    log_debug(kDeviceOta, "[{}] start_dfu", slave_id);
    control->forwarding = false;
    begin_dfu_update(*control, std::move(on_state), std::move(on_progress));
  }
  // Any throw below, before the disarm, aborts the update that was just claimed.
  DfuAbortGuard guard(control);

  SerialConnection conn;
  if (route.context != nullptr) {
    DeviceContext& ctx = *route.context;
    if (!ctx.has_modbus_client()) fail("not a Modbus device");
    try {
      // A failed write is ignored; the reopen below decides whether the device came back.
      write_single_register(ctx, slave_id, kEnterOtaRegister, 1, true);
    } catch (const std::exception&) {
    }
    log_debug(kDeviceOta, "close modbus serial port");
    ctx.close();
    log_info(kDeviceOta, "wait {}s for device to enter OTA mode", dfu_param);
    // Waits dfu_param seconds, capped at one day.
    std::this_thread::sleep_for(std::chrono::seconds(std::min<uint64_t>(dfu_param, 86400)));
    log_debug(kDeviceOta, "re-open serial port: {}", port_name);
    conn = connect_serial_port(port_name, kTesso1BootloaderBps);
  } else {
    log_info(kDeviceOta, "[{}] send enter OTA mode command via legacy Protobuf connection", slave_id);
    try {
      serial_write_then_wait(route.legacy_writer, proto::encode_enter_ota_request(slave_id));
    } catch (const std::exception&) {
    }
    log_debug(kDeviceOta, "drop protobuf legacy serial handles");
    // The legacy handles are released before reopen_after_reboot opens the same port.
    route.legacy_reader.reset();
    route.legacy_writer.reset();
    log_info(kDeviceOta, "Awaiting for device to reboot and virtual port to re-mount (up to {}s)...", dfu_param);
    conn = reopen_after_reboot(port_name, dfu_param, timing);
  }

  log_debug(kDeviceOta, "[{}] start_listen_dfu_resp, file_size: {}, crc32: 0x{:x}, version: {}", slave_id,
            image.trailer.file_size, image.trailer.crc32, image.trailer.version);
  // token_a stops the driver and token_b the listener; stored in the control so ending the update
  // can cancel both.
  auto token_a = CancellationToken::make();
  auto token_b = CancellationToken::make();
  {
    DfuControlLock lock(control->mu);
    control->response_task_cancel = token_a;
    control->serial_listener_cancel = token_b;
  }
  auto parser = std::make_shared<proto::MsgParser>(std::to_string(slave_id), proto::ProtoType::Nimbal);
  // The subscription exists before the listener can push bytes, so no parsed message is lost to
  // the driver.
  auto transfer = std::make_shared<Tesso1Transfer>(parser->subscribe(), token_a, control, conn.writer,
                                                   std::move(image), slave_id, timing);
  log_debug(kDeviceOta, "[{}] Start listening for parse resp stream", slave_id);
  spawn_on_runtime([transfer] { run_transfer_driver(transfer); });
  log_debug(kDeviceOta, "[{}] Start listening for serial stream", slave_id);
  spawn_on_runtime([reader = conn.reader, parser, control, token_b, slave_id] {
    listen_serial_stream(
        reader,
        [parser, control, slave_id](std::vector<uint8_t> chunk) {
          bool forwarding;
          {
            DfuControlLock lock(control->mu);
            forwarding = control->forwarding;
          }
          // forwarding stays off until the trigger is sent, so bytes from the rebooting bootloader
          // never reach the parser.
          if (forwarding) {
            log_debug(kDeviceOta, "[{}] Received raw serial data, {} bytes: {::02X}", slave_id, chunk.size(), chunk);
            parser->push(std::to_string(slave_id), std::move(chunk));
          } else {
            log_debug(kDeviceOta, "[{}] Discarding pre-trigger stale raw serial data: {::02X}", slave_id, chunk);
          }
        },
        token_b);
    // The port is gone: an update still running cannot go on.
    abort_if_busy(*control, *token_b);
  });

  log_info(kDeviceOta, "waiting 4.0s for Bootloader to get ready...");
  std::this_thread::sleep_for(timing.ready_pause);
  log_info(kDeviceOta, "[{}] send enter OTA mode command (trigger/awaken)", slave_id);
  {
    DfuControlLock lock(control->mu);
    // Turned on before the first trigger, so the reply to it reaches the parser.
    control->forwarding = true;
  }
  np::UAppToMtr trigger_msg;
  trigger_msg.mutable_ota_operation_request()->set_cmd_code(np::OtaCmd::OTACMD_ENTER_OTA);
  const std::vector<uint8_t> trigger = proto::encode_app_to_mtr(std::move(trigger_msg), kTransferId);
  for (int attempt = 1; attempt <= kTriggerAttempts; ++attempt) {
    DfuState state;
    {
      DfuControlLock lock(control->mu);
      state = control->state;
    }
    // The driver moves the state to Started on the enter-OTA reply; an abort also leaves Starting,
    // and either ends the retries.
    if (state != DfuState::Starting) {
      log_info(kDeviceOta, "[{}] DFU state transitioned to {}, stopping trigger retries", slave_id, state);
      break;
    }
    log_info(kDeviceOta, "[{}] Sending trigger/awaken attempt {}/5", slave_id, attempt);
    try {
      serial_write_then_wait(conn.writer, trigger);
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(timing.trigger_pause);
  }
  // The inactivity clock starts now rather than at the last reply heard during the triggers.
  transfer->last_reply_ns.store(now_ns());
  transfer->watching.store(true);
  // From here the tasks and their tokens end the update; the guard must not abort it.
  guard.disarm();
}

}  // namespace nimbal
