#include "proto/protobuf_serial_context.h"

#include <algorithm>
#include <chrono>
#include <optional>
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

size_t magic_at(std::span<const uint8_t> bytes) {
  return static_cast<size_t>(std::search(bytes.begin(), bytes.end(), std::begin(kMagic), std::end(kMagic)) -
                             bytes.begin());
}

bool holds_magic(std::span<const uint8_t> bytes) { return magic_at(bytes) != bytes.size(); }

// True while the bytes hold no whole frame after their first magic: no
// magic yet, or fewer bytes than its header or its length claim.
bool awaits_more(std::span<const uint8_t> bytes) {
  size_t at = magic_at(bytes);
  if (at == bytes.size()) return true;
  size_t rest = bytes.size() - at;
  if (rest < 8) return true;
  size_t n = static_cast<size_t>(bytes[at + 6]) << 8 | bytes[at + 7];
  return rest < proto::kFrameOverhead + n + (4 - n % 4) % 4;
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

  // Only the module the request went to answers it; on a shared bus other
  // modules' replies are passed over.
  std::optional<uint8_t> addressed;
  if (frame.size() > 5 && std::equal(std::begin(kMagic), std::end(kMagic), frame.begin())) addressed = frame[4];

  std::vector<uint8_t> buf(kMaxReply, 0);
  size_t held = 0;
  bool passed_over = false;  // bytes after another module's reply may be a frame still arriving
  std::optional<SerialClock::time_point> deadline;
  for (;;) {
    std::span<const uint8_t> got(buf.data(), held);
    if (held == 0 || (passed_over && held < kMaxReply && awaits_more(got))) {
      ReadResult r;
      {
        std::lock_guard lock(stream_->mu);
        if (!deadline) deadline = deadline_after(limit_ms);
        r = stream_->stream->read(std::span(buf).subspan(held), *deadline);
      }
      switch (r.outcome) {
        case ReadOutcome::TimedOut: fail("deadline has elapsed");
        case ReadOutcome::EndOfStream: fail("No response received");
        case ReadOutcome::Cancelled:  // no token is given
        case ReadOutcome::Data: break;
      }
      if (r.count == 0) fail("No response received");
      held += r.count;
      continue;
    }
    proto::ProtobufFrame reply;
    try {
      reply = proto::parse_protobuf_frame(got);
    } catch (const FrameParseError&) {
      // Bytes with a magic were meant as a frame: a damaged or cut-off reply
      // is an error, never data.
      if (holds_magic(got)) throw;
      return {got.begin(), got.end()};
    }
    if (!addressed || reply.modules.source == *addressed) return std::move(reply.payload);
    size_t end = magic_at(got) + reply.raw.size();
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(end), buf.begin() + static_cast<std::ptrdiff_t>(held),
              buf.begin());
    held -= end;
    passed_over = true;
  }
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
