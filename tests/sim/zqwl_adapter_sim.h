// A simulated ZQWL USB-CAN adapter on a pseudo-terminal. It answers the
// host's configuration packets, relays the host's CAN frame packets to a
// SimCanBus and the bus's frames back to the host, and injects heartbeats
// and garbage on request. Its packet code is its own, not the library's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/pty_device.h"
#include "sim/sim_can_bus.h"

namespace nimbal::sim {

class ZqwlAdapterSim {
 public:
  // One CAN frame packet the host sent, as decoded by the simulator.
  struct HostFrame {
    SimCanFrame frame;   // identifier, data, fd (flags bit 0), extended (flags bit 2)
    bool id_flag = false;  // byte 3 bit 7
    uint8_t flags = 0;     // byte 2 as sent
    Bytes packet;          // the whole packet
  };
  // Reply to one configuration packet (22 bytes as received); may be empty.
  using ConfigReply = std::function<Bytes(const Bytes& request)>;

  explicit ZqwlAdapterSim(SimCanBus& bus);
  ~ZqwlAdapterSim();
  ZqwlAdapterSim(const ZqwlAdapterSim&) = delete;
  ZqwlAdapterSim& operator=(const ZqwlAdapterSim&) = delete;

  const std::string& path() const { return pty_.path(); }
  PtyDevice& pty() { return pty_; }

  std::vector<Bytes> config_packets() const;
  // The data rate (bit/s) the host's last channel configuration set.
  std::optional<uint32_t> data_rate() const;
  std::vector<HostFrame> host_frames() const;
  // Host bytes that began no packet.
  size_t stray_bytes() const;
  bool wait_config_packets(size_t count, milliseconds timeout) const;
  bool wait_host_frames(size_t count, milliseconds timeout) const;
  void clear_received();

  // Default: each configuration packet is answered by the same packet marked
  // as a write. nullptr restores the default.
  void set_config_reply(ConfigReply reply);
  // A 17-byte heartbeat goes out before every frame relayed to the host.
  void set_heartbeat_before_frames(bool on);
  // Each frame relayed to the host leaves in two parts, `gap` apart (0: whole).
  void set_split_frames(milliseconds gap);

  // Unasked bytes towards the host.
  void inject_heartbeat(milliseconds delay = milliseconds(0));
  void inject_quad_heartbeat(milliseconds delay = milliseconds(0));
  void inject(Bytes raw, milliseconds delay = milliseconds(0));
  // A frame as the adapter reports one seen on the bus.
  void deliver(const SimCanFrame& frame, milliseconds delay = milliseconds(0));

  // The adapter's packet for one bus frame: fd frames carry flags bit 0 and
  // identifier bit 31 of the packet; extended frames flags bit 2.
  static Bytes encode(const SimCanFrame& frame);
  static Bytes heartbeat();
  static Bytes quad_heartbeat();
  static Bytes config_packet(uint8_t func_code, bool write, const std::vector<uint8_t>& data);

 private:
  Bytes on_host_bytes(std::span<const uint8_t> chunk);

  SimCanBus& bus_;
  int listener_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Bytes inbox_;
  std::vector<Bytes> configs_;
  std::vector<HostFrame> frames_;
  size_t stray_ = 0;
  ConfigReply config_reply_;
  bool heartbeat_before_frames_ = false;
  milliseconds split_gap_{0};
  PtyDevice pty_;  // last: its thread stops before the state above goes
};

}  // namespace nimbal::sim
