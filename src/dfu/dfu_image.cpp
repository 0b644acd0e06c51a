/*
 * Reads firmware image files and computes the image CRC. open_image opens without blocking,
 * confirms the descriptor is a regular file and restores blocking reads; both loaders go through
 * it, learn the size by seeking to the end and read with read_some. load_dfu_file keeps the whole
 * image in memory within fixed size bounds, whereas load_dfu_trailer keeps the descriptor open and
 * decodes only the final 20 bytes. DfuFile owns the descriptor and closes it on destruction and on
 * move assignment.
 */
#include "dfu/dfu_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"

namespace nimbal {

namespace {

constexpr std::string_view kTarget = targets::kDeviceOta;

// Reports errno as an Error carrying its system text.
[[noreturn]] void fail_os(int err) { fail("{}", std::strerror(err)); }

// Opened without blocking, so a FIFO or device node is refused instead of
// waiting for a writer or reading for ever; the check and the reads see the
// same open file.
DfuFile open_image(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    log_error(kTarget, "Error opening ota file: {}", std::strerror(err));
    fail_os(err);
  }
  // Wrapped before the checks below, so any failure from here on closes the descriptor.
  DfuFile f(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) fail_os(errno);
  if (!S_ISREG(st.st_mode)) {
    log_error(kTarget, "Firmware path is not a regular file: {}", path);
    fail("Firmware file is not a regular file");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Blocking mode comes back for the reads that follow; failing to read or set the flags throws.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail_os(errno);
  return f;
}

// Returns the new position, so SEEK_END with offset 0 yields the file size.
uint64_t seek(const DfuFile& f, off_t offset, int whence) {
  off_t pos = ::lseek(f.fd(), offset, whence);
  if (pos < 0) fail_os(errno);
  return static_cast<uint64_t>(pos);
}

// Reads until `want` bytes or the end of the file; returns the count read.
size_t read_some(const DfuFile& f, uint8_t* out, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(f.fd(), out + got, want - got);
    if (n < 0) {
      // Interrupted reads are retried; any other error throws, and 0 means end of file.
      if (errno == EINTR) continue;
      fail_os(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Built at compile time: entry i is i placed in the top byte and run through eight
// shift-and-reduce steps, which lets the CRC below advance one byte per lookup.
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

// Self-assignment would close the descriptor being kept, hence the check; otherwise the current
// descriptor is closed before the other one is taken.
DfuFile& DfuFile::operator=(DfuFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

DfuFile::~DfuFile() {
  if (fd_ >= 0) ::close(fd_);
}

void check_dfu_path(const std::string& path) {
  if (path.empty()) fail("file path is empty");
  struct stat st{};
  // Only existence is checked here; the loaders check the type.
  if (::stat(path.c_str(), &st) != 0) fail("file not exists");
}

DfuImage load_dfu_file(const std::string& path) {
  DfuFile f = open_image(path);
  const uint64_t size = seek(f, 0, SEEK_END);
  log_info(kTarget, "load_dfu_file, file_path: {}, file_size: {}", path, size);
  if (size < kDfuImageMinSize) {
    log_error(kTarget, "Error reading ota file, file_size: {}", size);
    fail("File size is too small");
  }
  // Sizes and offsets reach the hand in 24 bits.
  if (size > kDfuImageMaxSize) {
    log_error(kTarget, "Firmware file is too large, file_size: {} (at most {})", size, kDfuImageMaxSize);
    fail("Firmware file is too large");
  }
  seek(f, 0, SEEK_SET);
  DfuImage img;
  // One byte more than expected shows a file that grew meanwhile.
  img.data.resize(size + 1);
  // Reading into size + 1 bytes catches a change: a 100-byte file yields 100 into the 101-byte
  // buffer, while a grown file yields 101 and a shrunk one fewer, both failing.
  size_t got = read_some(f, img.data.data(), img.data.size());
  if (got != size) fail("Firmware file size changed while reading");
  img.data.resize(got);
  // The cast cannot truncate since the size is at most kDfuImageMaxSize.
  img.size = static_cast<uint32_t>(got);
  return img;
}

DfuTrailerFile load_dfu_trailer(const std::string& path) {
  DfuTrailerFile out;
  out.file = open_image(path);
  out.file_size = seek(out.file, 0, SEEK_END);
  log_debug(kTarget, "load_dfu_file, file_size: {}", out.file_size);
  if (out.file_size < kDfuTrailerFileMinSize) {
    log_error(kTarget, "Error reading ota file, file_size: {}", out.file_size);
    fail("File size is too small");
  }
  // file_size is at least 513 here, so the seek cannot go below 0.
  seek(out.file, static_cast<off_t>(out.file_size - kDfuTrailerSize), SEEK_SET);
  std::array<uint8_t, kDfuTrailerSize> t{};
  // A short trailer read is reported as EIO.
  if (read_some(out.file, t.data(), t.size()) != t.size()) fail_os(EIO);
  // Big-endian fields at bytes 0 to 3, 10 and 11, and 16 to 19; the other trailer bytes are not
  // read.
  out.trailer.file_size = be32(&t[0]);
  out.trailer.version = static_cast<uint16_t>(t[10] << 8 | t[11]);
  out.trailer.crc32 = be32(&t[16]);
  // The image is the first file_size bytes of the file.
  if (out.trailer.file_size > out.file_size) {
    fail("Firmware trailer states {} image bytes, file holds {}", out.trailer.file_size, out.file_size);
  }
  return out;
}

uint32_t dfu_image_crc32(std::span<const uint8_t> data) noexcept {
  uint32_t reg = 0xFFFFFFFFu;
  // Each group of four bytes forms a word least significant byte first (01 02 03 04 gives
  // 0x04030201), is XORed into the register and pushed through four table steps; the register
  // starts all ones and is returned without a final XOR.
  for (size_t i = 0; i < data.size(); i += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4 && i + k < data.size(); ++k) word |= static_cast<uint32_t>(data[i + k]) << (8 * k);
    reg ^= word;
    for (int k = 0; k < 4; ++k) reg = (reg << 8) ^ kTable[reg >> 24];
  }
  return reg;
}

}  // namespace nimbal
