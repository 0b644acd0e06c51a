/*
 * Simulates a USB CAN FD adapter behind the usb::Context, Device and DeviceHandle interfaces, with
 * optional extra USB devices beside it. Every simulated object shares one State through a
 * shared_ptr, guarded by its mutex; HalvexSimAdapter's setters script that State and its accessors
 * return copies of what was recorded. A caller lists devices, opens the adapter, claims an
 * interface, sends control requests that set bit timing and start channels, then exchanges 80-byte
 * frames over bulk transfers. Bytes written out are cut into frames, recorded, echoed back and
 * passed to a connected SimCanBus when their channel is started; frames on that bus come back as
 * queued bulk-in reads.
 */
#include "sim/halvex_adapter.h"

#include <algorithm>
#include <deque>

namespace nimbal::sim {

namespace {

// The vendor and product ids that the default identity reports.
constexpr uint16_t kHalvexVendor = 0x1D50;
constexpr uint16_t kHalvexProduct = 0x606F;
// Each frame is 80 bytes: twelve header bytes, 64 data bytes at offsets 12 to 75, and the
// timestamp at 76.
constexpr size_t kFrameBytes = 80;

// Writes v little-endian into out[at] to out[at + 3], which must already exist; 0x11223344 becomes
// 44 33 22 11.
void le32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads four little-endian bytes, starting from the highest so each shift moves earlier bytes up;
// 44 33 22 11 gives 0x11223344.
uint32_t rd32(const std::vector<uint8_t>& in, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + i];
  return v;
}

// Smallest FD length code that holds n bytes.
uint8_t sim_dlc(size_t n) {
  // Scans the sizes in ascending order: 9 bytes gives code 9 (12 bytes), 0 gives code 0, and
  // anything over 64 falls through to 15.
  static const size_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  for (uint8_t c = 0; c < 16; ++c) {
    if (n <= sizes[c]) return c;
  }
  return 15;
}

size_t sim_dlc_bytes(uint8_t dlc) {
  // Codes above 15 are read as 64 bytes, so a bad length code never indexes past the table.
  static const size_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  return dlc < 16 ? sizes[dlc] : 64;
}

usb::ConfigDescriptor default_config() {
  // The endpoint attribute 0x02 marks a bulk endpoint, which endpoint_of_claimed requires; 0x81 is
  // the IN endpoint (high bit set) and 0x02 the OUT endpoint.
  usb::AltSetting alt{0, 0, {{0x81, 0x02}, {0x02, 0x02}}};
  usb::ConfigDescriptor c;
  c.interfaces.push_back(usb::Interface{{alt}});
  return c;
}

}  // namespace

std::vector<uint8_t> gs_frame_bytes(uint32_t echo_id, uint32_t id_word, uint8_t dlc, uint8_t channel, uint8_t flags,
                                    const std::vector<uint8_t>& data, uint32_t timestamp) {
  // Data beyond 64 bytes is dropped and byte 11 stays zero; dlc is written as given and is not
  // checked against data.size().
  std::vector<uint8_t> out(kFrameBytes, 0);
  le32(out, 0, echo_id);
  le32(out, 4, id_word);
  out[8] = dlc;
  out[9] = channel;
  out[10] = flags;
  for (size_t i = 0; i < data.size() && i < 64; ++i) out[12 + i] = data[i];
  le32(out, 76, timestamp);
  return out;
}

std::vector<uint8_t> gs_rx_frame(const HalvexBusFrame& f, uint32_t timestamp) {
  // An extended id sets the top bit and keeps 29 bits, while a standard id keeps 11 bits: id 0x123
  // gives 0x00000123 when standard and 0x80000123 when extended. Flag 0x02 marks FD and 0x04
  // bit-rate switching.
  uint32_t word = f.extended ? (0x80000000u | (f.id & 0x1FFFFFFFu)) : (f.id & 0x7FFu);
  uint8_t flags = static_cast<uint8_t>((f.fd ? 0x02 : 0) | (f.brs ? 0x04 : 0));
  return gs_frame_bytes(0xFFFFFFFFu, word, sim_dlc(f.data.size()), f.channel, flags, f.data, timestamp);
}

