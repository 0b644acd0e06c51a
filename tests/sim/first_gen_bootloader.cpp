/*
 * Simulates a first-generation hand through a firmware update over a pseudo terminal. In app mode
 * FirstGenBootHand answers through the Modbus front or through protobuf hand frames. An enter-OTA
 * request switches it to bootloader mode, where FirstGenBootloader walks the OTA steps: firmware
 * info, data chunks at the expected offset, and a final CRC check. Entering the bootloader removes
 * the port symlink, and the remount thread restores it after the reboot gap. The script fields
 * inject faults, and totals_ records what the host sent.
 */
#include "sim/first_gen_bootloader.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "sim/tesso2_hands.h"

namespace nimbal::sim {

namespace np = ::nimbal_proto;

namespace {

constexpr uint8_t kApp = 3;
constexpr uint8_t kMotorBoard = 2;
constexpr uint8_t kForeignBoard = 11;

Bytes reply_frame(uint8_t source, const np::UMtrToApp& reply) {
  std::string payload = reply.SerializeAsString();
  return build_hand_frame(source, kApp, Bytes(payload.begin(), payload.end()));
}

np::UMtrToApp ota_reply(np::OtaCmd::Value code, np::OtaCmdStatus::Value status) {
  np::UMtrToApp r;
  r.mutable_ota_resp()->set_cmd_code(code);
  r.mutable_ota_resp()->set_cmd_status(status);
  return r;
}

np::UMtrToApp offset_reply(np::OtaCmd::Value code, np::OtaCmdStatus::Value status, uint32_t offset) {
  np::UMtrToApp r = ota_reply(code, status);
  r.mutable_ota_resp()->mutable_cmd_extra_info()->set_next_offset_expected(offset);
  return r;
}

}  // namespace

void FirstGenBootloader::set_script(FirstGenBootScript script) {
  std::lock_guard l(mu_);
  script_ = script;
}

std::vector<uint8_t> FirstGenBootloader::image() const {
  std::lock_guard l(mu_);
  return image_;
}

bool FirstGenBootloader::updated() const {
  std::lock_guard l(mu_);
  return updated_;
}

FirstGenBootTotals FirstGenBootloader::totals() const {
  std::lock_guard l(mu_);
  return totals_;
}

// Processes four bytes at a time as a little-endian word, with a trailing partial word
// zero-padded. The CRC is MSB-first, polynomial 0x04C11DB7, starting from 0xFFFFFFFF with no final
// XOR.
uint32_t FirstGenBootloader::image_crc(const std::vector<uint8_t>& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < data.size(); i += 4) {
    uint32_t word = 0;
    for (size_t b = 0; b < 4 && i + b < data.size(); ++b) word |= uint32_t{data[i + b]} << (8 * b);
    crc ^= word;
    for (int bit = 0; bit < 32; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

std::vector<Bytes> FirstGenBootloader::on_frame(const HandFrame& frame) {
  // Only app-to-motor-board frames holding an OTA request are counted or answered.
  if (frame.source != kApp || frame.destination != kMotorBoard) return {};
  np::UAppToMtr msg;
  if (!msg.ParseFromArray(frame.payload.data(), static_cast<int>(frame.payload.size()))) return {};
  if (!msg.has_ota_operation_request()) return {};
  std::lock_guard l(mu_);
  ++totals_.requests;
  // The request is counted even when it then goes unanswered. With silent_after 2, every request
  // from the third on gets nothing.
  if (script_.silent_after && totals_.requests > *script_.silent_after) return {};
  std::vector<Bytes> out;
  // The fake reply from another board claims the update is done, so the host must filter replies
  // by source.
  if (script_.foreign_replies) {
    out.push_back(reply_frame(kForeignBoard, ota_reply(np::OtaCmd::OTACMD_SEND_FW_DATA, np::OtaCmdStatus::OK_FW_UPDATED)));
  }
  for (Bytes& b : answer_locked(msg.ota_operation_request())) out.push_back(std::move(b));
  return out;
}

std::vector<Bytes> FirstGenBootloader::answer_locked(const np::OtaOpReq& req) {
  switch (req.cmd_code()) {
    case np::OtaCmd::OTACMD_ENTER_OTA:
      ++totals_.triggers;
      return {reply_frame(kMotorBoard, ota_reply(np::OtaCmd::OTACMD_ENTER_OTA, np::OtaCmdStatus::OK_OTA_STARTED))};
    case np::OtaCmd::OTACMD_SEND_FW_INFO: {
      ++totals_.info_requests;
      const np::FirmwareInfo& info = req.firmware_info();
      totals_.declared_size = info.image_size();
      totals_.declared_crc = info.crc32();
      totals_.declared_version = info.ota_version();
      if (script_.refuse_info) {
        np::UMtrToApp r = ota_reply(np::OtaCmd::OTACMD_SEND_FW_INFO, np::OtaCmdStatus::ERR_FW_INFO_WRONG);
        r.mutable_ota_resp()->mutable_cmd_extra_info()->set_firmware_info_errcode(np::FirmwareInfoError::FW_SIZE);
        return {reply_frame(kMotorBoard, r)};
      }
      // The image is sized from the declared size and zero-filled. A repeated info request starts
      // the transfer over at offset 0.
      image_.assign(info.image_size(), 0);
      next_offset_ = 0;
      have_info_ = true;
      return {reply_frame(kMotorBoard, offset_reply(np::OtaCmd::OTACMD_SEND_FW_INFO, np::OtaCmdStatus::OK_FW_INFO, 0))};
    }
    case np::OtaCmd::OTACMD_SEND_FW_DATA: {
      // Data that arrives before an accepted info request is rejected as a step error.
      if (!have_info_) return {reply_frame(kMotorBoard, ota_reply(np::OtaCmd::OTACMD_SEND_FW_DATA, np::OtaCmdStatus::ERR_STEP))};
      const uint32_t offset = req.firmware_data().offset();
      const std::string& data = req.firmware_data().data();
      totals_.data_offsets.push_back(offset);
      totals_.data_sizes.push_back(data.size());
      const size_t k = totals_.data_offsets.size();
      // Only the chunk at the expected offset that fits is stored. Any other chunk is logged in
      // totals_ but otherwise ignored, and the offset asked for stays where it was.
      if (offset == next_offset_ && data.size() <= image_.size() - offset) {
        std::copy(data.begin(), data.end(), image_.begin() + offset);
        next_offset_ = static_cast<uint32_t>(offset + data.size());
      }
      uint32_t want = next_offset_;
      if (script_.keep_asking_first) want = 0;
      // k counts data requests from 1. The repeat fires only once, asking again for the offset
      // just sent.
      if (script_.repeat_offset_after == k && !repeated_) {
        repeated_ = true;
        want = offset;
      }
      if (script_.beyond_image_after == k) want = static_cast<uint32_t>(image_.size() + 1);
      if (script_.no_offset_after == k) {
        return {reply_frame(kMotorBoard, ota_reply(np::OtaCmd::OTACMD_SEND_FW_DATA, np::OtaCmdStatus::OK_FW_DATA_ACCEPTED))};
      }
      std::vector<Bytes> out{
          reply_frame(kMotorBoard, offset_reply(np::OtaCmd::OTACMD_SEND_FW_DATA, np::OtaCmdStatus::OK_FW_DATA_ACCEPTED, want))};
      // Completion needs every byte stored and the requested offset equal to the size, so
      // keep_asking_first blocks it unless the image is empty.
      if (want == image_.size() && next_offset_ == image_.size()) {
        if (image_crc(image_) == totals_.declared_crc) {
          updated_ = true;
          out.push_back(reply_frame(kMotorBoard, ota_reply(np::OtaCmd::OTACMD_SYS_REBOOT, np::OtaCmdStatus::OK_FW_UPDATED)));
        } else {
          out.push_back(reply_frame(kMotorBoard, ota_reply(np::OtaCmd::OTACMD_SYS_REBOOT, np::OtaCmdStatus::ERR_FW_CRC_CHECK)));
        }
      }
      return out;
    }
    default:
      return {};
  }
}

FirstGenBootHand::FirstGenBootHand(FirstGenApp app, uint8_t slave, HardwareType hw)
    : app_(app), slave_(slave), pty_([this](std::span<const uint8_t> r) { return on_bytes(r); }) {
  if (app_ == FirstGenApp::Modbus) model_.add_slave(slave, hw);
  char tmpl[] = "/tmp/nimbal_fg_boot_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  link_ = dir_ + "/port";
  if (::symlink(pty_.path().c_str(), link_.c_str()) != 0) throw std::runtime_error("symlink failed");
  // Waits for the port to vanish. With no gap set, the link is never restored before stop;
  // otherwise the thread sleeps for the gap and then recreates the link.
  remount_ = std::thread([this] {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !port_present_; });
      if (stop_) return;
      if (!gap_) {
        cv_.wait(lk, [&] { return stop_; });
        return;
      }
      // wait_for returns true only when stop_ became set during the gap.
      if (cv_.wait_for(lk, *gap_, [&] { return stop_; })) return;
      if (::symlink(pty_.path().c_str(), link_.c_str()) == 0) port_present_ = true;
      cv_.notify_all();
    }
  });
}

