/*
 * Sets up the ZQWL adapter as the CAN link and carries CAN traffic through it. init_zqwl_device
 * checks both rates, opens or reuses the port under the device lock, configures and starts channel
 * 0, then takes ownership and installs the CAN 2.0 or CAN FD handlers. Each send builds a frame
 * and writes it under the lock. Each receive polls read_frame in a bounded loop, taking the lock
 * only for one read at a time, so senders can get in between attempts. close_zqwl_device
 * unregisters first and closes the port second.
 */
#include "links/zqwl/zqwl_driver.h"

#include <exception>
#include <optional>
#include <thread>

#include <fmt/ranges.h>

#include "foundation/can_registry.h"
#include "foundation/dfu_log_mask.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/ota_flag.h"
#include "links/can_reply.h"
#include "links/receive_pause.h"
#include "links/zqwl/zqwl_device.h"
#include "links/zqwl/zqwl_error.h"
#include "links/zqwl/zqwl_rates.h"

namespace nimbal {

namespace {

using std::chrono::milliseconds;
constexpr auto kTarget = targets::kZqwl;

// Unlike close_zqwl_port, this also empties the configuration reply queue, so replies from an
// earlier session cannot answer a later configuration read.
void clear_buffers(ZqwlDevice& dev) {
  dev.rx_buffer.clear();
  dev.frame_buffer.clear();
  dev.config_queue.clear();
}

// Configures the device under its lock; returns with the lock released.
void open_or_reuse(const std::string& port_name, uint8_t arb_code, uint8_t data_code) {
  auto& slot = zqwl_device_slot();
  std::lock_guard lk(slot.mu);
  ZqwlDevice& dev = slot.device;

  // A port whose far end hung up (the adapter was unplugged) carries
  // nothing any more: it is opened afresh instead.
  if (dev.port && dev.port_name == port_name && !dev.port->hung_up()) {
    log_info(kTarget, "ZQWL device already open on {}, reusing connection", port_name);
    // On the reuse path, stale frames from the previous session are dropped from both the local
    // buffers and the port's pending input.
    clear_buffers(dev);
    discard_zqwl_port(dev);
    return;
  }

  // This also drops a hung-up port or a port under another name; it does nothing when no port is
  // open.
  close_zqwl_port(dev);
  open_zqwl_port(dev, port_name, kZqwlSerialRate);
  try {
    config_can_channel(dev, 0, arb_code, data_code);
    start_can(dev, true, false);
  } catch (...) {
    // An unconfigured adapter must not be taken up again by the reuse path.
    close_zqwl_port(dev);
    throw;
  }
  log_info(kTarget, "⏳ Waiting for CAN to start...");
  // The adapter gets two settle pauses (100 ms, then 50 ms, about 150 ms in all). After each pause
  // everything the adapter sent while starting CAN is flushed, so the first real read sees only
  // new traffic.
  for (auto pause : {milliseconds(100), milliseconds(50)}) {
    std::this_thread::sleep_for(pause);
    clear_buffers(dev);
    discard_zqwl_port(dev);
  }
  log_debug(kTarget, "✅ Buffer cleared, ready to communicate");
}

// Whether the frame is extended depends only on the identifier's value: 0x7FF stays standard and
// 0x800 becomes extended. A CAN FD frame sets both fd_flag and id_flag; the selector and the other
// flag bits keep their defaults.
ZqwlFrame make_frame(uint32_t can_id, std::vector<uint8_t> data, bool fd) {
  ZqwlFrame f;
  f.data = std::move(data);
  f.can_id = can_id;
  f.extended = can_id > 0x7FF;
  f.fd_flag = fd;
  f.id_flag = fd;
  return f;
}

// The lock is held only for the write itself.
void send_locked(const ZqwlFrame& frame) {
  auto& slot = zqwl_device_slot();
  std::lock_guard lk(slot.mu);
  write_frame(slot.device, frame);
}

// One read_frame under the device lock.
ZqwlRead read_locked(std::optional<uint32_t> filter) {
  // The lock is released as soon as this one read returns.
  auto& slot = zqwl_device_slot();
  std::lock_guard lk(slot.mu);
  return read_frame(slot.device, filter);
}

}  // namespace

// Unregistering comes first, then the rates are checked before any port work, so an unsupported
// rate throws without touching the port.
void init_zqwl_device(const std::string& port_name, uint32_t arb_baud, uint32_t data_baud, bool can_fd) {
  std::optional<CanStopGuard> guard = unregister_can_adapter(CanOwner::Zqwl);

  auto arb_code = zqwl_arb_rate_code(arb_baud);
  if (!arb_code) throw ZqwlError::io_error(fmt::format("Unsupported arbitration baudrate: {}", arb_baud));
  auto data_code = zqwl_data_rate_code(data_baud);
  if (!data_code) throw ZqwlError::io_error(fmt::format("Unsupported data baudrate: {}", data_baud));

  open_or_reuse(port_name, *arb_code, *data_code);

  log_info(kTarget, "ZQWL {} device initialized: port={}, arb_baud={}, data_baud={}", can_fd ? "CANFD" : "CAN",
           port_name, arb_baud, data_baud);
  // Ownership and handlers are installed only after the port was opened and configured without a
  // throw.
  set_can_owner(CanOwner::Zqwl);
  if (can_fd) {
    install_can_tx_handler(zqwl_canfd_send);
    install_can_rx_handler(zqwl_canfd_receive);
  } else {
    install_can_tx_handler(zqwl_can_send);
    install_can_rx_handler(zqwl_can_receive);
  }
  // The guard, if any, is released on return (or on a throw above).
}

// Returns false only when unregistering is refused. Errors from closing the port are swallowed,
// and the result is then still true.
bool close_zqwl_device() noexcept {
  std::optional<CanStopGuard> guard;
  try {
    guard = unregister_can_adapter(CanOwner::Zqwl);
  } catch (const std::exception& e) {
    log_warn(kTarget, "{}", e.what());  // refused inside a CAN call: the adapter stays in use
    return false;
  }
  try {
    auto& slot = zqwl_device_slot();
    std::lock_guard lk(slot.mu);
    // Without an open port nothing is closed or logged.
    if (slot.device.port) {
      close_zqwl_port(slot.device);
      log_info(kTarget, "ZQWL CAN device closed");
    }
  } catch (...) {
  }
  return true;
}

void zqwl_can_send(uint8_t /*slave_id*/, uint32_t can_id, std::vector<uint8_t> data) {
  try {
    send_locked(make_frame(can_id, std::move(data), false));
  } catch (const ZqwlError& e) {
    fail("ZQWL send error: {}", e.what());
  }
}

void zqwl_canfd_send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) {
  log_debug(kTarget, "ZQWL CANFD TX: slave_id=0x{:02X}, can_id=0x{:08X}, data={}", slave_id, can_id, logged_bytes(data));
  try {
    send_locked(make_frame(can_id, std::move(data), true));
  } catch (const ZqwlError& e) {
    fail("ZQWL CANFD send error: {}", e.what());
  }
}

