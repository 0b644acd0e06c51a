// Times the stream parser on streams pushed in 64-byte chunks: many small
// frames, one frame of the largest size, and small frames behind a frame
// whose length field was damaged. Prints the median of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "proto/envelope.h"
#include "proto/frame.h"
#include "proto/msg_parser.h"

using namespace nimbal::proto;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

// Streams are pushed in 64-byte slices, so most frames reach the parser split across several
// pushes.
constexpr size_t kChunk = 64;

// Each small frame carries its own id, so the 2000 frames in the stream are not byte-identical.
Bytes small_frame(uint32_t id) {
  np::UMtrToMain m;
  m.mutable_rs485_cfg_resp()->set_id(id);
  m.mutable_rs485_cfg_resp()->set_baudrate(115200);
  std::string p = m.SerializeAsString();
  return nimbal_msg_builder().build(Bytes(p.begin(), p.end()), 10, 1);
}

Bytes largest_frame() {
  np::UMtrToApp m;
  m.mutable_sys_log()->set_message(std::string(65535 - 8, 'm'));
  std::string p = m.SerializeAsString();
  return nimbal_msg_builder().build(Bytes(p.begin(), p.end()), 2, 3);
}

// Median microseconds to push the whole stream into a new parser.
double median_us(const Bytes& stream, size_t expected, int runs) {
  std::vector<double> samples;
  for (int r = 0; r < runs; ++r) {
    // A new parser each run, so no partial frame or backlog carries over from the previous run.
    MsgParser parser("bench", ProtoType::Nimbal);
    auto sub = parser.subscribe();
    auto t0 = Clock::now();
    // The last slice is clamped to the stream's end, e.g. a 150-byte stream goes in as 64, 64 and
    // 22 bytes.
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      size_t to = std::min(at + kChunk, stream.size());
      parser.push("bench", Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                 stream.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    // Taken before the subscription is drained, so the figure covers pushing and parsing only, not
    // receiving.
    auto t1 = Clock::now();
    size_t got = 0;
    while (sub.recv(Clock::now()).status == MsgParser::Channel::Status::Item) ++got;
    // A count mismatch makes the result -1, which report then prints as a negative time and rate.
    if (got != expected) {
      std::printf("published %zu of %zu frames\n", got, expected);
      return -1;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  // Upper middle of the sorted samples; with the 21 runs used here that is index 10, the true
  // median.
  return samples[samples.size() / 2];
}

void report(const char* what, const Bytes& stream, size_t frames, int runs) {
  double us = median_us(stream, frames, runs);
  // Bytes per microsecond equals megabytes per second, so no further scaling is needed.
  std::printf("%-44s %7zu bytes, %5zu frames: median %9.1f us, %7.1f MB/s\n", what, stream.size(), frames, us,
              static_cast<double>(stream.size()) / us);
}

}  // namespace

int main() {
  constexpr uint32_t kFrames = 2000;
  Bytes small;
  for (uint32_t i = 1; i <= kFrames; ++i) {
    Bytes f = small_frame(i);
    small.insert(small.end(), f.begin(), f.end());
  }
  report("small frames", small, kFrames, 21);
  report("one frame of the largest size", largest_frame(), 1, 21);

  Bytes damaged = small_frame(1);
  // Corrupts a header byte of the first frame only; the run still expects all 2000 following
  // frames, so the parser must find its way back to them, and the damaged frame itself is not
  // counted.
  damaged[6] = 0xFF;
  damaged.insert(damaged.end(), small.begin(), small.end());
  report("small frames behind a damaged length", damaged, kFrames, 21);
  return 0;
}
