/*
 * Drives a ZQWL adapter over one exclusively opened serial stream held in a ZqwlDevice. CAN and
 * config frames are written with a one-second limit, and reads arrive in chunks of up to 1024
 * bytes. Received bytes gather in rx_buffer, and process_rx_buffer sorts the parsed packets into
 * config_queue or frame_buffer. read_frame and read_config_frame serve from those stores first and
 * read from the port only when the stores have nothing to give. Serial errors become ZqwlError
 * io_error, and each operation that needs the port throws device_not_open while it is closed.
 */
#include "links/zqwl/zqwl_device.h"

#include <array>
#include <thread>

#include <fmt/ranges.h>

#include "foundation/dfu_log_mask.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "links/zqwl/zqwl_error.h"

namespace nimbal {

namespace {

constexpr auto kTarget = targets::kZqwl;
constexpr size_t kReadChunk = 1024;
// A write that the port does not take within this time fails instead of
// blocking the device lock for good.
constexpr auto kWriteLimit = std::chrono::seconds(1);

enum class ReadStep { Data, TimedOut, Empty };

// One read of up to 1024 bytes into the receive buffer.
ReadStep read_chunk(ZqwlDevice& dev, size_t& count, SerialClock::time_point deadline) {
  std::array<uint8_t, kReadChunk> buf;
  ReadResult r;
  try {
    r = dev.port->read(buf, deadline);
  } catch (const std::exception& e) {
    // The stream's error text is carried into the io_error.
    throw ZqwlError::io_error(e.what());
  }
  switch (r.outcome) {
    case ReadOutcome::TimedOut:
    case ReadOutcome::Cancelled:
      return ReadStep::TimedOut;
    case ReadOutcome::EndOfStream:
      return ReadStep::Empty;
    case ReadOutcome::Data:
      break;
  }
  if (r.count == 0) return ReadStep::Empty;
  count = r.count;
  dev.rx_buffer.insert(dev.rx_buffer.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.count));
  return ReadStep::Data;
}

void write_bytes(ZqwlDevice& dev, std::span<const uint8_t> bytes) {
  try {
    dev.port->write_all(bytes, SerialClock::now() + kWriteLimit);
  } catch (const std::exception& e) {
    throw ZqwlError::io_error(e.what());
  }
}

}  // namespace

ZqwlDeviceSlot& zqwl_device_slot() {
  static ZqwlDeviceSlot* slot = new ZqwlDeviceSlot;  // outlives every handler call at exit
  return *slot;
}

void open_zqwl_port(ZqwlDevice& dev, const std::string& port_name, uint32_t baud_rate) {
  SerialStreamPtr port;
  try {
    port = open_serial_port_exclusive(port_name, baud_rate);
  } catch (const std::exception& e) {
    throw ZqwlError::io_error(e.what());
  }
  // The device fields change only after the open has succeeded, so a failed open leaves the
  // earlier state as it was.
  dev.port = std::move(port);
  dev.port_name = port_name;
  log_debug(kTarget, "ZQWL device opened: {} @ {}bps", port_name, baud_rate);
}

void close_zqwl_port(ZqwlDevice& dev) {
  // Closing a device that is not open does nothing; otherwise both buffers are cleared, so a later
  // open starts with no stale bytes or frames.
  if (!dev.port) return;
  dev.port.reset();
  dev.port_name.reset();
  dev.rx_buffer.clear();
  dev.frame_buffer.clear();
  log_debug(kTarget, "ZQWL device closed");
}

void discard_zqwl_port(ZqwlDevice& dev) noexcept {
  if (!dev.port) return;
  try {
    dev.port->discard_pending();
  } catch (...) {
  }
}

void write_frame(ZqwlDevice& dev, const ZqwlFrame& frame) {
  if (!dev.port) throw ZqwlError::device_not_open();
  auto bytes = build_zqwl_frame(frame);
  log_debug(kTarget, "Sending CAN frame - ID: 0x{:X}, Data: {}", frame.can_id, logged_bytes(frame.data));
  write_bytes(dev, bytes);
}

