/*
 * Keeps one DeviceEntry per slave id in a process-wide map guarded by a mutex, and takes an
 * entry's lock for update starts and stops. stop_dfu raises the control's stop counter before
 * waiting for the entry lock, so a running CAN transfer sees the request between exchanges, then
 * sets Aborted under the control lock, keeping the entry-then-control lock order.
 */
#include "dfu/device_registry.h"

#include <mutex>
#include <unordered_map>

#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"

namespace nimbal {

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<uint8_t, std::shared_ptr<DeviceEntry>> entries;
};

// Built on first use and never destroyed.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

DeviceEntry::DeviceEntry(uint8_t id)
    : parser("nimbal-device", proto::ProtoType::Nimbal), dfu(std::make_shared<DfuControl>()), slave_id(id) {}

std::unique_ptr<DeviceEntry> create_device_entry(uint8_t slave_id) {
  return std::make_unique<DeviceEntry>(slave_id);
}

std::shared_ptr<DeviceEntry> get_or_create_device_entry(uint8_t slave_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // operator[] inserts an empty slot on first lookup and it is filled under the same lock, so two
  // threads never make two entries for one id.
  std::shared_ptr<DeviceEntry>& slot = r.entries[slave_id];
  if (!slot) slot = std::shared_ptr<DeviceEntry>(create_device_entry(slave_id));
  return slot;
}

DeviceEntryLock lock_device_entry(DeviceEntry& entry) {
  if (entry.mu.held_by_this_thread() || entry.dfu->mu.held_by_this_thread()) {
    fail("dfu of slave {} cannot be started or stopped from its own DFU callback", entry.slave_id);
  }
  return DeviceEntryLock(entry.mu);
}

void stop_dfu(uint8_t slave_id) {
  std::shared_ptr<DeviceEntry> entry = get_or_create_device_entry(slave_id);
  // Reaches a CAN transfer that holds the entry lock between its exchanges.
  struct StopRequest {
    std::atomic<uint32_t>& n;
    explicit StopRequest(std::atomic<uint32_t>& count) : n(count) { n.fetch_add(1, std::memory_order_acq_rel); }
    ~StopRequest() { n.fetch_sub(1, std::memory_order_acq_rel); }
  } request(entry->dfu->stop_requests);
  DeviceEntryLock entry_lock;
  try {
    entry_lock = lock_device_entry(*entry);
  } catch (const Error& e) {
    log_warn(targets::kDeviceOta, "[{}] stop_dfu refused: {}", slave_id, e.what());
    throw;
  }
  // Taken after the entry lock, as the lock order requires.
  DfuControlLock lock(entry->dfu->mu);
  log_info(targets::kDeviceOta, "[{}] stop_dfu", slave_id);
  set_dfu_state(*entry->dfu, DfuState::Aborted);
}

}  // namespace nimbal
