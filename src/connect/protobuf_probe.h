// Telling whether a first-generation protobuf hand sits on a serial port:
// one hand-information request at 115200 bit/s, one read of what came back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "connect/modbus_detect.h"

namespace nimbal {

inline constexpr uint8_t kProtobufProbeSlaveId = 10;
inline constexpr uint32_t kProtobufProbeRate = 115200;
inline constexpr std::chrono::milliseconds kProtobufProbeReplyWait{200};
inline constexpr std::chrono::milliseconds kProtobufProbeReadLimit{100};

// The framed request the probe sends.
std::vector<uint8_t> motorboard_info_request();

// Opens the port, sends the request, waits `reply_wait`, reads once (at most
// 1024 bytes within 100 ms) and closes the port before looking at the reply:
// a reply that begins with "QxRd" is a hand. Throws the open, write or read
// error, "deadline has elapsed" when nothing came, or "No Protobuf protocol
// detected on port: {}".
DeviceConfig get_motorboard_info(const std::string& port,
                                 std::chrono::milliseconds reply_wait = kProtobufProbeReplyWait);

}  // namespace nimbal