// The thread is joined before the link is removed, so it cannot recreate the link afterwards.
FirstGenBootHand::~FirstGenBootHand() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  remount_.join();
  ::unlink(link_.c_str());
  ::rmdir(dir_.c_str());
}

void FirstGenBootHand::set_reboot_gap(std::optional<milliseconds> gap) {
  std::lock_guard lk(mu_);
  gap_ = gap;
}

bool FirstGenBootHand::wait_port(milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return port_present_; });
}

void FirstGenBootHand::enter_bootloader() {
  in_boot_.store(true);
  // With early_answer set, the bootloader's enter-OTA acknowledgement goes out before the port
  // drops.
  if (early_answer_.load()) {
    np::UMtrToApp r = ota_reply(np::OtaCmd::OTACMD_ENTER_OTA, np::OtaCmdStatus::OK_OTA_STARTED);
    pty_.send(reply_frame(kMotorBoard, r), milliseconds(20));
  }
  {
    std::lock_guard lk(mu_);
    // A zero gap keeps the port present throughout the restart.
    if (gap_ && gap_->count() == 0) return;
    ::unlink(link_.c_str());
    port_present_ = false;
  }
  cv_.notify_all();
}

Bytes FirstGenBootHand::app_protobuf(const HandFrame& frame) {
  if (frame.source != kApp) return {};
  np::UAppToMtr msg;
  if (!msg.ParseFromArray(frame.payload.data(), static_cast<int>(frame.payload.size()))) return {};
  if (msg.has_ota_operation_request() && msg.ota_operation_request().cmd_code() == np::OtaCmd::OTACMD_ENTER_OTA) {
    // Answers, then restarts into the bootloader.
    Bytes out = reply_frame(frame.destination, ota_reply(np::OtaCmd::OTACMD_ENTER_OTA, np::OtaCmdStatus::OK_REBOOT_EXECUTED));
    enter_bootloader();
    return out;
  }
  // Counted before answer_app runs, whether or not a reply follows.
  if (msg.has_hand_info_req()) ++hand_info_requests_;
  if (auto reply = answer_app(hand_, msg)) return reply_frame(frame.destination, *reply);
  return {};
}

