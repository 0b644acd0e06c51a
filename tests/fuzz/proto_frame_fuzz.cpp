// libFuzzer target: received bytes through the hand-frame parser, then the
// decode dispatch, the envelope codec and both renderings; the raw input is
// also decoded directly as an envelope, so the fuzzer need not find CRCs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "proto/envelope.h"
#include "proto/frame.h"

using namespace nimbal::proto;

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void check_envelope(uint8_t source, uint8_t destination, std::span<const uint8_t> payload) {
  try {
    ProtoMessage m = decode_message(source, destination, payload);
    (void)text_form(DeviceMessage{m});
    try {
      std::string json = to_json(DeviceMessage{m});
      check(json.size() >= 14 && json.front() == '{' && json.back() == '}');
    } catch (const JsonError& e) {
      check(std::strncmp(e.what(), "Invalid variant ", 16) == 0);
    }
    // What we encode decodes to a message that encodes the same again.
    std::vector<uint8_t> once = encode(m.message());
    check(once.size() == encoded_len(m.message()));
    ProtoMessage again = decode_message(source, destination, once);
    check(again.variant() == m.variant());
    check(encode(again.message()) == once);
  } catch (const ProtoDecodeError& e) {
    check(e.kind() == ProtoDecodeError::Kind::InvalidModule || e.kind() == ProtoDecodeError::Kind::DecodingError);
  }
}

void check_frame(std::span<const uint8_t> input) {
  ProtobufFrame f;
  try {
    f = parse_protobuf_frame(input);
  } catch (const FrameParseError&) {
    return;
  }
  size_t n = f.payload_len;
  size_t padded = n + (4 - n % 4) % 4;
  check(f.payload.size() == n && f.raw.size() == 12 + padded && f.raw.size() <= input.size());
  check(std::memcmp(f.raw.data(), "QxRd", 4) == 0);
  check(std::equal(f.payload.begin(), f.payload.end(), f.raw.begin() + 8));
  check(f.raw[4] == f.modules.destination && f.raw[5] == f.modules.source);
  // With zero padding the builder makes the same frame.
  if (std::all_of(f.raw.begin() + 8 + static_cast<std::ptrdiff_t>(n), f.raw.end() - 4, [](uint8_t b) { return b == 0; })) {
    check(nimbal_msg_builder().build(f.payload, f.modules.source, f.modules.destination) == f.raw);
  }
  check_envelope(f.modules.source, f.modules.destination, f.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  check_frame(input);
  if (size >= 2) check_envelope(data[0], data[1], input.subspan(2));
  return 0;
}