std::vector<uint8_t> gs_error_frame(uint8_t channel, uint32_t error_bits, std::vector<uint8_t> data) {
  // Sets bit 29 of the id word together with the given error bits; dlc is always 8, and data fills
  // the data bytes up to 64.
  return gs_frame_bytes(0xFFFFFFFFu, 0x20000000u | error_bits, 8, channel, 0, data, 0x55);
}

// Everything here is read and written only with mu held; bus callbacks reach it through a
// weak_ptr, so they do nothing once it is gone.
struct HalvexSimAdapter::State {
  mutable std::mutex mu;
  bool present = true;
  std::vector<SimUsbDevice> others;
  // SIZE_MAX puts the adapter after every other device, because device_list clamps the position to
  // the list length.
  size_t adapter_pos = SIZE_MAX;
  SimUsbDevice identity{kHalvexVendor, kHalvexProduct, 3, 7, "Halvex Robotics", "USB2CANFD", "HX00042", false, false};
  usb::ConfigDescriptor config = default_config();
  uint8_t channels = 2;
  std::map<uint8_t, uint32_t> data_rates;  // from each channel's last data bit timing
  // Caps the bytes of the channel-configuration reply; 12 is the whole reply.
  size_t config_reply_length = 12;
  // While true, a claim throws the busy text unless that handle turned auto-detach on first.
  bool kernel_driver_bound = true;
  // Each string that is set makes the matching call throw with that text; fail_ctrl works per
  // request number and applies to every device's handle, not only the adapter's.
  std::optional<std::string> fail_context, fail_list, fail_config, fail_reset, fail_claim;
  std::map<uint8_t, std::string> fail_ctrl;

  std::vector<std::string> calls;
  std::vector<HalvexControlRequest> controls;
  std::vector<HalvexWrittenFrame> written;
  std::vector<HalvexBusFrame> bus;
  size_t in_reads = 0;
  size_t out_transfers = 0;
  size_t handles = 0;
  // A channel is present only between a start request and a stop request.
  std::map<uint8_t, uint32_t> started;  // channel -> mode flags

  struct InEntry {
    usb::Status status;
    std::string text;
    std::vector<uint8_t> bytes;
  };
  // Each entry is the whole result of one bulk-in read; one entry may hold several frames.
  std::deque<InEntry> in;
  // When on, every frame that goes out on the bus is queued back as an in-read carrying its own
  // raw bytes.
  bool echo = true;
  std::map<uint8_t, SimCanBus*> buses;
  std::deque<HalvexOutStep> out_script;
  // Holds written bytes that do not yet make a whole frame, across transfers, so a frame split
  // over two writes is still parsed.
  std::vector<uint8_t> out_partial;

  // True only when an alternate setting of the claimed interface lists ep with bulk attributes;
  // any other endpoint fails the transfer.
  bool endpoint_of_claimed(int claimed, uint8_t ep) const {
    for (const auto& itf : config.interfaces) {
      for (const auto& alt : itf.alt_settings) {
        if (alt.interface_number != claimed) continue;
        for (const auto& e : alt.endpoints) {
          if (e.address == ep && (e.attributes & 3) == 2) return true;
        }
      }
    }
    return false;
  }
};

namespace {

using State = HalvexSimAdapter::State;

class SimHandle : public usb::DeviceHandle {
 public:
  SimHandle(std::shared_ptr<State> st, SimUsbDevice info, bool adapter)
      : st_(std::move(st)), info_(std::move(info)), adapter_(adapter) {}

  ~SimHandle() override {
    // Balances the count that SimDevice::open raises for adapter handles, so open_handles returns
    // to zero once all of them are destroyed.
    std::lock_guard lk(st_->mu);
    if (adapter_) {
      st_->calls.push_back("close");
      --st_->handles;
    }
  }

