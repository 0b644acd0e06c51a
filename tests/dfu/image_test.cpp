/*
 * Checks how firmware files are vetted and loaded. check_dfu_path rejects empty paths and missing
 * or dangling-link targets. load_dfu_file reads a whole image of 61 to 2^24 - 1 bytes.
 * load_dfu_trailer opens a file longer than 512 bytes and decodes the 20-byte trailer at its end.
 * Both loaders refuse anything but a regular file before reading, and their log lines are captured
 * for assertions. A fixture gives each test a fresh temporary directory and uses sparse files for
 * large sizes. The image CRC is checked against known values and against the frame CRC.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dfu/dfu_image.h"
#include "foundation/crc.h"
#include "foundation/logging.h"
#include "support/temp_fifo.h"

namespace nimbal {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

class DfuImageFile : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so on success tmpl names the created directory.
  void SetUp() override {
    char tmpl[] = "/tmp/dfu_image_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const Bytes& bytes) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  // A sparse file of `size` bytes (reads as zeros).
  std::string sparse(const std::string& name, uint64_t size) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary).close();
    // Extending an empty file writes no data, so even 4 GiB cases cost no disk space.
    fs::resize_file(p, size);
    return p;
  }
  static Bytes counting(size_t n) {
    Bytes b(n);
    // Bytes step through multiples of 7 mod 256, so a dropped or shifted byte shows up in a
    // comparison.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
    return b;
  }

  fs::path dir_;
  LogCapture log;
};

TEST_F(DfuImageFile, PathChecks) {
  EXPECT_EQ(error_of([] { check_dfu_path(""); }), "file path is empty");
  EXPECT_EQ(error_of([&] { check_dfu_path((dir_ / "missing.bin").string()); }), "file not exists");
  // A link to a missing target counts as not existing, so the check follows links; a link to a
  // real file passes below.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_EQ(error_of([&] { check_dfu_path((dir_ / "dangling").string()); }), "file not exists");
  const std::string real = write("fw.bin", counting(10));
  fs::create_symlink(real, dir_ / "link");
  EXPECT_NO_THROW(check_dfu_path(real));
  EXPECT_NO_THROW(check_dfu_path((dir_ / "link").string()));
}

TEST_F(DfuImageFile, ImageSizeBoundaries) {
  struct Case {
    uint64_t size;
    const char* error;  // nullptr: loads
  };
  // Sizes on both sides of each limit: 60 is refused and 61 loads, 2^24 - 1 loads and 2^24 is too
  // large. Cut to 32 bits, 0x100000000 would read as 0 and be called too small, so expecting "too
  // large" shows the full size is compared.
  const Case cases[] = {
      {0, "File size is too small"},
      {60, "File size is too small"},
      {61, nullptr},
      {(1u << 24) - 1, nullptr},
      {1u << 24, "Firmware file is too large"},
      {0xFFFFFFFFull, "Firmware file is too large"},
      {0x100000000ull, "Firmware file is too large"},
  };
  for (const Case& c : cases) {
    const std::string p = sparse("s" + std::to_string(c.size), c.size);
    log.clear();
    if (c.error == nullptr) {
      DfuImage img = load_dfu_file(p);
      EXPECT_EQ(img.size, c.size);
      EXPECT_EQ(img.data.size(), c.size);
    } else {
      EXPECT_EQ(error_of([&] { load_dfu_file(p); }), c.error) << c.size;
    }
    // The Info line with path and size appears for every size, refused or not, so it is logged
    // before the limits are checked.
    EXPECT_TRUE(log.contains(Level::Info, fmt::format("load_dfu_file, file_path: {}, file_size: {}", p, c.size)));
    // The small-size Error line appears exactly when the size is below 61, and the large-size one
    // exactly from 2^24 on.
    EXPECT_EQ(log.contains(Level::Error, fmt::format("Error reading ota file, file_size: {}", c.size)), c.size < 61)
        << c.size;
    EXPECT_EQ(log.contains(Level::Error,
                           fmt::format("Firmware file is too large, file_size: {} (at most 16777215)", c.size)),
              c.size >= (1u << 24))
        << c.size;
    fs::remove(p);
  }
}

TEST_F(DfuImageFile, ImageKeepsEveryByte) {
  const Bytes content = counting(130);
  DfuImage img = load_dfu_file(write("fw.bin", content));
  EXPECT_EQ(img.data, content);
  EXPECT_EQ(img.size, 130u);
}

TEST_F(DfuImageFile, OpenFailureIsLogged) {
  // The system's open-failure text becomes the exception message and is also logged.
  EXPECT_EQ(error_of([&] { load_dfu_file((dir_ / "missing.bin").string()); }), "No such file or directory");
  EXPECT_TRUE(log.contains(Level::Error, "Error opening ota file: No such file or directory"));
  EXPECT_EQ(error_of([&] { load_dfu_trailer((dir_ / "missing.bin").string()); }), "No such file or directory");
}

TEST_F(DfuImageFile, SizeChangedWhileReading) {
  // sysfs files state 4096 bytes and read fewer.
  const char* p = "/sys/kernel/mm/transparent_hugepage/enabled";
  // Skipped where the sysfs file is missing or unreadable.
  if (::access(p, R_OK) != 0) GTEST_SKIP() << "no sysfs file to read";
  EXPECT_EQ(error_of([&] { load_dfu_file(p); }), "Firmware file size changed while reading");
}

// A FIFO would block the open until a writer comes, a device node would read
// for ever: both loaders refuse anything but a regular file, before reading.
TEST_F(DfuImageFile, OnlyRegularFilesAreRead) {
  const testing::TempFifo fifo;
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {{"fifo", fifo.path()}, {"device node", "/dev/zero"}, {"directory", dir_.string()}};
  for (const Case& c : cases) {
    for (bool whole : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, whole ? "image" : "trailer"));
      log.clear();
      std::string error;
      const bool returned = testing::returns_unaided(fifo, [&] {
        error = error_of([&] { whole ? (void)load_dfu_file(c.path) : (void)load_dfu_trailer(c.path); });
      });
      EXPECT_TRUE(returned);
      EXPECT_EQ(error, "Firmware file is not a regular file");
      EXPECT_TRUE(log.contains(Level::Error, "Firmware path is not a regular file: " + c.path));
      // No message starts with load_dfu_file, so the regular-file refusal comes before the
      // loader's first log line.
      for (const auto& m : log.messages()) EXPECT_FALSE(m.starts_with("load_dfu_file")) << m;
    }
  }
}

TEST_F(DfuImageFile, TrailerSizeBoundaries) {
  // 512 bytes is refused and 513 accepted, so a trailer file must exceed 512 bytes.
  EXPECT_EQ(error_of([&] { load_dfu_trailer(sparse("t512", 512)); }), "File size is too small");
  EXPECT_TRUE(log.contains(Level::Error, "Error reading ota file, file_size: 512"));
  DfuTrailerFile t = load_dfu_trailer(sparse("t513", 513));
  EXPECT_EQ(t.file_size, 513u);
  // The returned file is still open after loading.
  EXPECT_GE(t.file.fd(), 0);
  EXPECT_TRUE(log.contains(Level::Debug, "load_dfu_file, file_size: 513"));
}

TEST_F(DfuImageFile, TrailerFieldsFromTheLastTwentyBytes) {
  Bytes content = counting(600);
  const Bytes trailer{0x00, 0x00, 0x02, 0x44,  // file_size 580
                      0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                      0x01, 0x02,  // version
                      0xEE, 0xEE, 0xEE, 0xEE,
                      0xDE, 0xAD, 0xBE, 0xEF};  // crc32
  // The trailer fills file offsets 580 to 599, and its fields are big-endian, so 00 00 02 44 reads
  // as 580.
  std::copy(trailer.begin(), trailer.end(), content.end() - 20);
  DfuTrailerFile t = load_dfu_trailer(write("fw1.bin", content));
  EXPECT_EQ(t.trailer.file_size, 580u);
  EXPECT_EQ(t.trailer.version, 0x0102);
  EXPECT_EQ(t.trailer.crc32, 0xDEADBEEFu);
  EXPECT_EQ(t.file_size, 600u);

  // The image is the first file_size bytes: a trailer stating more than the
  // file holds is refused; the whole file is allowed.
  struct Case {
    uint32_t stated;
    bool ok;
  };
  for (const Case& c : {Case{600, true}, Case{601, false}, Case{0xFFFFFFFF, false}}) {
    // Overwrites the size field at trailer offset 0, file offsets 580 to 583, with each stated
    // value.
    content[580] = static_cast<uint8_t>(c.stated >> 24);
    content[581] = static_cast<uint8_t>(c.stated >> 16);
    content[582] = static_cast<uint8_t>(c.stated >> 8);
    content[583] = static_cast<uint8_t>(c.stated);
    const std::string p = write("fw_" + std::to_string(c.stated), content);
    if (c.ok) {
      EXPECT_EQ(load_dfu_trailer(p).trailer.file_size, c.stated);
    } else {
      EXPECT_EQ(error_of([&] { load_dfu_trailer(p); }),
                fmt::format("Firmware trailer states {} image bytes, file holds 600", c.stated));
    }
  }
}

TEST(DfuImageCrc, CheckValues) {
  auto crc = [](const std::string& s) {
    return dfu_image_crc32(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  auto words = [](const std::string& s) {
    return crc32_mpeg2_words(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  // Empty input gives 0xFFFFFFFF. "abc" matches "abc" plus one zero byte and nine digits match
  // twelve bytes, so a final partial group acts as if zero-padded to four bytes.
  EXPECT_EQ(crc(""), 0xFFFFFFFFu);
  EXPECT_EQ(crc("abc"), 0xE1208697u);
  EXPECT_EQ(crc(std::string("abc\0", 4)), 0xE1208697u);
  EXPECT_EQ(crc("1234"), 0xC2091428u);
  EXPECT_EQ(crc("12345678"), 0xFEFC54F9u);
  // Whole words agree with the frame CRC; a final partial group counts here only.
  EXPECT_EQ(crc("12345678"), words("12345678"));
  EXPECT_NE(crc("123456789"), words("123456789"));
  EXPECT_EQ(crc("123456789"), crc(std::string("123456789\0\0\0", 12)));
}

}  // namespace
}  // namespace nimbal
