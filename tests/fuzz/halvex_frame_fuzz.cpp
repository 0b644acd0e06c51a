// libFuzzer target: bytes from the Halvex adapter's bulk-in endpoint. The
// input is decoded as one host frame (re-encoding a data frame gives it back)
// and, behind a scripted USB handle, as bulk reads of any length and status
// cut into frames that go through the receive buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/logging.h"
#include "fuzz_support.h"
#include "links/halvex/adapter_io.h"
#include "links/halvex/halvex_error.h"

using namespace nimbal;
using namespace nimbal::halvex;
using fuzz::check;

namespace {

class ScriptedHandle : public usb::DeviceHandle {
 public:
  std::vector<uint8_t> bytes;
  usb::Status status = usb::Status::Completed;
  // bulk_transfer reports max(copied, claimed) as its length, so with 10 bytes scripted and
  // claimed 320 the caller is told 320 bytes arrived.
  size_t claimed = 0;  // the transfer may claim more than the buffer holds

  void reset_device() override {}
  bool set_auto_detach_kernel_driver(bool) override { return true; }
  void claim_interface(uint8_t) override {}
  void release_interface(uint8_t) override {}
  std::string string_descriptor_ascii(uint8_t) override { return {}; }
  size_t control_transfer(uint8_t, uint8_t, uint16_t, uint16_t, std::span<uint8_t> data,
                          std::chrono::milliseconds) override {
    size_t n = std::min(data.size(), bytes.size());
    if (n > 0) std::memcpy(data.data(), bytes.data(), n);
    return n;
  }
  usb::TransferResult bulk_transfer(uint8_t, std::span<uint8_t> data, std::chrono::milliseconds) override {
    size_t n = std::min(data.size(), bytes.size());
    if (n > 0) std::memcpy(data.data(), bytes.data(), n);
    // The error text is empty only for Completed, so any other status always carries a message.
    return {status, std::max(n, claimed), status == usb::Status::Completed ? "" : "Pipe error"};
  }
};

void check_decode(std::span<const uint8_t> in) {
  GsHostFrame f;
  try {
    f = decode_host_frame(in);
  } catch (const HalvexError& e) {
    // Decoding may fail only as InvalidFrame, and only when the input cannot hold a header; any
    // longer input must decode.
    check(e.kind() == HalvexError::Kind::InvalidFrame && in.size() < kHostFrameHeaderSize);
    return;
  }
  // Bytes past one host frame are ignored, so the length checks work on at most kHostFrameSize
  // bytes.
  const size_t count = std::min(in.size(), kHostFrameSize);
  check(f.data.size() <= kMaxPayload && kHostFrameHeaderSize + f.data.size() <= count);
  check(std::equal(f.data.begin(), f.data.end(), in.begin() + kHostFrameHeaderSize));
  // The payload is what the DLC asks for, cut short by the bytes actually present after the
  // header.
  check(f.data.size() == std::min(payload_length_for_dlc(f.dlc), count - kHostFrameHeaderSize));
  // The round trip is checked only for a full-length frame that is not an error frame; encoding it
  // and decoding again must give an equal frame.
  if (!f.is_error_frame() && count == kHostFrameSize) {
    auto again = decode_host_frame(encode_host_frame(f));
    check(again == f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LogCapture capture;
  std::span<const uint8_t> in(data, size);
  check_decode(in);
  if (size < 2) return 0;

  HalvexDevice dev;
  auto handle = std::make_unique<ScriptedHandle>();
  ScriptedHandle& h = *handle;
  dev.handle = std::move(handle);
  static const usb::Status kStatuses[] = {usb::Status::Completed, usb::Status::Timeout, usb::Status::Interrupted,
                                          usb::Status::Failed};
  // data[0] scripts the reads: bits 0-1 pick the status, bit 2 turns on a claimed length of
  // data[1] * 32, and bits 3 and up give 1 to 4 reads. For example, 0x0D gives Timeout, a claim
  // and two reads.
  h.status = kStatuses[data[0] & 3];
  h.claimed = (data[0] & 4) ? size_t{data[1]} * 32 : 0;
  h.bytes.assign(data + 2, data + size);
  // Several reads of the same bytes so the buffer meets its bounds.
  const int reads = 1 + (data[0] >> 3) % 4;
  for (int r = 0; r < reads; ++r) {
    std::vector<GsHostFrame> frames;
    try {
      frames = read_host_frames(dev);
    } catch (const HalvexError& e) {
      check(e.kind() == HalvexError::Kind::UsbError);
      continue;
    }
    // The expected frame count is the number of full frames in the reported length, capped at the
    // bulk buffer, plus one for a trailing piece that still holds a header.
    const size_t got = std::min(std::max(h.bytes.size(), h.claimed), kBulkInBufferSize);
    check(frames.size() == got / kHostFrameSize + (got % kHostFrameSize >= kHostFrameHeaderSize ? 1 : 0));
    for (auto& f : frames) {
      check(f.data.size() <= kMaxPayload);
      // The buffer must stay within kMaxTotal however many frames the repeated reads pile into it.
      dev.frame_buffer.push(f.channel, f.can_id, std::move(f));
      check(dev.frame_buffer.size() <= FrameBuffer::kMaxTotal);
    }
  }
  for (int ch = 0; ch < 4; ++ch) {
    while (auto f = dev.frame_buffer.pop_any(static_cast<uint8_t>(ch))) check(f->channel == ch);
  }
  capture.clear();
  return 0;
}