  void reset_device() override {
    std::lock_guard lk(st_->mu);
    if (adapter_) st_->calls.push_back("reset");
    // The call is logged before the scripted failure, so a test sees the reset attempt.
    if (adapter_ && st_->fail_reset) throw usb::UsbCallError(usb::Status::Failed, *st_->fail_reset);
  }

  bool set_auto_detach_kernel_driver(bool enable) override {
    std::lock_guard lk(st_->mu);
    if (adapter_) st_->calls.push_back(enable ? "auto_detach=1" : "auto_detach=0");
    auto_detach_ = enable;
    return true;
  }

  void claim_interface(uint8_t number) override {
    // A scripted failure comes first, then the busy check; claimed_ changes only when both pass,
    // so a failed claim leaves bulk transfers refused.
    std::lock_guard lk(st_->mu);
    if (adapter_) st_->calls.push_back("claim " + std::to_string(number));
    if (adapter_ && st_->fail_claim) throw usb::UsbCallError(usb::Status::Failed, *st_->fail_claim);
    // The kernel's own driver holds the interface unless it is detached.
    if (st_->kernel_driver_bound && !auto_detach_) {
      throw usb::UsbCallError(usb::Status::Failed, HalvexSimAdapter::kBusyText);
    }
    claimed_ = number;
  }

  void release_interface(uint8_t number) override {
    std::lock_guard lk(st_->mu);
    if (adapter_) st_->calls.push_back("release " + std::to_string(number));
    // Releasing a number that is not the claimed one only logs the call.
    if (claimed_ == number) claimed_ = -1;
  }

  std::string string_descriptor_ascii(uint8_t index) override {
    // Indices 1, 2 and 3 match those that device_descriptor reports for non-empty strings; an
    // empty string or any other index throws the pipe text.
    std::lock_guard lk(st_->mu);
    if (index == 1 && !info_.manufacturer.empty()) return info_.manufacturer;
    if (index == 2 && !info_.product.empty()) return info_.product;
    if (index == 3 && !info_.serial.empty()) return info_.serial;
    throw usb::UsbCallError(usb::Status::Failed, HalvexSimAdapter::kPipeText);
  }

  size_t control_transfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                          std::span<uint8_t> data, std::chrono::milliseconds) override {
    // Every request is recorded before any failure; OUT data is copied, while an IN request
    // records only its length.
    std::lock_guard lk(st_->mu);
    HalvexControlRequest rec{request_type, request, value, index, {}, data.size()};
    bool in = (request_type & 0x80) != 0;
    if (!in) rec.data.assign(data.begin(), data.end());
    st_->controls.push_back(rec);
    if (auto it = st_->fail_ctrl.find(request); it != st_->fail_ctrl.end()) {
      throw usb::UsbCallError(usb::Status::Failed, it->second);
    }
    if (!adapter_) throw usb::UsbCallError(usb::Status::Failed, HalvexSimAdapter::kPipeText);
    // The configuration query carries channels - 1 in byte 3: two channels give 1. The reply is
    // cut to the smallest of the buffer, the 12 reply bytes and config_reply_length, so with a
    // length of 3 the channel byte is not sent.
    if (request_type == 0xC1 && request == 5) {
      std::vector<uint8_t> reply = {0, 0, 0, static_cast<uint8_t>(st_->channels - 1), 2, 0, 0, 0, 1, 0, 0, 0};
      size_t n = std::min({data.size(), reply.size(), st_->config_reply_length});
      std::copy_n(reply.begin(), n, data.begin());
      return n;
    }
    // Requests 1 and 7 accept any 20-byte payload. For request 7, words 0, 4 and 8 of 7, 4 and 4
    // give 16 quanta, and a brp word of 1 gives 80000000 / 16 = 5000000 for channel value; a brp
    // of 0 keeps any earlier rate.
    if (request_type == 0x41 && (request == 1 || request == 7) && data.size() == 20) {
      if (request == 7) {
        // The adapter's CAN clock runs at 80 MHz; a bit is 1 + prop + phase1 + phase2 quanta of brp clocks.
        const uint64_t quanta = 1ull + rd32(rec.data, 0) + rd32(rec.data, 4) + rd32(rec.data, 8);
        const uint64_t brp = rd32(rec.data, 16);
        if (brp != 0) st_->data_rates[static_cast<uint8_t>(value)] = static_cast<uint32_t>(80'000'000ull / (brp * quanta));
      }
      return data.size();
    }
    if (request_type == 0x41 && request == 2 && data.size() == 8) {
      // Mode word 1 starts the channel and stores the flags word from byte 4; any other mode stops
      // it. A channel number at or beyond the count throws before either happens.
      uint32_t mode = rd32(rec.data, 0);
      uint8_t ch = static_cast<uint8_t>(value);
      if (ch >= st_->channels) throw usb::UsbCallError(usb::Status::Failed, HalvexSimAdapter::kPipeText);
      if (mode == 1) {
        st_->started[ch] = rd32(rec.data, 4);
      } else {
        st_->started.erase(ch);
      }
      return data.size();
    }
    // Any other request, or a known one with the wrong length, fails like an unsupported request.
    throw usb::UsbCallError(usb::Status::Failed, HalvexSimAdapter::kPipeText);
  }

