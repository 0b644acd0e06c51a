/*
 * Drives a second-generation update over the serial port from the device's responses.
 * on_dfu_resp_serial_data buffers bytes under response_mu, skips the echo of the last command and
 * passes each parsed frame to handle_dfu_resp, which, under the control's mutex, answers device
 * info with start upgrade, an accepted start with chunk 0, each requested offset with that chunk
 * or Transfer Done, and ends the update on Transfer Done or Exit Upgrade. run_dfu_serial_listener
 * and run_dfu_inactivity_watch share the context and its token: the listener cancels the token as
 * it returns, which also ends the watch. The watch aborts when last_progress_ns, moved only by
 * reach_step, falls behind by the inactivity limit.
 */
#include "dfu/dfu_serial_response.h"

#include <poll.h>

#include <algorithm>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"

namespace nimbal {

namespace {

using targets::kDeviceOta;

// Steady clock, so changes of the wall clock neither trigger nor delay the inactivity abort.
int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Names for the log only; nothing branches on them.
std::string_view exit_reason_name(uint8_t reason) {
  switch (reason) {
    case 1: return "FirmwareVersionMismatch";
    case 2: return "HardwareVersionMismatch";
    case 3: return "FirmwareFileCorrupted";
    case 4: return "Unknown";
    default: return "InvalidReason";
  }
}

uint8_t device_id_of(const DfuResponse& r) {
  return std::visit([](const auto& v) { return v.slave_id; }, r);
}

// This update's listener has not been stopped and its state still runs.
bool update_running(const DfuSerialContext& s) {
  // Callers hold the control's mutex for the state read.
  return !s.token->is_cancelled() && dfu_busy(s.dfu_control->state);
}

// Writes a command and keeps it, so that its echo is not read as a reply.
void write_command(DfuSerialContext& s, const std::vector<uint8_t>& bytes) {
  // Stored under response_mu, which on_dfu_resp_serial_data holds around every call to
  // handle_dfu_resp.
  s.last_command = bytes;
  serial_write_spawn(s.writer, bytes);
}

// An exit-upgrade command reads the same as the reply that ends the update,
// so it is not kept: its echo ends the update as that reply would.
void write_exit_upgrade(DfuSerialContext& s) {
  s.last_command.clear();
  // The echo parses as an exit reply with status 4, logged as "Unknown", and sets Aborted.
  serial_write_spawn(s.writer, build_exit_upgrade(s.slave_id, 4, ProtocolType::Modbus));
}

// Steps of the dialogue, in order: the device info, the start accepted, then
// each offset asked for. Reaching a further step restarts the inactivity
// clock; a step heard again does not.
constexpr int64_t kStepDeviceInfo = 0;
constexpr int64_t kStepStarted = 1;
// Offset 0 is step 2 and offset 60 step 62, so any higher offset counts as further, while a
// repeated request for an earlier offset leaves the clock alone.
int64_t step_of_offset(uint32_t offset) { return 2 + int64_t{offset}; }

void reach_step(DfuSerialContext& s, int64_t step) {
  if (step <= s.furthest_step) return;
  s.furthest_step = step;
  s.note_progress();
}

void send_chunk(DfuSerialContext& s, uint32_t offset) {
  // The last chunk is shorter: for a 130-byte image, offset 120 sends 10 bytes.
  const uint64_t n = std::min<uint64_t>(s.image_size - offset, kDfuSerialChunk);
  std::span<const uint8_t> chunk(s.image.data.data() + offset, static_cast<size_t>(n));
  write_command(s, build_transfer_data(s.slave_id, offset, chunk, ProtocolType::Modbus));
}

}  // namespace

// Release pairs with the acquire load in run_dfu_inactivity_watch, which runs on another thread.
void DfuSerialContext::note_progress() noexcept { last_progress_ns.store(now_ns(), std::memory_order_release); }

void handle_dfu_resp(const DfuResponse& response, DfuSerialContext& s) {
  const uint8_t device = device_id_of(response);
  if (device != s.slave_id) {
    log_debug(kDeviceOta, "[{}] Ignoring response of device {:#04x}", s.slave_id, device);
    return;
  }
  DfuControl& c = *s.dfu_control;
  // Held through the whole handling, so state moves, progress and writes cannot interleave with an
  // abort from the listener or the watch.
  DfuControlLock lock(c.mu);
  if (!update_running(s)) {
    log_debug(kDeviceOta, "[{}] Update has ended, response ignored", s.slave_id);
    return;
  }

  if (auto* v = std::get_if<DfuVersionInfo>(&response)) {
    log_info(kDeviceOta, "Device ID: {:#04x}, Firmware Version: {}, Hardware Version: {}", v->slave_id,
             v->firmware_version, v->hardware_version);
    // begin_dfu_update already moved to Starting, so this normally does nothing, as set_dfu_state
    // ignores an unchanged state.
    set_dfu_state(c, DfuState::Starting);
    reach_step(s, kStepDeviceInfo);
    write_command(s, build_start_upgrade(s.slave_id, static_cast<uint32_t>(s.image_size), ProtocolType::Modbus));
  } else if (auto* st = std::get_if<DfuStartUpgrade>(&response)) {
    log_info(kDeviceOta, "Device ID: {:#04x}, Start Upgrade: {}", st->slave_id, st->status);
    if (st->status == 0) {
      log_info(kDeviceOta, "Start Upgrade: success");
      set_dfu_state(c, DfuState::Started);
      reach_step(s, kStepStarted);
      send_chunk(s, 0);
    } else {
      if (st->status == 1) {
        log_info(kDeviceOta, "Start Upgrade: pwd error");
      } else {
        log_info(kDeviceOta, "Start Upgrade: failed, status: {}", st->status);
      }
      // A refused start asks the device to leave; the update ends when the exit echo or reply
      // comes back.
      write_exit_upgrade(s);
    }
  } else if (auto* td = std::get_if<DfuTransferData>(&response)) {
    reach_step(s, step_of_offset(td->offset));
    // A request at or past the end means the device holds every byte, so the CRC of the whole
    // image follows.
    if (td->offset >= s.image_size) {
      log_info(kDeviceOta, "Send Transfer Done");
      write_command(s, build_transfer_done(td->slave_id, dfu_image_crc32(s.image.data), ProtocolType::Modbus));
    } else {
      const uint64_t n = std::min<uint64_t>(s.image_size - td->offset, kDfuSerialChunk);
      send_chunk(s, td->offset);
      set_dfu_state(c, DfuState::Transfer);
      // Progress counts the bytes up to the end of the chunk just sent: a 130-byte image at offset
      // 60 sends 60 bytes and reports 120/130.
      notify_dfu_progress(c, static_cast<float>(td->offset + n) / static_cast<float>(s.image_size));
    }
  } else if (auto* done = std::get_if<DfuTransferDone>(&response)) {
    log_info(kDeviceOta, "Device ID: {:#04x}, Transfer Done, status: {}", done->slave_id, done->status);
    try {
      // A non-zero status aborts and throws; the throw is caught so the parse loop keeps running.
      finish_dfu_transfer(c, done->status);
    } catch (const std::exception& e) {
      log_error(kDeviceOta, "[{}] {}", s.slave_id, e.what());
    }
  } else if (auto* ex = std::get_if<DfuExitUpgrade>(&response)) {
    log_error(kDeviceOta, "Device ID: {:#04x}, Exit Upgrade with reason: {} ({})", ex->slave_id, ex->status,
              exit_reason_name(ex->status));
    set_dfu_state(c, DfuState::Aborted);
  }
}

void on_dfu_resp_serial_data(DfuSerialContext& s, std::vector<uint8_t> bytes) {
  log_debug(kDeviceOta, "[{}] Received {} bytes from device: {::02X}", s.slave_id, bytes.size(), bytes);
  std::lock_guard lock(s.response_mu);
  std::vector<uint8_t>& buf = s.response_buffer;
  buf.insert(buf.end(), bytes.begin(), bytes.end());
  size_t start = 0;
  // Four bytes is the smallest frame; fewer stay buffered for the next call.
  while (buf.size() - start >= 4) {
    // Bytes before a header are skipped one at a time.
    if (buf[start] != kDfuFrameHeader) {
      ++start;
      continue;
    }
    std::span<const uint8_t> rest(buf.data() + start, buf.size() - start);
    const std::vector<uint8_t>& echo = s.last_command;
    // Checked before parsing because a command frame has the same framing and would parse as a
    // response of its own code; only a complete echo is skipped.
    if (!echo.empty() && rest.size() >= echo.size() && std::equal(echo.begin(), echo.end(), rest.begin())) {
      log_debug(kDeviceOta, "[{}] Echo of the last command, ignored", s.slave_id);
      start += echo.size();
      continue;
    }
    try {
      auto [response, consumed] = parse_dfu_response(rest);
      log_debug(kDeviceOta, "[{}] Successfully parsed DFU response, consumed {} bytes", s.slave_id, consumed);
      // The frame is consumed before it is handled, so handling does not see it again on a later
      // pass.
      start += consumed;
      handle_dfu_resp(response, s);
    } catch (const DfuParseError& e) {
      // A partial frame stays at the front of the buffer until more bytes arrive.
      if (e.kind() == DfuParseError::Kind::NotEnoughData) {
        log_debug(kDeviceOta, "[{}] Not enough data to parse, waiting for more...", s.slave_id);
        break;
      }
      log_warn(kDeviceOta, "[{}] Parse error: {}, discarding first byte", s.slave_id, e.what());
      ++start;
    } catch (const Error& e) {
      log_warn(kDeviceOta, "[{}] Parse error: {}, discarding first byte", s.slave_id, e.what());
      ++start;
    }
  }
  // The handled prefix is erased once, and the unconsumed tail stays for the next call.
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(start));
}

