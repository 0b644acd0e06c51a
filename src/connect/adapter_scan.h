// Scanners that look for hands behind the CAN adapters: each picks its
// adapter, initialises it at fixed rates, asks the candidate slave ids one at
// a time and returns the hands that answered, in the order found. They never
// fail: problems are logged and end or skip part of the scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connect/detected_device.h"
#include "device/device_context.h"
#include "links/port_listing.h"

namespace nimbal {

// Time limit the scanners give the id scan for each candidate.
inline constexpr uint64_t kAdapterProbeLimitMs = 150;

struct AdapterScanOptions {
  // Where the ZQWL adapters are listed from.
  PortEnumerator enumerate = enumerate_serial_ports;
  uint64_t probe_limit_ms = kAdapterProbeLimitMs;
};

// ZQWL adapter, CAN 2.0 at 1 Mbit/s, ids 1 and 2. `port` restricts the scan
// to the adapter of that name; otherwise the first listed is used.
std::vector<DetectedDevice> scan_zqwl_can(const std::optional<std::string>& port, bool scan_all,
                                          const AdapterScanOptions& options = {});
// ZQWL adapter, CAN FD at 1 Mbit/s and the data rates 5, 4, 2, 1 Mbit/s until
// a hand answers, ids 126 and 127; CAN 2.0-only models are passed over.
std::vector<DetectedDevice> scan_zqwl_canfd(const std::optional<std::string>& port, bool scan_all,
                                            const AdapterScanOptions& options = {});

// Halvex adapter, every channel, CAN 2.0 at 1 Mbit/s, ids 1 and 2.
std::vector<DetectedDevice> scan_halvex_can(bool scan_all, const AdapterScanOptions& options = {});
// Halvex adapter, every channel, CAN FD at 1 Mbit/s and the data rates 5, 2,
// 1 Mbit/s until a hand answers on the channel, ids 126 and 127.
std::vector<DetectedDevice> scan_halvex_canfd(bool scan_all, const AdapterScanOptions& options = {});

// The record of a hand that answered at `slave_id`, with what its device
// information read gave (nothing of it when the read failed).
DetectedDevice adapter_hand_record(DeviceContext& ctx, ProtocolType protocol, std::string port_name,
                                   uint8_t slave_id, uint32_t data_baudrate);

}  // namespace nimbal
