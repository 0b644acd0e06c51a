// The process-wide registry of firmware-update entries: one DeviceEntry per
// slave id for the life of the process, shared by every handle and link.
#pragma once

#include <cstdint>
#include <memory>

#include "dfu/dfu_control.h"
#include "dfu/owned_mutex.h"
#include "proto/msg_parser.h"

namespace nimbal {

struct DeviceEntry {
  explicit DeviceEntry(uint8_t id);

  proto::MsgParser parser;
  std::shared_ptr<DfuControl> dfu;
  uint8_t slave_id;
  // Held by an update start for its whole start sequence, and by stop_dfu.
  // Lock order: this, then dfu->mu, then an observer cell.
  OwnedMutex mu;
};

using DeviceEntryLock = std::unique_lock<OwnedMutex>;

// The entry of `slave_id`, made on first use. Never fails.
std::shared_ptr<DeviceEntry> get_or_create_device_entry(uint8_t slave_id);
// A fresh entry: parser "nimbal-device" of the hand's kind, Idle control.
std::unique_ptr<DeviceEntry> create_device_entry(uint8_t slave_id);

// Takes the entry lock, waiting for a start that holds it. A thread that
// already holds this entry or its control (a DFU callback of this slave) is
// refused with Error instead of deadlocking.
DeviceEntryLock lock_device_entry(DeviceEntry& entry);

// Stops the slave's update: sets Aborted, unless it has already finished or
// been stopped. Waits while an update start for the slave runs. Throws Error
// when called from a DFU callback of the same slave.
void stop_dfu(uint8_t slave_id);

}  // namespace nimbal