  usb::TransferResult bulk_transfer(uint8_t endpoint, std::span<uint8_t> data, std::chrono::milliseconds) override {
    std::vector<std::pair<SimCanBus*, HalvexBusFrame>> to_bus;
    usb::TransferResult result;
    {
      std::lock_guard lk(st_->mu);
      // Refused unless this is the adapter's handle, an interface is claimed and the endpoint is
      // bulk on it.
      if (!adapter_ || claimed_ < 0 || !st_->endpoint_of_claimed(claimed_, endpoint)) {
        return {usb::Status::Failed, 0, "Entity not found"};
      }
      if (endpoint & 0x80) {
        // Each read takes one queued entry, even when the buffer is smaller; bytes past the buffer
        // are dropped, not kept for the next read.
        ++st_->in_reads;
        if (st_->in.empty()) return {usb::Status::Timeout, 0, HalvexSimAdapter::kTimeoutText};
        auto e = std::move(st_->in.front());
        st_->in.pop_front();
        size_t n = std::min(e.bytes.size(), data.size());
        std::copy_n(e.bytes.begin(), n, data.begin());
        return {e.status, n, e.text};
      }
      ++st_->out_transfers;
      // With the script used up, a default-constructed step applies. Only max_bytes of a write are
      // taken: with 50, the first 50 bytes of an 80-byte frame wait in out_partial until the next
      // write brings the other 30.
      HalvexOutStep step;
      if (!st_->out_script.empty()) {
        step = st_->out_script.front();
        st_->out_script.pop_front();
      }
      size_t n = std::min(step.max_bytes, data.size());
      st_->out_partial.insert(st_->out_partial.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      while (st_->out_partial.size() >= kFrameBytes) {
        std::vector<uint8_t> raw(st_->out_partial.begin(), st_->out_partial.begin() + kFrameBytes);
        st_->out_partial.erase(st_->out_partial.begin(), st_->out_partial.begin() + kFrameBytes);
        if (auto f = take_written(raw)) {
          if (auto b = st_->buses.find(f->channel); b != st_->buses.end()) to_bus.emplace_back(b->second, *f);
        }
      }
      // The text is reported only for a status other than Completed.
      result = {step.status, n, step.status == usb::Status::Completed ? std::string() : step.text};
    }
    // Out on the buses, with the sim's lock released: their nodes answer at once.
    for (const auto& [bus, f] : to_bus) bus->transmit(SimCanFrame{f.id, f.data, f.fd, f.extended});
    return result;
  }

 private:
  // Records a written frame (lock held); returns it when it goes out on the bus.
  std::optional<HalvexBusFrame> take_written(const std::vector<uint8_t>& raw) {
    // Every whole frame is recorded, started or not; only a frame on a started channel reaches the
    // bus, with data cut to its length code (code 9 keeps 12 bytes). Its echo is queued here,
    // before any answer the bus nodes queue after transmit.
    HalvexWrittenFrame w;
    w.echo_id = rd32(raw, 0);
    w.id_word = rd32(raw, 4);
    w.dlc = raw[8];
    w.channel = raw[9];
    w.flags = raw[10];
    w.reserved = raw[11];
    w.data.assign(raw.begin() + 12, raw.begin() + 76);
    w.timestamp = rd32(raw, 76);
    w.raw = raw;
    st_->written.push_back(w);
    auto started = st_->started.find(w.channel);
    if (started == st_->started.end()) return std::nullopt;
    HalvexBusFrame f;
    f.channel = w.channel;
    // Decodes the id word exactly as gs_rx_frame builds it.
    f.extended = (w.id_word & 0x80000000u) != 0;
    f.id = f.extended ? (w.id_word & 0x1FFFFFFFu) : (w.id_word & 0x7FFu);
    f.fd = (w.flags & 0x02) != 0;
    f.brs = (w.flags & 0x04) != 0;
    f.data.assign(w.data.begin(), w.data.begin() + static_cast<ptrdiff_t>(sim_dlc_bytes(w.dlc)));
    st_->bus.push_back(f);
    if (st_->echo) st_->in.push_back({usb::Status::Completed, {}, raw});
    return f;
  }

  std::shared_ptr<State> st_;
  SimUsbDevice info_;
  bool adapter_;
  bool auto_detach_ = false;
  int claimed_ = -1;
};

class SimDevice : public usb::Device {
 public:
  SimDevice(std::shared_ptr<State> st, SimUsbDevice info, bool adapter)
      : st_(std::move(st)), info_(std::move(info)), adapter_(adapter) {}

