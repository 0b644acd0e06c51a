/*
 * Builds the hand-information request addressed to slave 10 and runs a one-shot probe: open at
 * 115200, write and flush, sleep, one bounded read, release the stream, then compare the reply's
 * first four bytes with kMagic.
 */
#include "connect/protobuf_probe.h"

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/ranges.h>

#include "device/value_conversion.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "links/serial_port.h"
#include "proto/requests.h"

namespace nimbal {

namespace {

constexpr auto kTarget = targets::kDeviceCtx;
constexpr size_t kReceiveBuffer = 1024;
constexpr std::array<uint8_t, 4> kMagic{'Q', 'x', 'R', 'd'};

}  // namespace

std::vector<uint8_t> motorboard_info_request() {
  proto::np::UAppToMtr message;
  message.mutable_hand_info_req()->set_req(true);
  return proto::encode_app_to_mtr(std::move(message), kProtobufProbeSlaveId);
}

DeviceConfig get_motorboard_info(const std::string& port, std::chrono::milliseconds reply_wait) {
  SerialStreamPtr stream = open_serial_port(port, kProtobufProbeRate);
  const std::vector<uint8_t> request = motorboard_info_request();
  log_debug(kTarget, "Sending get_motorboard_info command, {}", fmt::join(bytes_to_hex_strings(request), ","));
  // The write deadline is sized by the stream from the request length.
  stream->write_all(request, stream->write_deadline(request.size()));
  stream->flush();
  log_debug(kTarget, "Sent get_motorboard_info command to {}", port);
  std::this_thread::sleep_for(reply_wait);

  std::vector<uint8_t> buf(kReceiveBuffer, 0);
  const ReadResult read = stream->read(buf, SerialClock::now() + kProtobufProbeReadLimit);
  if (read.outcome == ReadOutcome::TimedOut || read.outcome == ReadOutcome::Cancelled)
    throw Error("deadline has elapsed");
  const size_t count = read.outcome == ReadOutcome::Data ? read.count : 0;
  // The stream is released before the reply is examined, so the port is free again whatever the
  // result.
  stream.reset();

  const std::span<const uint8_t> reply(buf.data(), count);
  log_debug(kTarget, "Received {} bytes from {}: {}", count, port, fmt::join(bytes_to_hex_strings(reply), ", "));
  // A reply shorter than four bytes can never match.
  if (count < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), reply.begin()))
    fail("No Protobuf protocol detected on port: {}", port);
  log_info(kTarget, "Detected Protobuf protocol on port: {}, Baudrate: 115200, slave_id: 10", port);
  return DeviceConfig{port, ProtocolType::Protobuf, Baudrate::Baud115200, kProtobufProbeSlaveId};
}

}  // namespace nimbal
