// The auto-detect's serial-port scanners: Modbus RTU hands over a fixed plan
// of rates and slave ids, and first-generation protobuf hands by the probe.
// Both walk the given port, or every candidate USB serial port, and never
// fail: what goes wrong is logged and skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connect/detected_device.h"
#include "connect/protobuf_probe.h"

namespace nimbal {

// The scans' fixed pauses; tests shorten them.
struct SerialScanPauses {
  // After opening a port at a plan entry's rate, before the first slave is asked.
  std::chrono::milliseconds settle{150};
  // Between the probe's request and its read.
  std::chrono::milliseconds probe_reply_wait = kProtobufProbeReplyWait;
};

// Time limits of the Modbus scan's reads of one slave id.
inline constexpr std::chrono::milliseconds kScanPresenceLimit{500};
inline constexpr std::chrono::milliseconds kScanDeviceInfoLimit{500};

// Paths of the USB serial ports of known USB-to-serial bridges, in listing
// order.
std::vector<std::string> candidate_serial_ports();

// Walks the ports (port outer, plan entry, slave id inner) and reports each
// hand whose device information was read. Without scan_all the first hand
// ends the scan; with it, a port where a hand was found is only tried further
// at that hand's rate.
std::vector<DetectedDevice> scan_modbus(std::optional<std::string> port, bool scan_all,
                                        const SerialScanPauses& pauses = {});

// Probes the ports in order and reports the first protobuf hand (at most one).
std::vector<DetectedDevice> scan_protobuf(std::optional<std::string> port, const SerialScanPauses& pauses = {});

}  // namespace nimbal