// Runs on the device's thread for every chunk received.
Bytes FirstGenBootHand::on_bytes(std::span<const uint8_t> received) {
  // The Modbus app handles raw RTU bytes. request_count before and after tells heard_enter_ota
  // which requests are new.
  if (!in_boot_.load() && app_ == FirstGenApp::Modbus) {
    const size_t before = model_.request_count();
    Bytes out;
    for (auto& reply : front_.on_bytes(received)) out.insert(out.end(), reply.bytes.begin(), reply.bytes.end());
    if (heard_enter_ota(model_, slave_, before)) {
      // Pending replies are sent directly, because once in the bootloader this call returns
      // nothing.
      if (!out.empty()) pty_.send(std::move(out));
      enter_bootloader();
      return {};
    }
    return out;
  }
  reader_.append(received);
  Bytes out;
  while (auto frame = reader_.next()) {
    // The in_boot_ flag is checked again for each frame, because an enter-OTA frame switches modes
    // partway through a chunk.
    if (!in_boot_.load()) {
      Bytes r = app_protobuf(*frame);
      out.insert(out.end(), r.begin(), r.end());
      continue;
    }
    for (Bytes& r : boot_.on_frame(*frame)) out.insert(out.end(), r.begin(), r.end());
  }
  const size_t limit = hang_up_after_.load();
  // Once that many data chunks are logged, pending output is flushed and then the line is hung up.
  if (limit > 0 && boot_.totals().data_offsets.size() >= limit) {
    if (!out.empty()) pty_.send(std::move(out));
    out.clear();
    pty_.request_hang_up();
  }
  return out;
}

}  // namespace nimbal::sim
