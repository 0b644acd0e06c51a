/*
 * Keeps one Halvex adapter in a process-wide slot behind a mutex. It opens it over a replaceable
 * USB backend and registers send and receive handlers with the CAN registry. Receives pull one
 * frame at a time under the lock: from the frame buffer first, else from one bulk read. Frames for
 * other channels or identifiers go into the frame buffer for later callers. init_halvex_device
 * must run before the handlers exist; close_halvex_device removes them and then releases the USB
 * interface.
 */
#include "links/halvex/driver.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/can_registry.h"
#include "foundation/dfu_log_mask.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/ota_flag.h"
#include "links/can_reply.h"
#include "links/halvex/adapter_io.h"
#include "links/halvex/halvex_error.h"
#include "links/receive_pause.h"

namespace nimbal::halvex {

namespace {

using namespace std::chrono_literals;
constexpr auto kTarget = targets::kHalvex;

// The backend is atomic so that set_halvex_usb_backend can swap it while other threads open
// devices. Null falls back to libusb.
std::atomic<usb::Backend*> g_backend{nullptr};

usb::Backend& backend() {
  usb::Backend* b = g_backend.load();
  return b != nullptr ? *b : usb::libusb_backend();
}

// HALVEX_DEVICE and its device lock; never destroyed.
struct DeviceSlot {
  std::mutex lock;
  HalvexDevice dev;
};

DeviceSlot& slot() {
  // The slot is heap-allocated once and never deleted, so late calls still find a live lock.
  // Function-local static initialisation is thread-safe.
  static DeviceSlot* s = new DeviceSlot();
  return *s;
}

template <typename F>
auto usb_call(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const usb::UsbCallError& e) {
    throw HalvexError::usb(e.what());
  }
}

bool is_adapter(usb::Device& d) {
  // A device whose descriptor cannot be read is treated as not the adapter, so the search goes on.
  try {
    auto desc = d.device_descriptor();
    return desc.vendor_id == kVendorId && desc.product_id == kProductId;
  } catch (const usb::UsbCallError&) {
    return false;
  }
}

struct BulkSetting {
  uint8_t interface_number;
  uint8_t ep_in;
  uint8_t ep_out;
};

// The first setting with a bulk IN and a bulk OUT endpoint; the last of each it lists.
std::optional<BulkSetting> find_bulk_setting(const usb::ConfigDescriptor& config) {
  for (const auto& itf : config.interfaces) {
    for (const auto& alt : itf.alt_settings) {
      std::optional<uint8_t> in, out;
      for (const auto& ep : alt.endpoints) {
        // Interrupt and isochronous endpoints are skipped. If an alternate setting lists several
        // bulk endpoints in one direction, the later one wins.
        if ((ep.attributes & usb::kTransferTypeMask) != usb::kTransferTypeBulk) continue;
        if (ep.address & usb::kEndpointDirIn) {
          in = ep.address;
        } else {
          out = ep.address;
        }
      }
      if (in && out) return BulkSetting{alt.interface_number, *in, *out};
    }
  }
  return std::nullopt;
}

// Device lock held.
void open_halvex_usb(HalvexDevice& dev) {
  // The new context, list and handle live in locals until the end, so any throw before the commit
  // leaves dev as it was.
  std::unique_ptr<usb::Context> context = usb_call([] { return backend().create_context(); });
  auto devices = usb_call([&] { return context->device_list(); });
  std::shared_ptr<usb::Device> found;
  for (auto& d : devices) {
    if (is_adapter(*d)) {
      found = d;
      break;
    }
  }
  if (!found) throw HalvexError::device_not_found();
  auto setting = find_bulk_setting(usb_call([&] { return found->active_config_descriptor(); }));
  if (!setting) throw HalvexError::usb("No bulk endpoints found");

  std::unique_ptr<usb::DeviceHandle> handle = usb_call([&] { return found->open(); });
  try {
    // A reset failure only warns, and opening goes on.
    handle->reset_device();
  } catch (const usb::UsbCallError& e) {
    log_warn(kTarget, "Device reset failed (may be OK): {}", e.what());
  }
  uint8_t channels = 0;
  // claimed records whether the catch below has an interface to release before it rethrows.
  bool claimed = false;
  try {
    // On Linux the kernel binds its own CAN driver to this adapter: let the
    // claim detach it (and the release re-attach it).
    usb_call([&] { handle->set_auto_detach_kernel_driver(true); });
    usb_call([&] { handle->claim_interface(setting->interface_number); });
    claimed = true;
    channels = read_device_config(*handle);
  } catch (...) {
    if (claimed) {
      try {
        handle->release_interface(setting->interface_number);
      } catch (const usb::UsbCallError&) {
      }
    }
    throw;
  }
  log_info(kTarget, "Halvex USB2CANFD opened: interface={}, ep_in=0x{:02X}, ep_out=0x{:02X}, channels={}",
           setting->interface_number, setting->ep_in, setting->ep_out, channels);

  // Reopening over an existing handle releases and drops the old handle before the context is
  // replaced below.
  if (dev.handle) {
    try {
      dev.handle->release_interface(dev.interface_number);
    } catch (const usb::UsbCallError&) {
    }
    dev.handle.reset();
  }
  dev.handle = std::move(handle);
  dev.context = std::move(context);
  dev.interface_number = setting->interface_number;
  dev.ep_in = setting->ep_in;
  dev.ep_out = setting->ep_out;
  dev.channel_count = channels;
}

// Device lock held.
void close_halvex_usb(HalvexDevice& dev) noexcept {
  if (dev.handle) {
    try {
      dev.handle->release_interface(dev.interface_number);
    } catch (...) {
    }
    dev.handle.reset();
  }
  // The context is reset only after the handle. Buffered frames from the closed session are
  // dropped.
  dev.context.reset();
  dev.frame_buffer.clear();
  log_info(kTarget, "Halvex USB2CANFD closed");
}

// brought separates a read that carried only frames for others from an empty read; only an empty
// read leads to a pause.
struct Attempt {
  std::optional<GsHostFrame> frame;
  bool brought = false;  // a frame was buffered or the read brought frames
};

// One receive attempt (device lock held): a buffered frame, else one bulk read.
Attempt receive_buffered_frame(HalvexDevice& dev, uint8_t channel, std::optional<uint32_t> expected) {
  // With an expected identifier, only a buffered frame with that channel and identifier is taken.
  // Without one, any buffered frame of the channel is taken.
  auto buffered = expected ? dev.frame_buffer.pop(channel, *expected) : dev.frame_buffer.pop_any(channel);
  if (buffered) return {std::move(buffered), true};

  std::optional<GsHostFrame> result;
  std::vector<GsHostFrame> frames = read_host_frames(dev);
  const bool brought = !frames.empty();
  for (auto& f : frames) {
    // Frames whose echo id is not kRxEchoId are dropped and never buffered.
    if (f.echo_id != kRxEchoId) continue;
    if (f.is_error_frame()) {
      log_debug(kTarget, "CAN RX: skipping error frame can_id=0x{:X}, data={::02X}", f.can_id, f.data);
      continue;
    }
    // Frames for other channels are kept for receivers of those channels.
    if (f.channel != channel) {
      uint8_t ch = f.channel;
      uint32_t id = f.can_id;
      dev.frame_buffer.push(ch, id, std::move(f));
      continue;
    }
    // The first frame that matches becomes the result. Later frames of this channel, matching or
    // not, are buffered in arrival order.
    if (!result && (!expected || f.can_id == *expected)) {
      result = std::move(f);
    } else {
      uint32_t id = f.can_id;
      dev.frame_buffer.push(channel, id, std::move(f));
    }
  }
  return {std::move(result), brought};
}

// The lock is held for one attempt only, so pauses between attempts do not block senders.
Attempt attempt(uint8_t channel, std::optional<uint32_t> expected) {
  auto& s = slot();
  std::lock_guard lk(s.lock);
  return receive_buffered_frame(s.dev, channel, expected);
}

void send_frame(uint8_t channel, uint32_t can_id, const std::vector<uint8_t>& data, uint8_t flags) {
  GsHostFrame f;
  f.echo_id = 0;
  // The identifier is masked to 29 bits. Any identifier above the 11-bit range is sent as
  // extended: 0x7FF stays standard, 0x800 is extended.
  f.can_id = can_id & 0x1FFFFFFF;
  f.is_extended = can_id >= 0x800;
  f.dlc = dlc_for_length(data.size());
  f.channel = channel;
  f.flags = flags;
  f.data = data;
  auto& s = slot();
  std::lock_guard lk(s.lock);
  write_host_frame(s.dev, f);
}

CanFrame as_can_frame(GsHostFrame&& f) { return CanFrame{f.can_id, std::move(f.data)}; }

}  // namespace

