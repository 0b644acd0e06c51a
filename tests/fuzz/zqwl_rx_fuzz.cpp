// libFuzzer target: arbitrary adapter byte streams through the packet cutter
// and the frame decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/logging.h"
#include "links/zqwl/zqwl_error.h"
#include "links/zqwl/zqwl_frame.h"
#include "links/zqwl/zqwl_rx.h"

using namespace nimbal;

namespace {

// Longest packet that may legitimately wait for more bytes: a CAN frame with
// 127 data bytes, one byte short.
constexpr size_t kMaxKept = 127 + kZqwlFrameOverhead - 1;

void check(bool ok) {
  if (!ok) abort();
}

void check_decoder(const uint8_t* data, size_t size) {
  try {
    ZqwlFrame f = parse_zqwl_frame({data, size});
    auto again = build_zqwl_frame(f);
    check(again.size() == f.data.size() + kZqwlFrameOverhead && again.size() <= size);
    for (size_t i = 0; i < again.size(); ++i) {
      uint8_t mask = i == 2 ? 0x5F : 0xFF;  // bits 5 and 7 of the flags byte are not carried
      check((again[i] & mask) == (data[i] & mask));
    }
  } catch (const ZqwlError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LogCapture capture;  // every log line gets formatted
  check_decoder(data, size);

  // The first byte picks the chunk sizes; the rest is the stream.
  if (size == 0) return 0;
  uint32_t seed = data[0];
  const uint8_t* stream = data + 1;
  const size_t len = size - 1;

  std::vector<uint8_t> rx;
  ZqwlConfigQueue configs;
  ZqwlFrameBuffer frames(8, 64);
  size_t pos = 0;
  while (pos < len) {
    seed = seed * 1103515245u + 12345u;
    size_t n = std::min<size_t>(len - pos, 1 + (seed >> 16) % 48);
    rx.insert(rx.end(), stream + pos, stream + pos + n);
    pos += n;
    process_rx_buffer(rx, configs, frames);
    check(rx.size() <= kMaxKept);
    // What is kept is the tail of what arrived.
    check(rx.size() <= pos && std::equal(rx.begin(), rx.end(), stream + pos - rx.size()));
    check(frames.size() <= 64 && configs.size() <= kZqwlMaxConfigQueue);
  }
  while (auto f = frames.take(std::nullopt)) check(f->data.size() <= 127);
  capture.clear();
  return 0;
}
