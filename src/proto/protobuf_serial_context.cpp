#include "proto/protobuf_serial_context.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/error.h"
#include "proto/envelope.h"
#include "proto/frame.h"
#include "proto/requests.h"

namespace nimbal {

using proto::FrameParseError;
namespace np = proto::np;

namespace {

constexpr auto kReplyPause = std::chrono::milliseconds(50);
constexpr uint8_t kMagic[4] = {'Q', 'x', 'R', 'd'};

SerialClock::time_point deadline_after(uint64_t limit_ms) {
  auto now = SerialClock::now();
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(SerialClock::time_point::max() - now).count();
  if (limit_ms >= static_cast<uint64_t>(room)) return kNoDeadline;
  return now + std::chrono::milliseconds(limit_ms);
}

bool holds_magic(std::span<const uint8_t> bytes) {
  return std::search(bytes.begin(), bytes.end(), std::begin(kMagic), std::end(kMagic)) != bytes.end();
}

}  // namespace

ProtobufSerialContext::ProtobufSerialContext(SerialStreamPtr stream, std::string port_name)
    : port_name_(std::move(port_name)), stream_(std::make_shared<Guarded>()) {
  stream_->stream = std::move(stream);
}

// Whatever arrived before the request, a late reply to an earlier one
// included, is not its answer: it is dropped first.
void ProtobufSerialContext::write_request(std::span<const uint8_t> frame) {
  std::lock_guard lock(stream_->mu);
  const SerialStream& s = *stream_->stream;
  s.discard_input();
  s.write_all(frame, s.write_deadline(frame.size()));
  s.flush();
}

std::vector<uint8_t> ProtobufSerialContext::send_and_wait_response(std::span<const uint8_t> frame, uint64_t limit_ms) {
  write_request(frame);
  std::this_thread::sleep_for(kReplyPause);

  std::vector<uint8_t> buf(kMaxReply, 0);
  ReadResult r;
  {
    std::lock_guard lock(stream_->mu);
    r = stream_->stream->read(buf, deadline_after(limit_ms));
  }
  switch (r.outcome) {
    case ReadOutcome::TimedOut: fail("deadline has elapsed");
    case ReadOutcome::EndOfStream: fail("No response received");
    case ReadOutcome::Cancelled:  // no token is given
    case ReadOutcome::Data: break;
  }
  if (r.count == 0) fail("No response received");
  buf.resize(r.count);
  try {
    return proto::parse_protobuf_frame(buf).payload;
  } catch (const FrameParseError&) {
    // Bytes with a magic were meant as a frame: a damaged or cut-off reply
    // is an error, never data.
    if (holds_magic(buf)) throw;
  }
  return buf;
}

void ProtobufSerialContext::send_without_response(std::span<const uint8_t> frame) { write_request(frame); }

SerialPortConfig ProtobufSerialContext::get_serial_port_config(uint8_t slave_id) {
  np::UMainToMtr request;
  request.mutable_rs485_cfg_req()->set_req(true);
  std::vector<uint8_t> reply =
      send_and_wait_response(proto::encode_mcu_to_mtr(std::move(request), slave_id), kSerialConfigLimitMs);
  np::UMtrToMain message;
  try {
    message = proto::decode_envelope<np::UMtrToMain>(reply);
  } catch (const proto::DecodeError&) {
    fail("Failed to parse serial port config response");
  }
  if (!message.has_rs485_cfg_resp()) fail("Failed to parse serial port config response");
  return {message.rs485_cfg_resp().id(), message.rs485_cfg_resp().baudrate()};
}

void ProtobufSerialContext::set_serial_port_config(uint8_t slave_id, SerialPortConfig config) {
  np::UMainToMtr request;
  request.mutable_rs485_cfg()->set_id(config.id);
  request.mutable_rs485_cfg()->set_baudrate(config.baudrate);
  send_without_response(proto::encode_mcu_to_mtr(std::move(request), slave_id));
}

}  // namespace nimbal