// Passing null restores the libusb backend.
void set_halvex_usb_backend(usb::Backend* b) { g_backend.store(b); }

// Uses a context of its own and does not touch the open slot. If open fails, the row keeps its
// strings unset but still gets its bus and address.
std::vector<HalvexDeviceInfo> list_halvex_devices() {
  std::unique_ptr<usb::Context> context = usb_call([] { return backend().create_context(); });
  auto devices = usb_call([&] { return context->device_list(); });
  std::vector<HalvexDeviceInfo> rows;
  for (auto& d : devices) {
    usb::DeviceDescriptor desc;
    try {
      desc = d->device_descriptor();
    } catch (const usb::UsbCallError&) {
      continue;
    }
    if (desc.vendor_id != kVendorId || desc.product_id != kProductId) continue;
    HalvexDeviceInfo row;
    try {
      auto handle = d->open();
      auto text = [&](uint8_t index) -> std::optional<std::string> {
        // USB string index 0 means the device gives no such string.
        if (index == 0) return std::nullopt;
        try {
          return handle->string_descriptor_ascii(index);
        } catch (const usb::UsbCallError&) {
          return std::nullopt;
        }
      };
      row.manufacturer = text(desc.manufacturer_index);
      row.product = text(desc.product_index);
      row.serial_number = text(desc.serial_number_index);
    } catch (const usb::UsbCallError&) {
    }
    row.bus_number = d->bus_number();
    row.device_address = d->device_address();
    rows.push_back(std::move(row));
  }
  return rows;
}

