// Chunks of a first-generation image read from the open firmware file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dfu/dfu_tesso1.h"

namespace nimbal {
namespace {

TEST(Tesso1Chunk, ReadsWithinTheImageAndRefusesOffsetsBeyondIt) {
  char tmpl[] = "/tmp/nimbal_t1_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> bytes(1020);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  // Unlinking right after open leaves the file readable through the descriptor until it is closed.
  DfuFile file(::open(tmpl, O_RDONLY));
  ::unlink(tmpl);
  // The image is the first 1000 bytes; the trailer follows.
  struct Case {
    uint32_t offset;
    size_t max;
    size_t length;
  };
  // Each read returns min(max, 1000 - offset) bytes: offset 500 with max 499 gives 499, offset 999
  // gives 1, and offset 1000 gives none. Trailer bytes 1000 to 1019 are never returned.
  for (const Case& c : {Case{0, 500, 500}, Case{500, 499, 499}, Case{999, 499, 1}, Case{1000, 499, 0}}) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> got = read_ota_chunk(file, 1000, c.offset, c.max);
    EXPECT_EQ(got, std::vector<uint8_t>(bytes.begin() + c.offset, bytes.begin() + c.offset + c.length));
  }
  try {
    // One past the image end throws instead of returning an empty chunk.
    read_ota_chunk(file, 1000, 1001, 499);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "OTA offset 1001 exceeds image size 1000");
  }
}

}  // namespace
}  // namespace nimbal
