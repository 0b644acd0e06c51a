// Faults in the middle of an exchange on every link, through the C interface:
// the far end hangs up or goes silent, answers garbage or a corrupted reply,
// a host callback fails, an adapter disappears. Each row names the link, the
// fault and the phase (a getter, a spawned setter, a running data
// collector); the outcome must be a clear failure (NULL, an error record,
// counted collector errors), no hang, and the handle still closes.
// Recoverable faults leave the handle usable once they clear.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "connect/device_handler.h"
#include "foundation/logging.h"
#include "links/halvex/driver.h"
#include "links/zqwl/zqwl_driver.h"
#include "qz_nimbal_sdk.h"
#include "sim/can_hand.h"
#include "sim/can_host.h"
#include "sim/canfd_hand.h"
#include "sim/halvex_adapter.h"
#include "sim/modbus_hand_model.h"
#include "sim/modbus_host_front.h"
#include "sim/protobuf_hand.h"
#include "sim/sim_can_bus.h"
#include "sim/sim_modbus_hand.h"
#include "sim/zqwl_adapter_sim.h"

namespace n = nimbal;
namespace sim = nimbal::sim;

namespace {

// The three dimensions of a getter or setter row; the collector rows use another end enum.
enum class LinkKind { Rtu, HostCallbacks, HostOperation, Can2, CanFd, ZqwlCanFd, HalvexCanFd, Protobuf };
enum class FaultKind { HangUp, Silence, Garbage, Corrupt, CallbackFails, AdapterGone };
enum class Phase { Getter, Setter };

// Names for SCOPED_TRACE. "?" appears only for a value outside the enumerators.
std::string_view name(LinkKind k) {
  switch (k) {
    case LinkKind::Rtu: return "RTU";
    case LinkKind::HostCallbacks: return "host Modbus callbacks";
    case LinkKind::HostOperation: return "host operation callback";
    case LinkKind::Can2: return "CAN 2.0 host callbacks";
    case LinkKind::CanFd: return "CAN FD host callbacks";
    case LinkKind::ZqwlCanFd: return "ZQWL CAN FD";
    case LinkKind::HalvexCanFd: return "Halvex CAN FD";
    case LinkKind::Protobuf: return "protobuf";
  }
  return "?";
}

std::string_view name(FaultKind f) {
  switch (f) {
    case FaultKind::HangUp: return "hang-up";
    case FaultKind::Silence: return "silence";
    case FaultKind::Garbage: return "garbage";
    case FaultKind::Corrupt: return "corrupted reply";
    case FaultKind::CallbackFails: return "host callback fails";
    case FaultKind::AdapterGone: return "adapter disappears";
  }
  return "?";
}

constexpr uint8_t kSlave = 1;
// On the CAN 2.0 hand these are the commands silenced or cut short, so a motor status read meets
// the fault.
constexpr uint8_t kMotorReadCommands[] = {5, 6, 7, 8};  // CAN 2.0 position, speed, current, state reads

// A linear congruential generator with a fixed seed: the same n gives the same bytes every call.
// Each byte is bits 16 to 23 of the state.
sim::Bytes garbage_bytes(size_t n) {
  sim::Bytes b(n);
  uint32_t s = 0x1234567;
  for (auto& x : b) {
    s = s * 1103515245u + 12345u;
    x = static_cast<uint8_t>(s >> 16);
  }
  return b;
}

// One hand behind one link, opened as a handle of the C interface.
class Link {
 public:
  // model_ always gets slave 1 as a basic second-generation hand. The three Modbus kinds open the
  // SimModbusHand's own path instead; the two host kinds also build a ModbusHostFront over that
  // hand's model.
  explicit Link(LinkKind kind) : kind_(kind) {
    model_.add_slave(kSlave, n::HardwareType::Tesso2Basic);
    switch (kind) {
      case LinkKind::Rtu:
      case LinkKind::HostCallbacks:
      case LinkKind::HostOperation:
        rtu_ = std::make_unique<sim::SimModbusHand>();
        if (kind == LinkKind::HostCallbacks) {
          front_ = std::make_unique<sim::ModbusHostFront>(rtu_->model(), sim::ModbusHostFront::Mode::ReadWriteCallbacks);
        } else if (kind == LinkKind::HostOperation) {
          front_ = std::make_unique<sim::ModbusHostFront>(rtu_->model(), sim::ModbusHostFront::Mode::OperationCallback);
        }
        handle_ = modbus_open(rtu_->path().c_str(), 115200);
        protocol_ = PROTOCOL_MODBUS;
        break;
      case LinkKind::Can2:
        can_hand_ = std::make_unique<sim::CanHand>(model_);
        host_bus_ = std::make_unique<sim::CanHostBus>(*can_hand_);
        handle_ = init_device_handler(PROTOCOL_CAN, 0);
        protocol_ = PROTOCOL_CAN;
        break;
      case LinkKind::CanFd:
        fd_hand_ = std::make_unique<sim::CanFdHand>(model_);
        host_bus_ = std::make_unique<sim::CanHostBus>(*fd_hand_);
        handle_ = init_device_handler(PROTOCOL_CAN_FD, 1);
        protocol_ = PROTOCOL_CAN_FD;
        break;
      case LinkKind::ZqwlCanFd: {
        fd_hand_ = std::make_unique<sim::CanFdHand>(model_);
        // The CAN FD hand and the adapter simulator share bus_; the handle is opened through a
        // detected-device record.
        fd_hand_->attach(bus_);
        zqwl_ = std::make_unique<sim::ZqwlAdapterSim>(bus_);
        handle_ = open_detected(PROTOCOL_CAN_FD, zqwl_->path());
        protocol_ = PROTOCOL_CAN_FD;
        break;
      }
      case LinkKind::HalvexCanFd:
        fd_hand_ = std::make_unique<sim::CanFdHand>(model_);
        fd_hand_->attach(bus_);
        halvex_ = std::make_unique<sim::HalvexSimAdapter>();
        // The USB backend is global state. It is set before opening, and the destructor resets it.
        n::halvex::set_halvex_usb_backend(halvex_.get());
        halvex_->connect_bus(0, bus_);
        handle_ = open_detected(PROTOCOL_CAN_FD, "halvex:0");
        protocol_ = PROTOCOL_CAN_FD;
        break;
      case LinkKind::Protobuf:
        pb_ = std::make_unique<sim::ProtobufHand>();
        handle_ = protobuf_open(pb_->path().c_str(), 10, 115200);
        protocol_ = PROTOCOL_PROTOBUF;
        break;
    }
  }