// Opens the adapter only when no handle is held; an open handle is reused.
uint8_t ensure_halvex_open() {
  auto& s = slot();
  std::lock_guard lk(s.lock);
  if (!s.dev.handle) open_halvex_usb(s.dev);
  return s.dev.channel_count;
}

void init_halvex_device(uint8_t channel, bool fd, uint32_t arb_baud, uint32_t data_baud) {
  // Drains and removes an earlier opening's handlers; released last.
  std::optional<CanStopGuard> guard = unregister_can_adapter(CanOwner::Halvex);
  {
    auto& s = slot();
    std::lock_guard lk(s.lock);
    // When the handle is reused, frames left from earlier use are dropped.
    if (s.dev.handle) {
      log_info(kTarget, "Halvex device already open, reusing connection");
      s.dev.frame_buffer.clear();
    } else {
      open_halvex_usb(s.dev);
    }
    // Both bit timings are set before the start request, and all of it happens under the device
    // lock.
    configure_bitrates(s.dev, channel, arb_baud, data_baud);
    start_channel(s.dev, channel, fd, true);
    // Frames that arrive in the 100 ms after start are cleared below, so receivers see only
    // traffic that comes after initialisation.
    std::this_thread::sleep_for(100ms);
    s.dev.frame_buffer.clear();
  }
  log_info(kTarget, "Halvex {} device initialized: channel={}, arb_baud={}, data_baud={}", fd ? "CANFD" : "CAN",
           channel, arb_baud, data_baud);
  // The owner is set and the handlers are installed after the device lock is released. Each
  // handler captures the channel by value.
  set_can_owner(CanOwner::Halvex);
  if (fd) {
    install_can_tx_handler([channel](uint8_t slave, uint32_t id, std::vector<uint8_t> data) {
      halvex_canfd_send(channel, slave, id, data);
    });
    install_can_rx_handler([channel](uint8_t slave, uint32_t id, uint8_t frames) {
      return halvex_canfd_receive(channel, slave, id, frames);
    });
  } else {
    install_can_tx_handler([channel](uint8_t slave, uint32_t id, std::vector<uint8_t> data) {
      halvex_can_send(channel, slave, id, data);
    });
    install_can_rx_handler([channel](uint8_t slave, uint32_t id, uint8_t frames) {
      return halvex_can_receive(channel, slave, id, frames);
    });
  }
}

void close_halvex_device() noexcept {
  std::optional<CanStopGuard> guard;
  try {
    // Unregistering may throw, for example when called inside a CAN call. In that case the USB
    // device stays open.
    guard = unregister_can_adapter(CanOwner::Halvex);
  } catch (const std::exception& e) {
    log_warn(kTarget, "{}", e.what());  // refused inside a CAN call: the adapter stays in use
    return;
  }
  auto& s = slot();
  std::lock_guard lk(s.lock);
  close_halvex_usb(s.dev);
  log_info(kTarget, "Halvex CAN device closed");
}

// Send errors are passed to fail with the adapter's message. The slave id is not used.
void halvex_can_send(uint8_t channel, uint8_t, uint32_t can_id, const std::vector<uint8_t>& data) {
  try {
    send_frame(channel, can_id, data, 0);
  } catch (const HalvexError& e) {
    fail("Halvex send error: {}", e.what());
  }
}

void halvex_canfd_send(uint8_t channel, uint8_t slave_id, uint32_t can_id, const std::vector<uint8_t>& data) {
  log_debug(kTarget, "Halvex CANFD TX: slave_id=0x{:02X}, can_id=0x{:08X}, data={}", slave_id, can_id, logged_bytes(data));
  try {
    // FD frames are sent with bit-rate switching.
    send_frame(channel, can_id, data, kFlagFd | kFlagBrs);
  } catch (const HalvexError& e) {
    fail("Halvex CANFD send error: {}", e.what());
  }
}

