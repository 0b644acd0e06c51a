// A simulated first-generation bootloader: it takes the app's OTA requests
// in hand frames (its own frame code, messages serialized by libprotobuf),
// stores the image it is sent and answers with the next offset it wants. It
// can be scripted to repeat or leave out an offset, ask for one beyond the
// image, fall silent or send replies from another module.
//
// FirstGenBootHand puts it behind a pseudo-terminal: a first-generation hand
// (protobuf or Modbus RTU) until it is told to enter its bootloader, the
// bootloader from then on. Its port is a symbolic link that can vanish for a
// while when the hand reboots, as a USB port does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/nimbal_schema.pb.h"
#include "sim/first_gen_hand.h"
#include "sim/hand_frames.h"
#include "sim/modbus_hand_model.h"
#include "sim/modbus_rtu_front.h"
#include "sim/pty_device.h"

namespace nimbal::sim {

// Data requests are counted from 1.
struct FirstGenBootScript {
  // After this data request, asks for the same offset again (once).
  std::optional<size_t> repeat_offset_after{};
  // The answer to this data request names no offset.
  std::optional<size_t> no_offset_after{};
  // The answer to this data request asks for an offset one past the image.
  std::optional<size_t> beyond_image_after{};
  // Asks for offset 0 after every data request.
  bool keep_asking_first = false;
  // Answers this many requests, then nothing.
  std::optional<size_t> silent_after{};
  // Refuses the firmware information (ERR_FW_INFO_WRONG).
  bool refuse_info = false;
  // Ahead of every answer, a completion from motor board 11.
  bool foreign_replies = false;
};

struct FirstGenBootTotals {
  size_t requests = 0;  // OTA requests answered or not
  size_t triggers = 0;  // enter-OTA requests
  size_t info_requests = 0;
  std::vector<uint32_t> data_offsets;  // offset of each data request
  std::vector<size_t> data_sizes;
  uint32_t declared_size = 0;
  uint32_t declared_crc = 0;
  uint32_t declared_version = 0;
};

class FirstGenBootloader {
 public:
  void set_script(FirstGenBootScript script);

  // One received frame; the frames to send back, in order.
  std::vector<Bytes> on_frame(const HandFrame& frame);

  std::vector<uint8_t> image() const;
  bool updated() const;
  FirstGenBootTotals totals() const;

  // The checksum the bootloader verifies: CRC-32/MPEG-2 over little-endian
  // words, a short last word filled with zeros.
  static uint32_t image_crc(const std::vector<uint8_t>& data);

 private:
  std::vector<Bytes> answer_locked(const ::nimbal_proto::OtaOpReq& req);

  mutable std::mutex mu_;
  FirstGenBootScript script_;
  FirstGenBootTotals totals_;
  std::vector<uint8_t> image_;
  uint32_t next_offset_ = 0;
  bool have_info_ = false;
  bool repeated_ = false;
  bool updated_ = false;
};

enum class FirstGenApp { Protobuf, Modbus };

class FirstGenBootHand {
 public:
  // Modbus: slave `slave` of hardware type `hw` answers Modbus RTU until
  // holding register 900 is written with 1. Protobuf: the hand answers the
  // app's requests until it is asked to enter OTA.
  explicit FirstGenBootHand(FirstGenApp app, uint8_t slave = 1, HardwareType hw = HardwareType::Tesso1Basic);
  ~FirstGenBootHand();
  FirstGenBootHand(const FirstGenBootHand&) = delete;
  FirstGenBootHand& operator=(const FirstGenBootHand&) = delete;

  // The port to open: a symbolic link to the pseudo-terminal.
  const std::string& path() const { return link_; }
  FirstGenBootloader& bootloader() { return boot_; }
  ModbusHandModel& model() { return model_; }
  PtyDevice& pty() { return pty_; }
  bool in_bootloader() const { return in_boot_.load(); }

  // On entering the bootloader the port vanishes for `gap`, then comes back;
  // with no gap given it never comes back.
  void set_reboot_gap(std::optional<milliseconds> gap);
  // The bootloader sends an enter-OTA answer unasked as soon as it runs.
  void set_early_answer(bool on) { early_answer_.store(on); }
  // The port hangs up once the bootloader took this many data requests.
  void hang_up_after_data(size_t count) { hang_up_after_.store(count); }
  // Hand-information requests answered before the bootloader ran.
  size_t hand_info_requests() const { return hand_info_requests_.load(); }
  // True once the port is back after a reboot (or never went away).
  bool wait_port(milliseconds timeout) const;

 private:
  Bytes on_bytes(std::span<const uint8_t> received);
  Bytes app_protobuf(const HandFrame& frame);
  void enter_bootloader();

  const FirstGenApp app_;
  const uint8_t slave_;
  FirstGenBootloader boot_;
  ModbusHandModel model_;
  ModbusRtuFront front_{model_};
  FirstGenHandState hand_;
  HandFrameReader reader_;
  std::atomic<bool> in_boot_{false};
  std::atomic<bool> early_answer_{false};
  std::atomic<size_t> hang_up_after_{0};
  std::atomic<size_t> hand_info_requests_{0};
  std::string dir_;
  std::string link_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<milliseconds> gap_{milliseconds(0)};
  bool port_present_ = true;
  bool stop_ = false;
  std::thread remount_;
  PtyDevice pty_;  // last: its thread stops before the rest goes
};

}  // namespace nimbal::sim