// The number of attempts depends on the request. Identifier 0 allows 200 unfiltered reads. A reply
// mode other than Single, or two or more expected frames, allows 5. Otherwise 2 are allowed; for
// example, identifier 0x123 in Single mode with one expected frame gets 2 reads.
CanFrame zqwl_can_receive(uint8_t /*slave_id*/, uint32_t expected_can_id, uint8_t expected_frames) {
  const CanReplyMode mode = can_reply_mode(expected_can_id);
  std::optional<uint32_t> filter;
  if (expected_can_id != 0) filter = expected_can_id;
  const int limit = expected_can_id == 0              ? 200
                    : mode != CanReplyMode::Single    ? 5
                    : expected_frames >= 2            ? 5
                                                      : 2;

  CanReplyGatherer reply(mode, expected_can_id, kTarget, true);
  for (int attempt = 0; attempt < limit; ++attempt) {
    ZqwlRead read;
    try {
      read = read_locked(filter);
    } catch (const ZqwlError& e) {
      log_warn(kTarget, "ZQWL receive error: {}", e.what());
      return CanFrame{};
    }
    std::optional<ZqwlFrame>& got = read.frame;
    if (!got) {
      // Bytes without a frame of ours: the next read may bring one at once.
      if (!read.bytes) receive_pause(milliseconds(attempt < 5 ? 2 : 5));
      continue;
    }
    log_debug(kTarget, "ZQWL CAN received frame - ID: 0x{:X}, Data: {::02X}", got->can_id, got->data);
    // add returns the finished frame once the gatherer considers the reply complete for its mode.
    if (auto done = reply.add(got->can_id, got->data)) return std::move(*done);
  }

  // Once the attempts run out, a partial reply is returned rather than nothing.
  if (reply.has_data()) {
    log_warn(kTarget, "ZQWL receive incomplete: got {} frames for CAN ID: 0x{:X}", reply.frames(), expected_can_id);
    return reply.take_partial();
  }
  if (expected_can_id == 0) {
    log_debug(kTarget, "ZQWL DFU receive timeout after {} attempts (~{}ms)", limit, limit * 10);
  } else {
    log_debug(kTarget, "ZQWL receive timeout after {} attempts for CAN ID: 0x{:X}", limit, expected_can_id);
  }
  return CanFrame{};
}

