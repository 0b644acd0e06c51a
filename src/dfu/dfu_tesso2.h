// The firmware update of second-generation hands (and the advanced
// first-generation types) over Modbus RTU on a serial port, CAN FD or
// CAN 2.0: put the hand into its bootloader, then run the bootloader
// dialogue (inside the call over CAN, from a serial listener otherwise).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "device/device_context.h"
#include "dfu/dfu_control.h"
#include "dfu/dfu_serial_response.h"

namespace nimbal {

// Holding register whose write of 1 puts the hand into its bootloader.
inline constexpr uint16_t kEnterOtaRegister = 900;

struct DfuTesso2Options {
  // Serial link: no progress from the bootloader for this long ends the update.
  std::chrono::milliseconds inactivity_limit = kDfuInactivityLimit;
};

// Starts (serial) or runs (CAN, CAN FD) the update of `slave_id` with the
// image at `firmware_path`. The caller holds the context's handle lock.
// Throws on every failure; once the state has reached Starting, a failure
// leaves it Aborted.
void start_dfu_tesso2(DeviceContext& ctx, uint8_t slave_id, const std::string& firmware_path,
                      DfuStateObserver on_state, DfuProgressObserver on_progress,
                      const DfuTesso2Options& options = {});

// Tells the hand to enter its bootloader.
void enter_ota_mode(DeviceContext& ctx, uint8_t slave_id);

}  // namespace nimbal
