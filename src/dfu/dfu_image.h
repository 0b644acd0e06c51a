// The firmware image file: path checks, the whole image of second-generation
// hands, the 20-byte trailer of first-generation files, and the image CRC.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nimbal {

// Images sent to second-generation hands: sizes and offsets travel in 24 bits.
inline constexpr uint64_t kDfuImageMinSize = 61;
inline constexpr uint64_t kDfuImageMaxSize = (1u << 24) - 1;
inline constexpr uint64_t kDfuTrailerFileMinSize = 513;
inline constexpr size_t kDfuTrailerSize = 20;

struct DfuImage {
  std::vector<uint8_t> data;
  uint32_t size = 0;
};

struct DfuFileTrailer {
  uint32_t file_size = 0;
  uint16_t version = 0;
  uint32_t crc32 = 0;
};

// A read-only file descriptor, closed on destruction.
class DfuFile {
 public:
  DfuFile() = default;
  explicit DfuFile(int fd) : fd_(fd) {}
  DfuFile(DfuFile&& o) noexcept : fd_(o.release()) {}
  DfuFile& operator=(DfuFile&& o) noexcept;
  ~DfuFile();
  DfuFile(const DfuFile&) = delete;
  DfuFile& operator=(const DfuFile&) = delete;

  int fd() const noexcept { return fd_; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct DfuTrailerFile {
  DfuFile file;
  uint64_t file_size = 0;
  DfuFileTrailer trailer;
};

// Throws Error("file path is empty") without touching the file system, or
// Error("file not exists") when the path (symbolic links followed) has no
// metadata.
void check_dfu_path(const std::string& path);

// Both loaders read only regular files: anything else fails with
// Error("Firmware file is not a regular file") before a byte is read.

// The whole file, 61 to 2^24 - 1 bytes; the size is checked before reading.
DfuImage load_dfu_file(const std::string& path);

// The open file, its size and its trailer (the last 20 bytes); files below
// 513 bytes are refused, and so is a trailer that states more image bytes
// than the file holds.
DfuTrailerFile load_dfu_trailer(const std::string& path);

// The word-fed CRC-32/MPEG-2 of a second-generation image; a final group of
// 1 to 3 bytes is padded with zeros.
uint32_t dfu_image_crc32(std::span<const uint8_t> data) noexcept;

}  // namespace nimbal