ZqwlRead read_frame(ZqwlDevice& dev, std::optional<uint32_t> filter) {
  // A buffered frame that matches the filter is returned before the port is checked, so buffered
  // frames are served even with the port closed.
  if (auto f = dev.frame_buffer.take(filter)) {
    log_debug(kTarget, "Returning buffered frame - ID: 0x{:X}", f->can_id);
    return {std::move(f), true};
  }
  if (!dev.port) throw ZqwlError::device_not_open();
  // One deadline covers the whole call, however many chunks it reads.
  const auto deadline = SerialClock::now() + dev.read_timeout;
  ZqwlRead got;
  // A packet begun stays at the front of rx_buffer: its rest is on the way,
  // so it is read within the same time limit, and no longer.
  do {
    size_t count = 0;
    switch (read_chunk(dev, count, deadline)) {
      case ReadStep::TimedOut:
        log_trace(kTarget, "Read timeout");
        return got;
      case ReadStep::Empty:
        log_trace(kTarget, "No data available");
        return got;
      case ReadStep::Data:
        break;
    }
    // got.bytes tells the caller that bytes arrived even when no frame matched the filter.
    got.bytes = true;
    process_rx_buffer(dev.rx_buffer, dev.config_queue, dev.frame_buffer);
    got.frame = dev.frame_buffer.take(filter);
  } while (!got.frame && !dev.rx_buffer.empty() && SerialClock::now() < deadline);
  if (got.frame) {
    // Filtered reads log at Trace, unfiltered reads at Debug.
    log_at(filter ? Level::Trace : Level::Debug, kTarget, "Returning parsed frame - ID: 0x{:X}", got.frame->can_id);
  }
  return got;
}

void send_config_frame(ZqwlDevice& dev, const ConfigFrame& frame) {
  if (!dev.port) throw ZqwlError::device_not_open();
  auto bytes = build_config_frame(frame);
  log_debug(kTarget, "Sending config frame: {::02X}", bytes);
  write_bytes(dev, bytes);
}

ConfigFrame read_config_frame(ZqwlDevice& dev) {
  if (!dev.config_queue.empty()) {
    ConfigFrame f = dev.config_queue.front();
    dev.config_queue.pop_front();
    log_debug(kTarget, "Returning buffered config frame");
    return f;
  }
  // The time limit is checked only between reads, and each read gets a fresh full read_timeout, so
  // with a 100 ms timeout a read started at 99 ms may wait until 199 ms.
  const auto start = SerialClock::now();
  for (;;) {
    if (SerialClock::now() - start >= dev.read_timeout) throw ZqwlError::timeout();
    if (!dev.port) throw ZqwlError::device_not_open();
    const size_t before = dev.rx_buffer.size();
    size_t count = 0;
    if (read_chunk(dev, count, SerialClock::now() + dev.read_timeout) != ReadStep::Data) {
      // The 1 ms pause keeps an ended stream from being read in a tight loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    log_debug(kTarget, "Read {} bytes for config: {::02X}",
              count, std::span<const uint8_t>(dev.rx_buffer).subspan(before, count));
    process_rx_buffer(dev.rx_buffer, dev.config_queue, dev.frame_buffer);
    // Data frames parsed along the way stay in frame_buffer for read_frame.
    if (!dev.config_queue.empty()) {
      ConfigFrame f = dev.config_queue.front();
      dev.config_queue.pop_front();
      log_debug(kTarget, "Returning parsed config frame");
      return f;
    }
  }
}

void config_can_channel(ZqwlDevice& dev, uint8_t channel, uint8_t arb_code, uint8_t data_code) {
  ConfigFrame cf;
  cf.is_write = true;
  cf.func_code = 0x42;
  cf.data[0] = channel;
  // The arbitration and data codes are merged with OR into one byte; data[1] is left untouched.
  cf.data[2] = static_cast<uint8_t>(arb_code | data_code);
  send_config_frame(dev, cf);
  // Gives the adapter 10 ms to answer before the read. A missing reply is not an error, and any
  // ZqwlError from the read, an I/O error included, is only logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  try {
    read_config_frame(dev);
    log_debug(kTarget, "config_can_channel: consumed config response");
  } catch (const ZqwlError&) {
    log_debug(kTarget, "config_can_channel: no config response (OK, may arrive later)");
  }
}

void start_can(ZqwlDevice& dev, bool can0, bool can1) {
  ConfigFrame cf;
  cf.is_write = true;
  cf.func_code = 0x44;
  cf.data[0] = 1;
  cf.data[2] = can0 ? 1 : 0;
  cf.data[3] = can1 ? 1 : 0;
  send_config_frame(dev, cf);
  // The same pattern with 50 ms: a reply that comes late stays buffered for a later
  // read_config_frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  try {
    read_config_frame(dev);
    log_debug(kTarget, "start_can: consumed config response");
  } catch (const ZqwlError&) {
    log_debug(kTarget, "start_can: no config response (OK, may arrive later)");
  }
  log_info(kTarget, "✅ CAN channels enabled (CAN0={}, CAN1={})", can0, can1);
}

}  // namespace nimbal