namespace {

// Ends the update of `s` when it still runs under this listener's token.
void abort_if_running(DfuSerialContext& s, std::string_view why) {
  DfuControl& c = *s.dfu_control;
  DfuControlLock lock(c.mu);
  // The token comparison leaves alone a later update that installed a different listener token.
  if (c.serial_listener_cancel != s.token || !dfu_busy(c.state)) return;
  log_warn(kDeviceOta, "[{}] {}, update aborted", s.slave_id, why);
  set_dfu_state(c, DfuState::Aborted);
}

}  // namespace

void run_dfu_serial_listener(SerialReader reader, std::shared_ptr<DfuSerialContext> state) {
  std::shared_ptr<CancellationToken> token = state->token;
  listen_serial_stream(
      std::move(reader), [state](std::vector<uint8_t> bytes) { on_dfu_resp_serial_data(*state, std::move(bytes)); },
      token);
  // A cancelled token means the update was already ended elsewhere; otherwise the stream ended on
  // its own, and a still running update is aborted.
  if (!token->is_cancelled()) abort_if_running(*state, "Serial listener stopped");
  // Wakes the inactivity watch.
  token->cancel();
}

void run_dfu_inactivity_watch(std::shared_ptr<DfuSerialContext> state) {
  const int64_t limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(state->inactivity_limit).count();
  for (;;) {
    // The deadline is recomputed each pass because reach_step may have moved last_progress_ns
    // meanwhile.
    const int64_t due = state->last_progress_ns.load(std::memory_order_acquire) + limit_ns;
    const int64_t left = due - now_ns();
    if (left <= 0) {
      abort_if_running(*state, fmt::format("No response from device for {} ms", state->inactivity_limit.count()));
      return;
    }
    pollfd p{state->token->wake_fd(), POLLIN, 0};
    // Rounded up to whole milliseconds, at least 1 and at most 60 s: 1.5 ms left waits 2 ms. The
    // poll also returns when the token's wake descriptor becomes readable.
    const int64_t ms = std::max<int64_t>(1, (left + 999'999) / 1'000'000);
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 60'000)));
    // After a wake a cancelled token ends the watch; otherwise the deadline is checked again.
    if (state->token->is_cancelled()) return;
  }
}

}  // namespace nimbal
