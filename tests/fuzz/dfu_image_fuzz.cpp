// libFuzzer target: firmware files. The input is written to a file that is
// loaded whole (second generation) and read for its trailer (first
// generation); each accepted size, trailer field and chunk must agree with
// the bytes, and the image CRC matches a bitwise computation.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dfu/dfu_image.h"
#include "dfu/dfu_tesso1.h"
#include "foundation/error.h"
#include "foundation/logging.h"
#include "fuzz_support.h"

using namespace nimbal;
using fuzz::check;

namespace {

uint32_t crc32_words_bitwise(std::span<const uint8_t> d) {
  uint32_t reg = 0xFFFFFFFFu;
  for (size_t i = 0; i < d.size(); i += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4 && i + k < d.size(); ++k) word |= uint32_t{d[i + k]} << (8 * k);
    reg ^= word;
    for (int b = 0; b < 32; ++b) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
  }
  return reg;
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LogCapture capture;
  std::span<const uint8_t> in(data, size);
  check(dfu_image_crc32(in) == crc32_words_bitwise(in));

  // Small inputs stand for the start and end of a larger file: the first
  // byte says how many zeros go between.
  std::vector<uint8_t> bytes(in.begin(), in.end());
  if (!bytes.empty() && (bytes[0] & 0x80)) {
    bytes.insert(bytes.begin() + 1, static_cast<size_t>(bytes[0] & 0x7F) * 8, 0);
  }
  static int fd = ::memfd_create("firmware", MFD_CLOEXEC);
  check(fd >= 0 && ::ftruncate(fd, 0) == 0);
  check(::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  try {
    DfuImage img = load_dfu_file(path);
    check(bytes.size() >= kDfuImageMinSize && img.size == bytes.size() && img.data == bytes);
  } catch (const Error&) {
    check(bytes.size() < kDfuImageMinSize);
  }

  try {
    DfuTrailerFile t = load_dfu_trailer(path);
    check(t.file_size == bytes.size() && bytes.size() >= kDfuTrailerFileMinSize);
    const uint8_t* tr = bytes.data() + bytes.size() - kDfuTrailerSize;
    check(t.trailer.file_size == be32(tr) && t.trailer.crc32 == be32(tr + 16));
    check(t.trailer.version == (tr[10] << 8 | tr[11]) && t.trailer.file_size <= t.file_size);
    // The chunks the bootloader may ask for, first to last.
    uint32_t offset = 0;
    size_t max = kTesso1FirstChunk;
    for (int i = 0; i < 4 && offset <= t.trailer.file_size; ++i) {
      auto chunk = read_ota_chunk(t.file, t.trailer.file_size, offset, max);
      check(chunk.size() == std::min<size_t>(max, t.trailer.file_size - offset));
      check(std::equal(chunk.begin(), chunk.end(), bytes.begin() + offset));
      if (chunk.empty()) break;
      offset += static_cast<uint32_t>(chunk.size());
      max = kTesso1NextChunk;
    }
    // Past the image: refused.
    bool refused = false;
    try {
      (void)read_ota_chunk(t.file, t.trailer.file_size, t.trailer.file_size + 1, max);
    } catch (const Error&) {
      refused = true;
    }
    check(refused || t.trailer.file_size == UINT32_MAX);
  } catch (const Error&) {
    const bool small = bytes.size() < kDfuTrailerFileMinSize;
    check(small || be32(bytes.data() + bytes.size() - kDfuTrailerSize) > bytes.size());
  }
  capture.clear();
  return 0;
}
