// One simulated hand reached over each link a device operation can take:
// Modbus RTU on a pseudo-terminal, the host's Modbus callbacks (on a Modbus
// RTU context, which they take precedence over), and CAN 2.0 frames
// through the host's CAN callbacks. Every link serves the same register
// model, so a test can compare what the hand heard and holds across links.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "device/device_context.h"
#include "sim/can_hand.h"
#include "sim/can_host.h"
#include "sim/canfd_hand.h"
#include "sim/modbus_hand_model.h"
#include "sim/modbus_host_front.h"
#include "sim/sim_modbus_hand.h"

namespace nimbal::testing {

// HostCallbacks: the read and write callbacks; HostOperation: the operation
// callback, completed from another thread.
// CanFd: Modbus in CAN FD frames through the host's CAN callbacks (master id
// kCanFdMaster); a link of second-generation hands, in none of the lists below.
enum class LinkKind { Rtu, HostCallbacks, HostOperation, Can2, CanFd };
inline constexpr uint8_t kCanFdMaster = 1;
std::string_view link_name(LinkKind k);
inline constexpr LinkKind kAllLinks[] = {LinkKind::Rtu, LinkKind::HostCallbacks, LinkKind::HostOperation,
                                         LinkKind::Can2};
inline constexpr LinkKind kRegisterLinks[] = {LinkKind::Rtu, LinkKind::HostCallbacks, LinkKind::HostOperation};

// One register write as the hand heard it.
struct HeardWrite {
  uint8_t slave;
  uint16_t address;
  std::vector<uint16_t> values;
  friend bool operator==(const HeardWrite&, const HeardWrite&) = default;
};

class HandLink {
 public:
  HandLink(LinkKind kind, std::initializer_list<std::pair<uint8_t, HardwareType>> slaves);
  ~HandLink();

  LinkKind kind() const { return kind_; }
  DeviceContext& ctx() { return *ctx_; }
  sim::ModbusHandModel& model() { return hand_->model(); }
  sim::CanHand& can_hand() { return *can_hand_; }
  sim::CanFdHand& canfd_hand() { return *canfd_hand_; }
  sim::CanHostBus& can_bus() { return *can_bus_; }

  // Register writes the hand heard (register links), in order.
  std::vector<HeardWrite> writes() const;
  // Frames the library handed to the host's CAN transmit callback.
  std::vector<sim::SimCanFrame> can_frames() const;
  // Nothing reached the hand on any path.
  bool nothing_sent() const;
  void clear();

 private:
  LinkKind kind_;
  std::unique_ptr<sim::SimModbusHand> hand_;
  std::unique_ptr<DeviceContext> ctx_;
  std::unique_ptr<sim::ModbusHostFront> host_front_;
  std::unique_ptr<sim::CanHand> can_hand_;
  std::unique_ptr<sim::CanFdHand> canfd_hand_;
  std::unique_ptr<sim::CanHostBus> can_bus_;
  size_t rtu_frames_before_ = 0;
};

}  // namespace nimbal::testing

template <>
struct fmt::formatter<nimbal::testing::LinkKind> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(nimbal::testing::LinkKind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(nimbal::testing::link_name(k), ctx);
  }
};