  usb::DeviceDescriptor device_descriptor() override {
    // This check runs without the lock because info_ is this object's own copy.
    if (info_.descriptor_fails) throw usb::UsbCallError(usb::Status::Failed, HalvexSimAdapter::kIoText);
    // The string indices are 1, 2 and 3 only for non-empty strings, and 0 otherwise, matching what
    // string_descriptor_ascii will answer.
    return {info_.vendor_id, info_.product_id, static_cast<uint8_t>(info_.manufacturer.empty() ? 0 : 1),
            static_cast<uint8_t>(info_.product.empty() ? 0 : 2), static_cast<uint8_t>(info_.serial.empty() ? 0 : 3)};
  }

  usb::ConfigDescriptor active_config_descriptor() override {
    std::lock_guard lk(st_->mu);
    if (adapter_ && st_->fail_config) throw usb::UsbCallError(usb::Status::Failed, *st_->fail_config);
    // Devices other than the adapter report an empty configuration.
    return adapter_ ? st_->config : usb::ConfigDescriptor{};
  }

  uint8_t bus_number() override { return info_.bus; }
  uint8_t device_address() override { return info_.address; }

  std::unique_ptr<usb::DeviceHandle> open() override {
    std::lock_guard lk(st_->mu);
    if (adapter_) st_->calls.push_back("open");
    // The failure is thrown before the count rises, so a refused open leaves open_handles
    // unchanged.
    if (info_.open_fails) {
      throw usb::UsbCallError(usb::Status::Failed, "Access denied (insufficient permissions)");
    }
    if (adapter_) ++st_->handles;
    return std::make_unique<SimHandle>(st_, info_, adapter_);
  }

 private:
  std::shared_ptr<State> st_;
  SimUsbDevice info_;
  bool adapter_;
};

class SimContext : public usb::Context {
 public:
  explicit SimContext(std::shared_ptr<State> st) : st_(std::move(st)) {}