  // The body runs before any member is destroyed, so the handle closes while every simulator is
  // still alive. Both adapter devices and the backend are reset for every kind, so the next row
  // starts clean.
  ~Link() {
    if (handle_ != nullptr) close();
    n::close_zqwl_device();
    n::halvex::close_halvex_device();
    n::halvex::set_halvex_usb_backend(nullptr);
  }

  DeviceHandler* handle() const { return handle_; }
  // The protobuf hand is opened with address 10; every other link uses kSlave.
  uint8_t slave() const { return kind_ == LinkKind::Protobuf ? 10 : kSlave; }

  // Nulling the handle keeps the destructor from closing it a second time.
  void close() {
    close_device_handler(handle_, protocol_);
    handle_ = nullptr;
  }

  // Puts the fault in place; false when the link has no such fault.
  bool inject(FaultKind f) {
    switch (f) {
      case FaultKind::HangUp:
        // A hang-up applies only to a plain RTU hand and to the protobuf hand.
        if (rtu_ && !front_) return rtu_->pty().hang_up(), true;
        if (pb_) return pb_->hang_up(), true;
        return false;
      case FaultKind::Silence:
        if (pb_) return pb_->set_responder([](const sim::HandFrame&) { return sim::silence(); }), true;
        if (can_hand_) {
          for (uint8_t c : kMotorReadCommands) can_hand_->silence(c);
          return true;
        }
        // Reached by the RTU kinds (their own model), the host-front kinds, and the CAN FD and
        // adapter kinds (model_, which their hands serve).
        model().add_fault(kSlave, sim::Fault::silence(), sim::kAlways);
        return true;
      case FaultKind::Garbage:
        if (rtu_ && !front_) {
          rtu_->pty().set_reply_filter([](sim::Bytes reply) { return garbage_bytes(reply.size()); });
          return true;
        }
        if (pb_) {
          pb_->set_responder([](const sim::HandFrame&) { return sim::answer(garbage_bytes(40)); });
          return true;
        }
        if (fd_hand_ && host_bus_) {
          // The hand says nothing; a frame of garbage comes from its address instead.
          model().add_fault(kSlave, sim::Fault::silence(), sim::kAlways);
          // Two 12-byte frames with the identifier kSlave << 16 | 1 << 8 | 12, 0x1010C for slave
          // 1.
          for (int i = 0; i < 2; ++i) host_bus_->push_reply(uint32_t{kSlave} << 16 | 1u << 8 | 12, garbage_bytes(12));
          return true;
        }
        if (zqwl_) {
          model().add_fault(kSlave, sim::Fault::silence(), sim::kAlways);
          zqwl_->inject(garbage_bytes(300));
          return true;
        }
        if (halvex_) {
          // Bulk reads of noise, cut into host frames of random identifiers.
          model().add_fault(kSlave, sim::Fault::silence(), sim::kAlways);
          for (int i = 0; i < 4; ++i) halvex_->push_in(garbage_bytes(170));
          return true;
        }
        return false;
      case FaultKind::Corrupt:
        if (rtu_ && !front_) {
          // A byte in the middle of each reply flipped.
          rtu_->pty().set_reply_filter([](sim::Bytes reply) {
            if (!reply.empty()) reply[reply.size() / 2] ^= 0x5A;
            return reply;
          });
          return true;
        }
        if (pb_) {
          pb_->set_responder([this](const sim::HandFrame& req) {
            sim::Bytes frame = corrupted_protobuf_reply(req);
            return sim::answer(frame);
          });
          return true;
        }
        if (can_hand_) {
          for (uint8_t c : kMotorReadCommands) can_hand_->truncate_reply(c, 3);
          return true;
        }
        // Host callbacks carry register values rather than frames, so they have no frame to
        // corrupt.
        if (kind_ == LinkKind::HostCallbacks) return false;  // values, not frames
        model().add_fault(kSlave, sim::Fault::corrupt_crc(), sim::kAlways);
        return true;
      case FaultKind::CallbackFails:
        // The host bus fails starting from its next transmit attempt.
        if (host_bus_) return host_bus_->fail_tx_from(host_bus_->tx_attempts() + 1), true;
        if (front_) {
          // Silence at a host front: the read and write callbacks return -1,
          // an operation completes with status -1.
          model().add_fault(kSlave, sim::Fault::silence(), sim::kAlways);
          return true;
        }
        return false;
      case FaultKind::AdapterGone:
        if (zqwl_) return zqwl_->pty().hang_up(), true;
        if (halvex_) {
          // 64 failures queued in each direction, so every transfer tried afterwards fails.
          for (int i = 0; i < 64; ++i) {
            halvex_->push_in_failure(n::usb::Status::Failed, sim::HalvexSimAdapter::kNoDeviceText);
          }
          halvex_->script_bulk_out(std::vector<sim::HalvexOutStep>(
              64, sim::HalvexOutStep{n::usb::Status::Failed, 0, sim::HalvexSimAdapter::kNoDeviceText}));
          return true;
        }
        return false;
    }
    return false;
  }

