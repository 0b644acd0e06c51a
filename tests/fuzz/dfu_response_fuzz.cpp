// libFuzzer target: firmware-update replies of both hand generations.
// Second generation: framed responses are parsed alone and cut from a byte
// stream that drives a running update, whose progress must stay within the
// image. First generation: a reply envelope names the offset the bootloader
// wants next, and the chunk read for it must stay within the image.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dfu/dfu_control.h"
#include "dfu/dfu_frames.h"
#include "dfu/dfu_serial_response.h"
#include "dfu/dfu_tesso1.h"
#include "foundation/error.h"
#include "foundation/logging.h"
#include "fuzz_support.h"
#include "proto/envelope.h"
#include "proto/frame.h"

using namespace nimbal;
using fuzz::check;

namespace {

// A parsed frame starts with the header, and its length is the byte at index 2 plus 4, at least 5;
// a length byte of 3 means 7 bytes used. Every response variant carries the slave id from index 1.
// NotEnoughData is only allowed when fewer than 4 bytes or fewer than the declared length arrived.
void check_parse(std::span<const uint8_t> in) {
  try {
    auto [response, used] = parse_dfu_response(in);
    check(used >= 5 && used <= in.size() && in[0] == kDfuFrameHeader && used == size_t{in[2]} + 4);
    check(std::visit([](const auto& v) { return v.slave_id; }, response) == in[1]);
  } catch (const DfuParseError& e) {
    if (e.kind() == DfuParseError::Kind::NotEnoughData) check(in.size() < 4 || in.size() < size_t{in[2]} + 4);
  } catch (const Error&) {
  }
}

// Update writes go to /dev/null, so the serial path runs without a device.
SerialWriter null_writer() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  check(fd >= 0);
  return std::make_shared<SerialWriteHalf>(std::make_shared<SerialStream>(fd, "/dev/null", 115200));
}

void check_serial_update(fuzz::Reader& in) {
  static const SerialWriter writer = null_writer();
  auto s = std::make_shared<DfuSerialContext>();
  s->slave_id = in.byte();
  // Images of 61 to 316 bytes; the progress callback flags any value outside (0, 1].
  const size_t image_len = 61 + in.byte();
  s->image.data.assign(image_len, 0x5A);
  s->image.size = static_cast<uint32_t>(image_len);
  s->image_size = image_len;
  s->writer = writer;
  s->token = CancellationToken::make();
  s->dfu_control = std::make_shared<DfuControl>();
  float worst = 0;
  bool bad_progress = false;
  {
    DfuControlLock lock(s->dfu_control->mu);
    s->dfu_control->serial_listener_cancel = s->token;
    check(begin_dfu_update(*s->dfu_control, nullptr, [&](float p) {
      bad_progress |= !(p > 0 && p <= 1);
      worst = std::max(worst, p);
    }));
  }
  const uint8_t seed = in.byte();
  // Chunk sizes of 1 to 40 bytes come from a generator seeded by the input, so the same input
  // always splits the same way.
  uint32_t r = seed;
  while (!in.empty()) {
    r = r * 1103515245u + 12345u;
    auto chunk = in.take(1 + (r >> 16) % 40);
    on_dfu_resp_serial_data(*s, {chunk.begin(), chunk.end()});
    std::lock_guard l(s->response_mu);
    // What waits is at most one frame short of its end.
    check(s->response_buffer.size() <= 258);
  }
  check(!bad_progress);
  // Cancelling and aborting ends the update before the next input builds a new one.
  s->token->cancel();
  DfuControlLock lock(s->dfu_control->mu);
  set_dfu_state(*s->dfu_control, DfuState::Aborted);
}

// Byte i holds i * 7 mod 256, so any chunk can be checked against its offset.
int image_file(size_t size) {
  int fd = ::memfd_create("image", MFD_CLOEXEC);
  check(fd >= 0);
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  check(::write(fd, bytes.data(), size) == static_cast<ssize_t>(size));
  return fd;
}

void check_tesso1_reply(std::span<const uint8_t> in) {
  if (in.size() < 2) return;
  // Image sizes run from 600 to 1620 in steps of 4, all within the 2048-byte file, so a read fails
  // only when the offset passes the image.
  const uint32_t image_size = 600 + in[0] * 4u;
  std::optional<proto::ProtoMessage> m;
  try {
    m = proto::decode_message(proto::module::kMotorBoard, proto::module::kApp, in.subspan(1));
  } catch (const Error&) {
    return;
  }
  const auto* mtr = m->get_if<proto::np::UMtrToApp>();
  if (!mtr || !mtr->has_ota_resp() || !mtr->ota_resp().has_cmd_extra_info()) return;
  const auto& extra = mtr->ota_resp().cmd_extra_info();
  if (extra.extra_case() != proto::np::ExtraInfo::kNextOffsetExpected) return;
  const uint32_t offset = extra.next_offset_expected();
  static const DfuFile file(image_file(2048));
  // The low bit of the first byte picks the first-chunk or later-chunk limit.
  const size_t max = (in[0] & 1) ? kTesso1FirstChunk : kTesso1NextChunk;
  try {
    auto chunk = read_ota_chunk(file, image_size, offset, max);
    check(offset <= image_size && chunk.size() == std::min<size_t>(max, image_size - offset));
    for (size_t i = 0; i < chunk.size(); ++i) check(chunk[i] == static_cast<uint8_t>((offset + i) * 7));
  } catch (const Error&) {
    check(offset > image_size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LogCapture capture;
  std::span<const uint8_t> in(data, size);
  check_parse(in);
  if (size > 0) {
    // Parsed only for crashes; a parse error is an allowed result.
    try {
      (void)parse_dfu_payload(data[0], in.subspan(1));
    } catch (const Error&) {
    }
  }
  check_tesso1_reply(in);
  fuzz::Reader reader(data, size);
  check_serial_update(reader);
  capture.clear();
  return 0;
}
