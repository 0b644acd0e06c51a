// A simulated second-generation bootloader: it answers the five update
// commands (device info, start upgrade, transfer data, transfer done, exit
// upgrade), stores the image it receives and can be scripted to fail. Its
// frame code and CRC are its own. The serial form wraps each command and
// reply in 0xA5, address, length, payload, 8-bit sum; the CAN forms carry
// the bare payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace nimbal::sim {

// How the bootloader misbehaves. Command counts are 1-based over every
// command it answers.
struct BootloaderScript {
  // Serial: the bytes 0x00 0x11 ahead of every reply.
  bool garbage_before_replies = false;
  // The reply to this command is a payload no bootloader sends (code 0x55).
  std::optional<size_t> unknown_reply_at{};
  // Serial: every reply leaves in two parts.
  bool split_replies = false;
  // Serial: the reply to this command goes out first with a broken sum,
  // then intact.
  std::optional<size_t> bad_checksum_at{};
  // This transfer-data command (1-based among them) is answered with an
  // exit-upgrade reply of this reason.
  std::optional<std::pair<size_t, uint8_t>> exit_at_chunk{};
  // Transfer Done is answered with this status whatever the image.
  std::optional<uint8_t> done_status{};
  // Answers this many commands, then nothing.
  std::optional<size_t> silent_after{};
  // Keeps asking for offset 0 after every chunk.
  bool repeat_first_offset = false;
  // This transfer-data command (1-based among them) is dropped and its
  // offset asked for once more.
  std::optional<size_t> repeat_chunk_at{};
  // Serial: every byte received goes back as it came, ahead of any reply
  // (a line with local echo).
  bool echo = false;
  // A reply from another device's address (serial) ahead of every reply.
  bool foreign_replies = false;
};

struct BootloaderTotals {
  size_t commands = 0;
  size_t chunks = 0;                   // transfer-data commands
  std::vector<size_t> chunk_sizes;     // image bytes of each
  std::vector<uint8_t> exit_values;    // values of exit-upgrade commands
  size_t done_commands = 0;
  size_t commands_after_exit = 0;      // commands after an exit upgrade was answered
};

class Tesso2Bootloader {
 public:
  Tesso2Bootloader(uint8_t address, uint16_t guard, uint8_t data_limit);

  void set_script(BootloaderScript script);
  void set_versions(std::vector<uint8_t> firmware, std::vector<uint8_t> hardware);

  // One command payload (code first): the reply payload, or nothing.
  std::optional<std::vector<uint8_t>> on_command(std::span<const uint8_t> payload);

  // Serial bytes in; the reply bytes out, as the parts that leave apart.
  std::vector<std::vector<uint8_t>> on_serial(std::span<const uint8_t> bytes);

  // The image as stored, its declared size, and whether Transfer Done
  // found it whole and with the right CRC.
  std::vector<uint8_t> image() const;
  bool accepted() const;
  BootloaderTotals totals() const;

  // The bootloader's own serial frame.
  static std::vector<uint8_t> frame(uint8_t address, std::span<const uint8_t> payload);
  static uint32_t image_crc(std::span<const uint8_t> data);

 private:
  std::optional<std::vector<uint8_t>> answer_locked(std::span<const uint8_t> payload);

  const uint8_t address_;
  const uint16_t guard_;
  const uint8_t data_limit_;
  mutable std::mutex mu_;
  BootloaderScript script_;
  std::vector<uint8_t> firmware_{1, 2, 3};
  std::vector<uint8_t> hardware_{4, 5, 6};
  std::vector<uint8_t> rx_;
  std::vector<uint8_t> image_;
  uint32_t declared_size_ = 0;
  uint32_t next_offset_ = 0;
  bool started_ = false;
  bool exited_ = false;
  bool accepted_ = false;
  BootloaderTotals totals_;
};

}  // namespace nimbal::sim