  // Takes a recoverable fault away again.
  void clear(FaultKind f) {
    // Hang-up and a vanished adapter cannot be undone. Otherwise every piece inject may have
    // touched is reset, and the null checks skip the pieces this link lacks.
    if (f == FaultKind::HangUp || f == FaultKind::AdapterGone) return;
    model().clear_faults(kSlave);
    if (rtu_) rtu_->pty().set_reply_filter(nullptr);
    if (can_hand_) can_hand_->clear_faults();
    if (host_bus_) host_bus_->fail_tx_from(0);
    if (pb_) pb_->set_responder(nullptr);
  }

  bool recoverable(FaultKind f) const {
    if (f == FaultKind::HangUp || f == FaultKind::AdapterGone) return false;
    // The protobuf hand's responder, once replaced, stays in place.
    return !pb_;
  }

  // Getter: the motor status; NULL on failure.
  bool get() {
    CMotorStatusData* s = nimbal_get_motor_status(handle_, slave());
    const bool ok = s != nullptr;
    free_motor_status_data(s);
    return ok;
  }

 private:
  // The record points at port's characters without copying them; port is alive for the whole call.
  static DeviceHandler* open_detected(uint8_t protocol, const std::string& port) {
    CDetectedDevice rec{};
    rec.protocol = protocol;
    rec.port_name = const_cast<char*>(port.c_str());
    rec.slave_id = kSlave;
    rec.hardware_type = 10;
    rec.sku_type = SKU_MEDIUM_RIGHT;
    return init_from_detected(&rec);
  }