CanFrame halvex_can_receive(uint8_t channel, uint8_t, uint32_t expected_can_id, uint8_t expected_frames) {
  // An expected identifier of 0 sets no filter, so the first frame on the channel is accepted.
  const CanReplyMode mode = can_reply_mode(expected_can_id);
  std::optional<uint32_t> filter;
  if (expected_can_id != 0) filter = expected_can_id;
  // The number of attempts depends on the request: 200 when any identifier is accepted, 10 for
  // MultiRead, sequenced or multi-frame single replies, otherwise 8.
  const int attempts = expected_can_id == 0            ? 200
                       : mode != CanReplyMode::Single  ? 10
                       : expected_frames >= 2          ? 10
                                                       : 8;

  CanReplyGatherer reply(mode, expected_can_id, kTarget, false);
  for (int i = 0; i < attempts; ++i) {
    Attempt a;
    try {
      a = attempt(channel, filter);
    } catch (const HalvexError& e) {
      // A USB error ends the receive with an empty frame and discards anything gathered.
      log_warn(kTarget, "Halvex receive error: {}", e.what());
      return CanFrame{};
    }
    std::optional<GsHostFrame>& got = a.frame;
    if (!got) {
      // Frames, none of them ours (an echo, say): the next read may bring one at once.
      if (!a.brought) receive_pause(i < 3 ? 1ms : i < 6 ? 2ms : 3ms);
      continue;
    }
    log_debug(kTarget, "Halvex CAN RX: got can_id=0x{:X}, expected=0x{:X}, data={::02X}", got->can_id,
              expected_can_id, got->data);
    if (auto done = reply.add(got->can_id, got->data)) return std::move(*done);
  }
  // If attempts run out mid-reply, whatever was gathered is returned under the expected
  // identifier.
  if (reply.has_data()) return reply.take_partial();
  log_debug(kTarget, "Halvex receive timeout for CAN ID: 0x{:X}", expected_can_id);
  return CanFrame{};
}

CanFrame halvex_canfd_receive(uint8_t channel, uint8_t slave_id, uint32_t expected_can_id, uint8_t) {
  // The slave byte is bits 16–23 and the master byte bits 8–15. For example, 0x00123400 waits for
  // slave 0x12 and master 0x34.
  uint8_t want_slave = static_cast<uint8_t>(expected_can_id >> 16);
  uint8_t want_master = static_cast<uint8_t>(expected_can_id >> 8);
  bool dfu = ota_over_can_active();
  log_debug(kTarget, "Halvex CANFD RX: waiting for slave=0x{:02X}, master=0x{:02X}, dfu={}", want_slave, want_master,
            dfu);
  // During OTA over CAN, the wait allows 200 attempts instead of 20.
  int attempts = dfu ? 200 : 20;
  auto& s = slot();
  for (int i = 0; i < attempts; ++i) {
    Attempt a;
    try {
      std::lock_guard lk(s.lock);
      if (i == 0 && s.dev.frame_buffer.size() > 10) {
        log_debug(kTarget, "Halvex CANFD RX: frame_buffer has {} frames before recv", s.dev.frame_buffer.size());
      }
      // No identifier filter is applied here. A frame of this channel that does not match is taken
      // and discarded, not put back in the buffer.
      a = receive_buffered_frame(s.dev, channel, std::nullopt);
    } catch (const HalvexError& e) {
      log_warn(kTarget, "Halvex CANFD receive error: {}", e.what());
      return CanFrame{};
    }
    std::optional<GsHostFrame>& got = a.frame;
    if (!got) {
      if (!a.brought) receive_pause(i < 5 ? 1ms : i < 10 ? 2ms : 3ms);
      continue;
    }
    uint8_t slave = static_cast<uint8_t>(got->can_id >> 16);
    uint8_t master = static_cast<uint8_t>(got->can_id >> 8);
    log_debug(kTarget, "Halvex CANFD RX: got can_id=0x{:08X}, slave=0x{:02X}, master=0x{:02X}", got->can_id, slave,
              master);
    if (slave == want_slave && master == want_master) {
      log_debug(kTarget, "Halvex CANFD RX: matched for slave_id=0x{:02X}", slave_id);
      return as_can_frame(std::move(*got));
    }
  }
  {
    std::lock_guard lk(s.lock);
    // On timeout the whole frame buffer is cleared, including frames held for other channels.
    s.dev.frame_buffer.clear();
  }
  log_debug(kTarget, "Halvex CANFD timeout for slave_id=0x{:02X}, expected_can_id=0x{:08X}", slave_id,
            expected_can_id);
  return CanFrame{};
}

}  // namespace nimbal::halvex