// Bits 16-23 of the expected identifier name the slave and bits 8-15 the master; for example,
// 0x00120300 gives slave 0x12 and master 0x03. Reads are unfiltered, so each frame of another pair
// is taken out of the buffer and lost. There are 200 attempts while OTA over CAN is active and 20
// otherwise.
CanFrame zqwl_canfd_receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t /*expected_frames*/) {
  const uint8_t expected_slave = static_cast<uint8_t>(expected_can_id >> 16);
  const uint8_t expected_master = static_cast<uint8_t>(expected_can_id >> 8);
  const bool dfu = ota_over_can_active();
  log_debug(kTarget,
            "ZQWL CANFD RX: waiting for response, slave_id=0x{:02X}, expected_can_id=0x{:08X}, "
            "expected_slave=0x{:02X}, expected_master=0x{:02X}, is_dfu={}",
            slave_id, expected_can_id, expected_slave, expected_master, dfu);
  const int limit = dfu ? 200 : 20;
  for (int attempt = 0; attempt < limit; ++attempt) {
    ZqwlRead read;
    try {
      read = read_locked(std::nullopt);
    } catch (const ZqwlError& e) {
      log_warn(kTarget, "ZQWL CANFD receive error: {}", e.what());
      return CanFrame{};
    }
    std::optional<ZqwlFrame>& got = read.frame;
    if (!got) {
      if (!read.bytes) receive_pause(milliseconds(attempt < 5 ? 1 : attempt < 10 ? 2 : 3));
      continue;
    }
    const ZqwlFrame& f = *got;
    const uint8_t slave = static_cast<uint8_t>(f.can_id >> 16);
    const uint8_t master = static_cast<uint8_t>(f.can_id >> 8);
    // The low byte is read as a payload length only for the log.
    const uint8_t payload_len = static_cast<uint8_t>(f.can_id);
    log_debug(kTarget,
              "ZQWL CANFD RX: received frame - can_id=0x{:08X}, slave_id=0x{:02X}, master_id=0x{:02X}, "
              "payload_len={}, data={::02X}",
              f.can_id, slave, master, payload_len, f.data);
    if (slave == expected_slave && master == expected_master) {
      log_debug(kTarget, "ZQWL CANFD RX: matched response for slave_id=0x{:02X}", slave_id);
      return CanFrame{f.can_id, f.data};
    }
    log_debug(kTarget,
              "ZQWL CANFD RX: frame not matched, expected slave=0x{:02X}/master=0x{:02X}, got "
              "slave=0x{:02X}/master=0x{:02X}",
              expected_slave, expected_master, slave, master);
  }
  {
    // On timeout the whole frame buffer is emptied, so leftover frames cannot be taken as the
    // answer to the next request.
    auto& slot = zqwl_device_slot();
    std::lock_guard lk(slot.mu);
    slot.device.frame_buffer.clear();
  }
  log_debug(kTarget, "ZQWL CANFD receive timeout after {} attempts (~{}ms) for slave_id=0x{:02X}, expected_can_id=0x{:08X}",
            limit, limit * 2, slave_id, expected_can_id);
  return CanFrame{};
}

}  // namespace nimbal