  // An 8-byte header followed by 12 noise bytes. Because garbage_bytes is seeded, every reply is
  // identical.
  sim::Bytes corrupted_protobuf_reply(const sim::HandFrame&) {
    // A frame with the right magic and a broken body and checksum.
    sim::Bytes b = {'Q', 'x', 'R', 'd', 3, 10, 0, 8};
    sim::Bytes g = garbage_bytes(12);
    b.insert(b.end(), g.begin(), g.end());
    return b;
  }

  // The RTU kinds use the hand's own model; the CAN and adapter kinds share model_.
  sim::ModbusHandModel& model() { return rtu_ ? rtu_->model() : model_; }

  LinkKind kind_;
  sim::ModbusHandModel model_;
  sim::SimCanBus bus_;
  std::unique_ptr<sim::SimModbusHand> rtu_;
  std::unique_ptr<sim::ModbusHostFront> front_;
  std::unique_ptr<sim::CanHand> can_hand_;
  std::unique_ptr<sim::CanFdHand> fd_hand_;
  std::unique_ptr<sim::CanHostBus> host_bus_;
  std::unique_ptr<sim::ZqwlAdapterSim> zqwl_;
  std::unique_ptr<sim::HalvexSimAdapter> halvex_;
  std::unique_ptr<sim::ProtobufHand> pb_;
  DeviceHandler* handle_ = nullptr;
  uint8_t protocol_ = PROTOCOL_MODBUS;
};

struct Row {
  LinkKind link;
  FaultKind fault;
  Phase phase;
};

// The order matters. The first get proves the link worked, so a later failure comes from the
// fault. Injection must be supported. Recovery is tried only where the fault can clear. The
// explicit close shows the handle still closes, and the destructor then skips it.
void run_row(const Row& row) {
  SCOPED_TRACE(fmt::format("{} x {} x {}", name(row.link), name(row.fault),
                           row.phase == Phase::Getter ? "getter" : "setter"));
  Link link(row.link);
  ASSERT_NE(link.handle(), nullptr);
  ASSERT_TRUE(link.get()) << "the link works before the fault";
  ASSERT_TRUE(link.inject(row.fault));
  if (row.phase == Phase::Getter) {
    EXPECT_FALSE(link.get());
  } else {
    // A spawned setter's failure is dropped. Spawned work of one handle runs
    // in order, so once a marker spawned after it has run, the setter has met
    // the fault; the getter then meets it too.
    nimbal_set_finger_position(link.handle(), link.slave(), FINGER_INDEX, 500);
    // The promise is shared with the marker closure, so it stays alive even if the wait times out
    // and this frame returns.
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> setter_done = ran->get_future();
    link.handle()->ctx->spawn([ran](n::DeviceContext&) { ran->set_value(); });
    // The 30-second bound turns a hang into a test failure rather than a stuck run.
    ASSERT_EQ(setter_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(link.get());
  }
  if (link.recoverable(row.fault)) {
    link.clear(row.fault);
    EXPECT_TRUE(link.get()) << "the handle works again once the fault is gone";
  }
  link.close();
}

}  // namespace

TEST(LinkFaults, Table) {
  using L = LinkKind;
  using F = FaultKind;
  using P = Phase;
  // Each row builds its own Link, so no fault or global adapter state carries over to the next
  // row.
  const Row rows[] = {
      {L::Rtu, F::HangUp, P::Getter},
      {L::Rtu, F::HangUp, P::Setter},
      {L::Rtu, F::Silence, P::Setter},
      {L::Rtu, F::Garbage, P::Getter},
      {L::Rtu, F::Garbage, P::Setter},
      {L::Rtu, F::Corrupt, P::Getter},
      {L::Rtu, F::Corrupt, P::Setter},
      {L::HostCallbacks, F::CallbackFails, P::Getter},
      {L::HostCallbacks, F::CallbackFails, P::Setter},
      {L::HostOperation, F::CallbackFails, P::Getter},
      {L::HostOperation, F::CallbackFails, P::Setter},
      {L::HostOperation, F::Corrupt, P::Getter},
      {L::HostOperation, F::Corrupt, P::Setter},
      {L::Can2, F::CallbackFails, P::Getter},
      {L::Can2, F::CallbackFails, P::Setter},
      {L::Can2, F::Silence, P::Getter},
      {L::Can2, F::Silence, P::Setter},  // motion commands await no reply; the getter fails
      {L::Can2, F::Corrupt, P::Getter},
      {L::CanFd, F::CallbackFails, P::Getter},
      {L::CanFd, F::CallbackFails, P::Setter},
      {L::CanFd, F::Silence, P::Getter},
      {L::CanFd, F::Garbage, P::Getter},
      {L::CanFd, F::Corrupt, P::Getter},
      {L::ZqwlCanFd, F::AdapterGone, P::Getter},
      {L::ZqwlCanFd, F::AdapterGone, P::Setter},
      {L::ZqwlCanFd, F::Silence, P::Getter},
      {L::ZqwlCanFd, F::Garbage, P::Getter},
      {L::ZqwlCanFd, F::Corrupt, P::Getter},
      {L::HalvexCanFd, F::AdapterGone, P::Getter},
      {L::HalvexCanFd, F::AdapterGone, P::Setter},
      {L::HalvexCanFd, F::Silence, P::Getter},
      {L::HalvexCanFd, F::Garbage, P::Getter},
      {L::HalvexCanFd, F::Corrupt, P::Getter},
      {L::Protobuf, F::HangUp, P::Getter},
      {L::Protobuf, F::HangUp, P::Setter},
      {L::Protobuf, F::Silence, P::Getter},
      {L::Protobuf, F::Garbage, P::Getter},
      {L::Protobuf, F::Corrupt, P::Getter},
  };
  for (const Row& row : rows) run_row(row);
}

namespace {

// Polls until `done` holds; the deadline only guards against a hang.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The motor counts of the statistics line a collector logs as its thread ends.
struct MotorCounts {
  unsigned long long success = 0, errors = 0;
};

// Returns the first message that starts with "Collection Stats" and has both motor counts
// parseable; nullopt when the collector never logged that line.
std::optional<MotorCounts> final_stats(const n::LogCapture& log) {
  for (const std::string& m : log.messages()) {
    const char* at = std::strstr(m.c_str(), "Motor: success=");
    MotorCounts c;
    if (m.rfind("Collection Stats", 0) == 0 && at != nullptr &&
        std::sscanf(at, "Motor: success=%llu, errors=%llu", &c.success, &c.errors) == 2) {
      return c;
    }
  }
  return std::nullopt;
}

// True once any Warn record starts with the collection-error prefix.
bool logged_collection_error(const n::LogCapture& log) {
  for (const n::LogRecord& r : log.records()) {
    if (r.level == n::Level::Warn && r.message.rfind("Motor data collection error: ", 0) == 0) return true;
  }
  return false;
}

// Whether the handle closes after the collector stops or while it still runs.
enum class End { StopThenClose, CloseWhileRunning };

struct CollectorRow {
  LinkKind link;
  FaultKind fault;
  End end;
};

// A basic collector runs; the fault strikes between its reads. The collector
// counts the failures and keeps running (it resumes once a recoverable fault
// clears); stop, wait and free return; the handle closes, before or after.
void run_collector_row(const CollectorRow& row) {
  SCOPED_TRACE(fmt::format("{} x {} x collector ({})", name(row.link), name(row.fault),
                           row.end == End::StopThenClose ? "stop, then close" : "close while running"));
  Link link(row.link);
  ASSERT_NE(link.handle(), nullptr);
  // The collector writes into this buffer, so the buffer is freed only after the collector.
  MotorBuffer* buffer = motor_buffer_new(0);
  DataCollectorHandle* c = data_collector_new_basic(link.handle(), buffer, link.slave(), 200, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(data_collector_start(c), 0);
  // At least three samples before the fault show the collector ran on a healthy link.
  ASSERT_TRUE(eventually([&] { return motor_buffer_len(buffer) >= 3; })) << "collects before the fault";

  // The capture starts before injection, so it holds the failure warnings and the final statistics
  // line.
  n::LogCapture log;
  ASSERT_TRUE(link.inject(row.fault));
  EXPECT_TRUE(eventually([&] { return logged_collection_error(log); })) << "the failure is logged";
  EXPECT_EQ(data_collector_is_running(c), 1) << "a failed read does not end the collector";

  if (link.recoverable(row.fault)) {
    link.clear(row.fault);
    // Emptying the buffer means the next three samples can only come after the fault cleared.
    motor_buffer_clear(buffer);
    EXPECT_TRUE(eventually([&] { return motor_buffer_len(buffer) >= 3; })) << "collects again once the fault clears";
  }
  // On this path the handle closes under a running collector; stop and wait must still return 0.
  if (row.end == End::CloseWhileRunning) link.close();
  EXPECT_EQ(data_collector_stop(c), 0);
  EXPECT_EQ(data_collector_wait(c), 0);
  EXPECT_EQ(data_collector_is_running(c), 0);
  const std::optional<MotorCounts> stats = final_stats(log);
  // The statistics line is logged when the collector's thread ends, so its presence shows the
  // thread exited on its own path.
  ASSERT_TRUE(stats.has_value()) << "the collector ends through its own exit, with its statistics";
  EXPECT_GE(stats->errors, 1u) << "the failures are counted";
  data_collector_free(c);
  motor_buffer_free(buffer);
  if (row.end == End::StopThenClose) link.close();
}

}  // namespace

TEST(LinkFaults, CollectorTable) {
  using L = LinkKind;
  using F = FaultKind;
  // The same Link setup as the getter table, with each row ending in one of the two shutdown
  // orders.
  const CollectorRow rows[] = {
      {L::Rtu, F::HangUp, End::StopThenClose},
      {L::Rtu, F::HangUp, End::CloseWhileRunning},
      {L::Rtu, F::Silence, End::StopThenClose},
      {L::Rtu, F::Silence, End::CloseWhileRunning},
      {L::Rtu, F::Garbage, End::StopThenClose},
      {L::Rtu, F::Corrupt, End::CloseWhileRunning},
      {L::CanFd, F::CallbackFails, End::StopThenClose},
      {L::CanFd, F::Silence, End::CloseWhileRunning},
      {L::CanFd, F::Garbage, End::StopThenClose},
      {L::ZqwlCanFd, F::AdapterGone, End::StopThenClose},
      {L::ZqwlCanFd, F::AdapterGone, End::CloseWhileRunning},
      {L::ZqwlCanFd, F::Silence, End::StopThenClose},
      {L::ZqwlCanFd, F::Garbage, End::CloseWhileRunning},
      {L::HalvexCanFd, F::AdapterGone, End::StopThenClose},
      {L::HalvexCanFd, F::AdapterGone, End::CloseWhileRunning},
      {L::HalvexCanFd, F::Silence, End::StopThenClose},
      {L::HalvexCanFd, F::Garbage, End::CloseWhileRunning},
      {L::HostCallbacks, F::CallbackFails, End::CloseWhileRunning},
      {L::HostOperation, F::CallbackFails, End::StopThenClose},
      {L::HostOperation, F::Corrupt, End::CloseWhileRunning},
      {L::Can2, F::CallbackFails, End::StopThenClose},
      {L::Can2, F::Silence, End::CloseWhileRunning},
      {L::Protobuf, F::HangUp, End::StopThenClose},
      {L::Protobuf, F::HangUp, End::CloseWhileRunning},
      {L::Protobuf, F::Silence, End::StopThenClose},
      {L::Protobuf, F::Garbage, End::CloseWhileRunning},
  };
  for (const CollectorRow& row : rows) run_collector_row(row);
}
