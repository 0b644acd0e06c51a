// The per-slave update control: state, observers, task tokens, and the
// operations that move the state. Every function taking a DfuControl& expects
// the caller to hold its `mu`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "dfu/owned_mutex.h"
#include "foundation/cancel.h"
#include "foundation/enums.h"

namespace nimbal {

using DfuStateObserver = std::function<void(DfuState)>;
using DfuProgressObserver = std::function<void(float)>;

template <typename F>
struct ObserverCell {
  std::mutex mu;
  F fn;
};

struct DfuControl {
  OwnedMutex mu;

  std::shared_ptr<ObserverCell<DfuStateObserver>> state_observer;
  std::shared_ptr<ObserverCell<DfuProgressObserver>> progress_observer;
  std::shared_ptr<CancellationToken> response_task_cancel;
  std::shared_ptr<CancellationToken> serial_listener_cancel;
  int32_t pending_offset = -1;
  DfuState state = DfuState::Idle;
  bool forwarding = false;
  // This update counts as one active update over CAN.
  bool counts_over_can = false;
  // stop_dfu calls waiting for the entry lock; a CAN transfer that holds it
  // looks at this between exchanges.
  std::atomic<uint32_t> stop_requests{0};
};

using DfuControlLock = std::unique_lock<OwnedMutex>;

// Starting, Started or Transfer.
bool dfu_busy(DfuState s) noexcept;

// Moves the state. Nothing happens when the state is unchanged, and nothing
// leaves Completed or Aborted here (only begin_dfu_update does). Entering
// Completed or Aborted ends the update's CAN count, cancels its task tokens,
// and for Completed closes the ZQWL adapter; then the state observer runs.
void set_dfu_state(DfuControl& c, DfuState s) noexcept;

// An update start claims the control: refused (false, nothing changed) while
// busy; otherwise installs the observers, and moves to Starting, calling the
// new state observer, unless already there.
bool begin_dfu_update(DfuControl& c, DfuStateObserver on_state, DfuProgressObserver on_progress);

// Counts this update as active over CAN until it reaches Completed or
// Aborted. Only while busy; counting twice counts once.
void count_dfu_over_can(DfuControl& c) noexcept;

// Calls the progress observer, when one is installed.
void notify_dfu_progress(DfuControl& c, float progress) noexcept;

// The device's answer to Transfer Done: 0 completes, anything else aborts and
// throws Error("Device rejected firmware completion: status 0x..").
void finish_dfu_transfer(DfuControl& c, uint8_t status);

void set_dfu_state_observer(DfuControl& c, DfuStateObserver fn);
void set_dfu_progress_observer(DfuControl& c, DfuProgressObserver fn);

// Held by an update start: unless disarmed, dropping it aborts an update that
// is still busy.
class DfuAbortGuard {
 public:
  explicit DfuAbortGuard(std::shared_ptr<DfuControl> control) : control_(std::move(control)) {}
  ~DfuAbortGuard();
  DfuAbortGuard(const DfuAbortGuard&) = delete;
  DfuAbortGuard& operator=(const DfuAbortGuard&) = delete;

  void disarm() noexcept { armed_ = false; }
  bool armed() const noexcept { return armed_; }

 private:
  std::shared_ptr<DfuControl> control_;
  bool armed_ = true;
};

}  // namespace nimbal