  // The list is built afresh on each call, with devices copying their information at that moment.
  // The adapter is inserted at adapter_pos clamped to the list length: with two other devices,
  // position 1 gives other, adapter, other. It is left out while present is false.
  std::vector<std::shared_ptr<usb::Device>> device_list() override {
    std::lock_guard lk(st_->mu);
    if (st_->fail_list) throw usb::UsbCallError(usb::Status::Failed, *st_->fail_list);
    std::vector<std::shared_ptr<usb::Device>> out;
    for (const auto& d : st_->others) out.push_back(std::make_shared<SimDevice>(st_, d, false));
    if (st_->present) {
      size_t pos = std::min(st_->adapter_pos, out.size());
      out.insert(out.begin() + static_cast<ptrdiff_t>(pos), std::make_shared<SimDevice>(st_, st_->identity, true));
    }
    return out;
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace

HalvexSimAdapter::HalvexSimAdapter() : st_(std::make_shared<State>()) {}
// Detaches each callback so the buses stop calling into a State this adapter no longer manages.
HalvexSimAdapter::~HalvexSimAdapter() {
  for (auto& [bus, handle] : attachments_) bus->detach(handle);
}

std::unique_ptr<usb::Context> HalvexSimAdapter::create_context() {
  std::lock_guard lk(st_->mu);
  // On success the context shares this adapter's State, so later setters reach devices it lists.
  if (st_->fail_context) throw usb::UsbCallError(usb::Status::Failed, *st_->fail_context);
  return std::make_unique<SimContext>(st_);
}

// Setters take effect at the next call that reads them; devices already listed keep the identity
// they copied.
void HalvexSimAdapter::set_present(bool present) {
  std::lock_guard lk(st_->mu);
  st_->present = present;
}
void HalvexSimAdapter::add_device(SimUsbDevice dev) {
  std::lock_guard lk(st_->mu);
  st_->others.push_back(std::move(dev));
}
void HalvexSimAdapter::set_adapter_position(size_t index) {
  std::lock_guard lk(st_->mu);
  st_->adapter_pos = index;
}
void HalvexSimAdapter::set_adapter_identity(SimUsbDevice identity) {
  std::lock_guard lk(st_->mu);
  st_->identity = std::move(identity);
}
void HalvexSimAdapter::set_config(usb::ConfigDescriptor config) {
  std::lock_guard lk(st_->mu);
  st_->config = std::move(config);
}
void HalvexSimAdapter::set_channel_count(uint8_t channels) {
  std::lock_guard lk(st_->mu);
  st_->channels = channels;
}
void HalvexSimAdapter::set_config_reply_length(size_t length) {
  std::lock_guard lk(st_->mu);
  st_->config_reply_length = length;
}
void HalvexSimAdapter::set_kernel_driver_bound(bool bound) {
  std::lock_guard lk(st_->mu);
  st_->kernel_driver_bound = bound;
}
void HalvexSimAdapter::fail_context(std::string text) {
  std::lock_guard lk(st_->mu);
  st_->fail_context = std::move(text);
}
void HalvexSimAdapter::fail_device_list(std::string text) {
  std::lock_guard lk(st_->mu);
  st_->fail_list = std::move(text);
}
void HalvexSimAdapter::fail_config_descriptor(std::string text) {
  std::lock_guard lk(st_->mu);
  st_->fail_config = std::move(text);
}
void HalvexSimAdapter::fail_reset(std::string text) {
  std::lock_guard lk(st_->mu);
  st_->fail_reset = std::move(text);
}
void HalvexSimAdapter::fail_claim(std::string text) {
  std::lock_guard lk(st_->mu);
  st_->fail_claim = std::move(text);
}
void HalvexSimAdapter::fail_control(uint8_t request, std::string text) {
  std::lock_guard lk(st_->mu);
  st_->fail_ctrl[request] = std::move(text);
}

std::vector<std::string> HalvexSimAdapter::calls() const {
  std::lock_guard lk(st_->mu);
  return st_->calls;
}
// Empty until a request-7 timing with a non-zero brp arrives for that channel.
std::optional<uint32_t> HalvexSimAdapter::data_bitrate(uint8_t channel) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->data_rates.find(channel);
  if (it == st_->data_rates.end()) return std::nullopt;
  return it->second;
}
std::vector<HalvexControlRequest> HalvexSimAdapter::control_requests() const {
  std::lock_guard lk(st_->mu);
  return st_->controls;
}
std::vector<HalvexWrittenFrame> HalvexSimAdapter::written_frames() const {
  std::lock_guard lk(st_->mu);
  return st_->written;
}
std::vector<HalvexBusFrame> HalvexSimAdapter::bus_frames() const {
  std::lock_guard lk(st_->mu);
  return st_->bus;
}
size_t HalvexSimAdapter::bulk_in_reads() const {
  std::lock_guard lk(st_->mu);
  return st_->in_reads;
}
size_t HalvexSimAdapter::bulk_out_transfers() const {
  std::lock_guard lk(st_->mu);
  return st_->out_transfers;
}
size_t HalvexSimAdapter::open_handles() const {
  std::lock_guard lk(st_->mu);
  return st_->handles;
}
bool HalvexSimAdapter::channel_started(uint8_t channel) const {
  std::lock_guard lk(st_->mu);
  return st_->started.count(channel) != 0;
}
uint32_t HalvexSimAdapter::channel_mode_flags(uint8_t channel) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->started.find(channel);
  return it == st_->started.end() ? 0 : it->second;
}
// Only logs and transfer counters are cleared; open handles, started channels, data rates, queued
// reads and partial written bytes stay.
void HalvexSimAdapter::clear_records() {
  std::lock_guard lk(st_->mu);
  st_->calls.clear();
  st_->controls.clear();
  st_->written.clear();
  st_->bus.clear();
  st_->in_reads = 0;
  st_->out_transfers = 0;
}

void HalvexSimAdapter::push_in(std::vector<uint8_t> bytes) {
  std::lock_guard lk(st_->mu);
  st_->in.push_back({usb::Status::Completed, {}, std::move(bytes)});
}
// All frames go into one entry, so one read returns them together: three frames make 240 bytes,
// provided the buffer holds them.
void HalvexSimAdapter::push_in_frames(const std::vector<HalvexBusFrame>& frames) {
  std::vector<uint8_t> all;
  for (const auto& f : frames) {
    auto one = gs_rx_frame(f);
    all.insert(all.end(), one.begin(), one.end());
  }
  push_in(std::move(all));
}
void HalvexSimAdapter::push_in_failure(usb::Status status, std::string text, std::vector<uint8_t> bytes) {
  std::lock_guard lk(st_->mu);
  st_->in.push_back({status, std::move(text), std::move(bytes)});
}
size_t HalvexSimAdapter::pending_in() const {
  std::lock_guard lk(st_->mu);
  return st_->in.size();
}
void HalvexSimAdapter::set_echo(bool on) {
  std::lock_guard lk(st_->mu);
  st_->echo = on;
}
// Outgoing frames for this channel go to the bus, and the attached callback turns each bus frame
// into a queued read. An id above 0x7FF is marked extended, and bit-rate switching copies the FD
// flag.
void HalvexSimAdapter::connect_bus(uint8_t channel, SimCanBus& bus) {
  {
    std::lock_guard lk(st_->mu);
    st_->buses[channel] = &bus;
  }
  std::weak_ptr<State> weak = st_;
  int handle = bus.attach([weak, channel](const SimCanFrame& f) {
    auto st = weak.lock();
    if (!st) return;
    HalvexBusFrame rx{channel, f.id, f.extended || f.id > 0x7FF, f.fd, f.fd, f.data};
    std::lock_guard lk(st->mu);
    st->in.push_back({usb::Status::Completed, {}, gs_rx_frame(rx)});
  });
  attachments_.emplace_back(&bus, handle);
}
void HalvexSimAdapter::script_bulk_out(std::vector<HalvexOutStep> steps) {
  std::lock_guard lk(st_->mu);
  // Replaces any steps not yet used.
  st_->out_script.assign(steps.begin(), steps.end());
}

}  // namespace nimbal::sim
