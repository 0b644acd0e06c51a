// A simulated Halvex USB CAN FD adapter behind the driver's USB interface.
// It keeps its own small codec for the 80-byte host frames (it never uses
// the library's), records what the host does and answers like the adapter:
// device configuration, bit timings, channel start, echoes of written frames.
// Each channel can be wired to a SimCanBus: frames written on a started
// channel go out on that bus, and what its nodes put on the bus comes back
// as received frames of the channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "links/halvex/usb_port.h"
#include "sim/sim_can_bus.h"

namespace nimbal::sim {

// A CAN frame on the simulated bus.
struct HalvexBusFrame {
  uint8_t channel = 0;
  uint32_t id = 0;
  bool extended = false;
  bool fd = false;
  bool brs = false;
  std::vector<uint8_t> data;
  friend bool operator==(const HalvexBusFrame&, const HalvexBusFrame&) = default;
};

// The sim's own host-frame codec.
std::vector<uint8_t> gs_frame_bytes(uint32_t echo_id, uint32_t id_word, uint8_t dlc, uint8_t channel, uint8_t flags,
                                    const std::vector<uint8_t>& data, uint32_t timestamp = 0);
// A frame received from the bus (echo id 0xFFFFFFFF) carrying `f`.
std::vector<uint8_t> gs_rx_frame(const HalvexBusFrame& f, uint32_t timestamp = 0x01020304);
// An error frame from the bus on `channel`.
std::vector<uint8_t> gs_error_frame(uint8_t channel, uint32_t error_bits = 0x004, std::vector<uint8_t> data = {0, 0x10});

struct HalvexControlRequest {
  uint8_t request_type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  std::vector<uint8_t> data;  // host to device: the payload; device to host: the buffer length in `length`
  size_t length = 0;
  friend bool operator==(const HalvexControlRequest&, const HalvexControlRequest&) = default;
};

// A frame the host wrote, as the adapter decodes it.
struct HalvexWrittenFrame {
  uint32_t echo_id = 0;
  uint32_t id_word = 0;
  uint8_t dlc = 0;
  uint8_t channel = 0;
  uint8_t flags = 0;
  uint8_t reserved = 0;
  std::vector<uint8_t> data;  // all 64 bytes of the data field
  uint32_t timestamp = 0;
  std::vector<uint8_t> raw;   // the 80 bytes
};

// One step of a bulk OUT script: move at most `max_bytes`, then report `status`.
struct HalvexOutStep {
  usb::Status status = usb::Status::Completed;
  size_t max_bytes = SIZE_MAX;
  std::string text;
};

// Any other device on the simulated bus.
struct SimUsbDevice {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint8_t bus = 1;
  uint8_t address = 1;
  // Empty: no string descriptor.
  std::string manufacturer{};
  std::string product{};
  std::string serial{};
  bool descriptor_fails = false;
  bool open_fails = false;
};

class HalvexSimAdapter : public usb::Backend {
 public:
  // libusb's texts, so the sim's failures read like the real ones.
  static constexpr const char* kTimeoutText = "Operation timed out";
  static constexpr const char* kIoText = "Input/Output Error";
  static constexpr const char* kPipeText = "Pipe error";
  static constexpr const char* kBusyText = "Resource busy";
  static constexpr const char* kNoDeviceText = "No such device (it may have been disconnected)";

  HalvexSimAdapter();
  ~HalvexSimAdapter() override;

  std::unique_ptr<usb::Context> create_context() override;

  // --- the bus ---
  void set_present(bool present);
  void add_device(SimUsbDevice dev);  // listed in the order added; the adapter's place via set_adapter_position
  void set_adapter_position(size_t index);
  void set_adapter_identity(SimUsbDevice identity);  // ids, strings, bus, address, failures
  void set_config(usb::ConfigDescriptor config);
  void set_channel_count(uint8_t channels);
  void set_config_reply_length(size_t length);
  void set_kernel_driver_bound(bool bound);
  void fail_context(std::string text);
  void fail_device_list(std::string text);
  void fail_config_descriptor(std::string text);
  void fail_reset(std::string text);
  void fail_claim(std::string text);
  void fail_control(uint8_t request, std::string text);

  // --- what the host did ---
  std::vector<std::string> calls() const;  // "open", "reset", "auto_detach=1", "claim 0", "release 0", "close"
  std::vector<HalvexControlRequest> control_requests() const;
  std::vector<HalvexWrittenFrame> written_frames() const;
  std::vector<HalvexBusFrame> bus_frames() const;  // frames that went out on a started channel
  size_t bulk_in_reads() const;
  size_t bulk_out_transfers() const;
  size_t open_handles() const;
  bool channel_started(uint8_t channel) const;
  // The data bit rate the host's last data bit timing of `channel` sets.
  std::optional<uint32_t> data_bitrate(uint8_t channel) const;
  uint32_t channel_mode_flags(uint8_t channel) const;
  void clear_records();

  // --- the bulk IN side: each entry is what one read returns ---
  void push_in(std::vector<uint8_t> bytes);
  void push_in_frames(const std::vector<HalvexBusFrame>& frames);  // several frames in one read
  void push_in_failure(usb::Status status, std::string text, std::vector<uint8_t> bytes = {});
  size_t pending_in() const;
  // Echo each written frame back (on by default).
  void set_echo(bool on);
  // Wires `channel` to `bus` (which must outlive the adapter); every frame
  // from the bus comes as its own read.
  void connect_bus(uint8_t channel, SimCanBus& bus);

  // --- the bulk OUT side ---
  void script_bulk_out(std::vector<HalvexOutStep> steps);

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::vector<std::pair<SimCanBus*, int>> attachments_;
};

}  // namespace nimbal::sim
