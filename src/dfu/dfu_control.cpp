/*
 * Holds the state machine of one firmware update. Every stored state goes through store_state,
 * which on Completed or Aborted ends the over-CAN count, cancels the listener tasks and, on
 * Completed, closes the zqwl device, then tells the state observer. set_dfu_state keeps a terminal
 * state until begin_dfu_update starts afresh. Observers are changed by replacing their cells.
 */
#include "dfu/dfu_control.h"

#include "foundation/error.h"
#include "foundation/ota_flag.h"
#include "links/zqwl/zqwl_driver.h"

namespace nimbal {

namespace {

bool terminal(DfuState s) { return s == DfuState::Completed || s == DfuState::Aborted; }

void call_state_observer(DfuControl& c, DfuState s) noexcept {
  // The local shared_ptr keeps the cell alive if it is replaced during the call; its mutex
  // serializes calls to one observer, and exceptions are swallowed so a state change never throws.
  std::shared_ptr<ObserverCell<DfuStateObserver>> cell = c.state_observer;
  if (!cell) return;
  std::lock_guard lock(cell->mu);
  try {
    if (cell->fn) cell->fn(s);
  } catch (...) {
  }
}

void store_state(DfuControl& c, DfuState s) noexcept {
  c.state = s;
  if (terminal(s)) {
    // The flag pairs each begin_ota_over_can from count_dfu_over_can with one end_ota_over_can.
    if (c.counts_over_can) {
      c.counts_over_can = false;
      end_ota_over_can();
    }
    if (c.response_task_cancel) c.response_task_cancel->cancel();
    if (c.serial_listener_cancel) c.serial_listener_cancel->cancel();
    if (s == DfuState::Completed) close_zqwl_device();
  }
  call_state_observer(c, s);
}

}  // namespace

bool dfu_busy(DfuState s) noexcept {
  return s == DfuState::Starting || s == DfuState::Started || s == DfuState::Transfer;
}

void set_dfu_state(DfuControl& c, DfuState s) noexcept {
  if (s == c.state) return;
  // A finished or stopped update stays so until the next start.
  if (terminal(c.state)) return;
  store_state(c, s);
}

bool begin_dfu_update(DfuControl& c, DfuStateObserver on_state, DfuProgressObserver on_progress) {
  if (dfu_busy(c.state)) return false;
  set_dfu_state_observer(c, std::move(on_state));
  set_dfu_progress_observer(c, std::move(on_progress));
  // store_state is called directly so that a Completed or Aborted state, which set_dfu_state would
  // keep, is replaced.
  if (c.state != DfuState::Starting) store_state(c, DfuState::Starting);
  return true;
}

void count_dfu_over_can(DfuControl& c) noexcept {
  // Only a busy update is counted, and only once.
  if (c.counts_over_can || !dfu_busy(c.state)) return;
  c.counts_over_can = true;
  begin_ota_over_can();
}

void notify_dfu_progress(DfuControl& c, float progress) noexcept {
  std::shared_ptr<ObserverCell<DfuProgressObserver>> cell = c.progress_observer;
  if (!cell) return;
  std::lock_guard lock(cell->mu);
  try {
    if (cell->fn) cell->fn(progress);
  } catch (...) {
  }
}

void finish_dfu_transfer(DfuControl& c, uint8_t status) {
  if (status == 0) {
    set_dfu_state(c, DfuState::Completed);
    return;
  }
  set_dfu_state(c, DfuState::Aborted);
  fail("Device rejected firmware completion: status 0x{:02X}", status);
}

void set_dfu_state_observer(DfuControl& c, DfuStateObserver fn) {
  auto cell = std::make_shared<ObserverCell<DfuStateObserver>>();
  cell->fn = std::move(fn);
  c.state_observer = std::move(cell);
}

void set_dfu_progress_observer(DfuControl& c, DfuProgressObserver fn) {
  auto cell = std::make_shared<ObserverCell<DfuProgressObserver>>();
  cell->fn = std::move(fn);
  c.progress_observer = std::move(cell);
}

DfuAbortGuard::~DfuAbortGuard() {
  if (!armed_ || !control_) return;
  DfuControlLock lock(control_->mu);
  // Only a busy update is aborted; a finished or idle one is left as it is.
  if (dfu_busy(control_->state)) set_dfu_state(*control_, DfuState::Aborted);
}

}  // namespace nimbal
