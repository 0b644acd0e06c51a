/*
 * Simulates the CAN 2.0 side of a hand, answering host frames from the registers of the shared
 * ModbusHandModel. on_frame logs each frame, then answer reads the command field of the identifier
 * and sends it to one of four paths: motor reads, parameter reads and writes (reply_to),
 * multi-frame text reads, or touch reads. The fault settings made by the public setters are kept
 * in maps and checked while a reply is built. clear_faults resets all of them but leaves percent_
 * and received_ alone. Every public method takes mu_, so the private helpers always run under that
 * lock.
 */
#include "sim/can_hand.h"

#include "sim/tactile_sensors.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace nimbal::sim {

namespace {

// Command codes and parameter addresses as the hand knows them.
constexpr uint8_t kPositionRead = 5, kSpeedRead = 6, kCurrentRead = 7, kStateRead = 8;
// Command codes fill four bits of the identifier (make_can_id masks with 0x0F), so every code here
// must stay below 16.
constexpr uint8_t kParamConfig = 9, kParamRead = 10, kMultiRead = 11, kTouchRead = 13;
constexpr uint8_t kReadFirmware = 1, kReadSerial = 2;  // multi-frame read types
// A multi-read chunk is an 8-byte frame: a read-type byte, a length byte, then up to six text
// bytes.
constexpr size_t kChunkData = 6;

constexpr uint8_t kParamSku = 1, kParamLed = 8, kParamBuzzer = 9, kParamVibration = 10;
constexpr uint8_t kParamLockCurrent = 12, kParamUnitMode = 13;
// Addresses 16..21 map onto six consecutive word registers starting at kRegProtectedThumb (see
// word_param_register).
constexpr uint8_t kParamProtectedFirst = 16, kParamProtectedLast = 21;
// A config write to this address gets no acknowledgement, because the hand is restarting.
constexpr uint8_t kParamStoreAndReboot = 7;

// Registers behind them.
constexpr uint16_t kRegSku = 901, kRegLed = 904, kRegBuzzer = 905, kRegVibration = 906;
constexpr uint16_t kRegProtectedThumb = 930, kRegLockCurrent = 936, kRegUnitMode = 937;
constexpr uint16_t kRegPositions = 2000, kRegSpeeds = 2006, kRegCurrents = 2012, kRegStates = 2018;
// Ten text registers make 20 bytes, which split into chunks of 6, 6, 6 and 2 bytes.
constexpr uint16_t kRegFirmware = 3000, kRegSerial = 3010, kTextRegisters = 10;

// Addresses whose value is a single byte. SKU is listed here so it can be read, but apply_param
// refuses to write it.
std::optional<uint16_t> byte_param_register(uint8_t address) {
  switch (address) {
    case kParamSku: return kRegSku;
    case kParamLed: return kRegLed;
    case kParamBuzzer: return kRegBuzzer;
    case kParamVibration: return kRegVibration;
    case kParamUnitMode: return kRegUnitMode;
    default: return std::nullopt;
  }
}

// Two-byte parameters. For example, address 18 maps to register 930 + (18 - 16) = 932.
std::optional<uint16_t> word_param_register(uint8_t address) {
  if (address == kParamLockCurrent) return kRegLockCurrent;
  if (address >= kParamProtectedFirst && address <= kParamProtectedLast) {
    return static_cast<uint16_t>(kRegProtectedThumb + (address - kParamProtectedFirst));
  }
  return std::nullopt;
}

}  // namespace

// Slave is in bits 7-10, command in bits 3-6 and channel in bits 0-2; higher bits are dropped. For
// example, id 347 parses to slave 2, command 11, channel 3.
SimCanId parse_can_id(uint32_t id) {
  return {static_cast<uint8_t>((id >> 7) & 0x0F), static_cast<uint8_t>((id >> 3) & 0x0F),
          static_cast<uint8_t>(id & 0x07)};
}

// Each field is masked to its width, so an out-of-range value wraps around instead of spilling
// into the next field. make_can_id(2, 11, 3) gives 347.
uint32_t make_can_id(uint8_t slave, uint8_t command, uint8_t channel) {
  return (uint32_t(slave & 0x0F) << 7) | (uint32_t(command & 0x0F) << 3) | uint32_t(channel & 0x07);
}

CanHand::CanHand(ModbusHandModel& model) : model_(model) {}

// The frame is logged before it is answered, so received() also lists frames that got no reply.
std::vector<SimCanFrame> CanHand::on_frame(uint32_t id, const std::vector<uint8_t>& data) {
  std::lock_guard lock(mu_);
  received_.push_back({id, data});
  std::vector<SimCanFrame> replies = answer(id, data);
  // operator[] adds a false entry for commands that were never held.
  bool& hold = hold_next_[parse_can_id(id).command];
  // An empty reply does not use up a hold; the hold stays in place until this command next
  // produces a reply.
  if (replies.empty() || !hold) return replies;
  hold = false;
  // Held replies pile up here until take_held_replies hands them out.
  held_.insert(held_.end(), replies.begin(), replies.end());
  return {};
}

std::vector<SimCanFrame> CanHand::answer(uint32_t id, const std::vector<uint8_t>& data) {
  const SimCanId f = parse_can_id(id);
  if (!model_.has_slave(f.slave)) return {};  // nobody on the bus answers
  if (f.command == kMultiRead) {
    // A multi-read with no read-type byte gets no answer.
    if (data.empty() || silenced_[f.command]) return {};
    // An out_of_range from the model, raised when the slave lacks the text registers, becomes
    // silence.
    try {
      return multi_read_reply(id, f.slave, data[0]);
    } catch (const std::out_of_range&) {
      return {};
    }
  }
  if (f.command == kTouchRead) {
    if (data.empty() || silenced_[f.command]) return {};
    // data[0] selects the touch data kind.
    return touch_reply(id, f.slave, f.channel, data[0]);
  }
  std::vector<uint8_t> reply;
  try {
    // reply_to runs before the silence check, so a silenced parameter write still changes the
    // model.
    reply = reply_to(f, data);
  } catch (const std::out_of_range&) {
    return {};  // a register this slave lacks: no answer
  }
  if (reply.empty()) return {};
  if (silenced_[f.command]) return {};
  // Truncation applies only to single-frame replies; multi-reads and touch reads ignore
  // truncate_reply.
  if (auto t = truncated_.find(f.command); t != truncated_.end() && reply.size() > t->second) {
    reply.resize(t->second);
  }
  return {{id, std::move(reply)}};
}

// Builds the single-frame reply payload. An empty result means no reply is sent.
std::vector<uint8_t> CanHand::reply_to(const SimCanId& f, const std::vector<uint8_t>& data) {
  switch (f.command) {
    case kPositionRead:
    case kSpeedRead:
    case kCurrentRead:
    case kStateRead:
      return motor_reply(f.slave, f.command);
    case kParamRead:
      if (data.empty()) return {};
      return param_value(f.slave, data[0]);
    case kParamConfig:
      if (data.empty()) return {};
      // The write, or any restart it causes, happens before the acknowledgement is dropped.
      apply_param(f.slave, data);
      if (data[0] == kParamStoreAndReboot) return {};  // restarting: no answer
      // A config write is acknowledged by echoing the whole request payload, address byte
      // included.
      return data;
    default:
      return {};  // motion commands are not answered
  }
}

// The reply is two zero bytes followed by one byte for each of six motors, taken from six
// consecutive input registers.
std::vector<uint8_t> CanHand::motor_reply(uint8_t slave, uint8_t command) const {
  uint16_t base = kRegPositions;
  if (command == kSpeedRead) base = kRegSpeeds;
  if (command == kCurrentRead) base = kRegCurrents;
  if (command == kStateRead) base = kRegStates;
  // A slave never passed to set_percent_registers counts as holding 0..1000.
  const bool percent = percent_.count(slave) ? percent_.at(slave) : false;
  std::vector<uint8_t> out = {0, 0};
  for (uint16_t i = 0; i < 6; ++i) {
    const uint16_t r = model_.get(slave, RegisterKind::Input, static_cast<uint16_t>(base + i));
    // State registers and percent registers send their low byte unchanged.
    if (command == kStateRead || percent) {
      out.push_back(static_cast<uint8_t>(r & 0xFF));
    } else if (command == kPositionRead) {
      // A position register in 0..1000 is scaled to 0..100, for example 735 becomes 73.
      out.push_back(static_cast<uint8_t>(r / 10));
    } else {
      // Speed and current are signed. Register 0xFF9C reads as -100, divides to -10 and goes out
      // as 0xF6.
      out.push_back(static_cast<uint8_t>(static_cast<int8_t>(static_cast<int16_t>(r) / 10)));
    }
  }
  return out;
}

std::vector<uint8_t> CanHand::param_value(uint8_t slave, uint8_t address) const {
  // The first byte echoes the address asked, unless echo_wrong_address has forced another one.
  std::vector<uint8_t> out = {wrong_address_ ? *wrong_address_ : address};
  // System parameters take precedence over the byte and word tables. Word values go out low byte
  // first.
  if (auto v = system_param_value(slave, address)) {
    out.insert(out.end(), v->begin(), v->end());
  } else if (auto r = byte_param_register(address)) {
    out.push_back(static_cast<uint8_t>(model_.get(slave, RegisterKind::Holding, *r) & 0xFF));
  } else if (auto w = word_param_register(address)) {
    const uint16_t v = model_.get(slave, RegisterKind::Holding, *w);
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  // The reply is always 8 bytes. An unknown address yields the address followed by seven zeros.
  out.resize(8, 0);
  return out;
}

// The text registers as bytes (high byte first, padding included), six per
// chunk: [read type, length | 0x80 on the last, data, zero filler].
std::vector<SimCanFrame> CanHand::multi_read_reply(uint32_t id, uint8_t slave, uint8_t asked) const {
  // A substitution is looked up by the asked type. The frames then carry the substituted type in
  // byte 0, while the chunk cut below is still looked up by the asked type.
  const auto as = multi_read_as_.find(asked);
  const uint8_t read_type = as != multi_read_as_.end() ? as->second : asked;
  uint16_t base = 0;
  if (read_type == kReadFirmware) base = kRegFirmware;
  if (read_type == kReadSerial) base = kRegSerial;
  // Read types other than firmware and serial get no frames at all.
  if (base == 0) return {};
  std::vector<uint8_t> text;
  for (uint16_t r : model_.get_range(slave, RegisterKind::Input, base, kTextRegisters)) {
    text.push_back(static_cast<uint8_t>(r >> 8));
    text.push_back(static_cast<uint8_t>(r & 0xFF));
  }
  std::vector<SimCanFrame> frames;
  for (size_t at = 0; at < text.size(); at += kChunkData) {
    const size_t n = std::min(kChunkData, text.size() - at);
    const bool last = at + n == text.size();
    // For 20 text bytes the length bytes run 6, 6, 6, then 2 | 0x80 = 0x82 on the final chunk.
    std::vector<uint8_t> chunk = {read_type, static_cast<uint8_t>(n | (last ? 0x80 : 0))};
    chunk.insert(chunk.end(), text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + n));
    chunk.resize(8, 0);
    frames.push_back({id, std::move(chunk)});
  }
  // A cut drops the chunk marked with 0x80, so the reader never sees the end of the text.
  if (auto cut = multi_read_chunks_.find(asked); cut != multi_read_chunks_.end() && frames.size() > cut->second) {
    frames.resize(cut->second);
  }
  return frames;
}

// Touch data of a tactile hand, from the finger on the channel (0 thumb,
// 2..5 index..pinky); other channels and data kinds go unanswered.
std::vector<SimCanFrame> CanHand::touch_reply(uint32_t id, uint8_t slave, uint8_t channel, uint8_t kind) const {
  const uint8_t t = static_cast<uint8_t>(model_.hardware_type(slave));
  // Only hardware types up to 14 whose bit is set in the mask answer. Channel 1 and channels above
  // 5 are rejected, as are kinds outside 1..3.
  if (t > 14 || !((0x7814u >> t) & 1u) || channel == 1 || channel > 5 || kind < 1 || kind > 3) return {};
  // Channel 0 is finger 0, and channels 2..5 become fingers 1..4.
  const size_t finger = channel == 0 ? 0 : channel - 1;
  std::vector<uint8_t> block = sim_touch_can_block(finger, kind);
  // The block is shortened before it is split into frames, so the frame sequence stays consistent,
  // just short.
  if (auto cut = short_touch_.find(kind); cut != short_touch_.end() && block.size() > cut->second) {
    block.resize(cut->second);
  }
  std::vector<SimCanFrame> frames;
  for (auto& f : sim_touch_can_frames(block, kind)) frames.push_back({id, std::move(f)});
  return frames;
}

void CanHand::apply_param(uint8_t slave, const std::vector<uint8_t>& data) {
  const uint8_t address = data[0];
  // Ignored addresses skip both the system and the register paths, yet reply_to still acknowledges
  // them.
  if (ignored_params_.count(address) || apply_system_param(slave, data)) return;
  // Payload bytes beyond the end of data read as zero.
  auto byte_at = [&](size_t i) -> uint16_t { return i < data.size() ? data[i] : 0; };
  // SKU fails this test, and word_param_register has no entry for it, so a SKU write changes
  // nothing.
  if (auto r = byte_param_register(address); r && address != kParamSku) {
    model_.set(slave, RegisterKind::Holding, *r, byte_at(1));
  } else if (auto w = word_param_register(address)) {
    // Little-endian: payload bytes 0x34, 0x12 store 0x1234.
    model_.set(slave, RegisterKind::Holding, *w, static_cast<uint16_t>(byte_at(1) | (byte_at(2) << 8)));
  }
}

std::vector<SimCanFrame> CanHand::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void CanHand::clear_received() {
  std::lock_guard lock(mu_);
  received_.clear();
}

void CanHand::set_percent_registers(uint8_t slave, bool percent) {
  std::lock_guard lock(mu_);
  percent_[slave] = percent;
}

void CanHand::silence(uint8_t command) {
  std::lock_guard lock(mu_);
  silenced_[command] = true;
}

void CanHand::truncate_reply(uint8_t command, size_t length) {
  std::lock_guard lock(mu_);
  truncated_[command] = length;
}

void CanHand::echo_wrong_address(uint8_t address) {
  std::lock_guard lock(mu_);
  wrong_address_ = address;
}

void CanHand::answer_multi_read_as(uint8_t asked, uint8_t answered) {
  std::lock_guard lock(mu_);
  multi_read_as_[asked] = answered;
}

void CanHand::cut_multi_read_after(uint8_t read_type, size_t chunks) {
  std::lock_guard lock(mu_);
  multi_read_chunks_[read_type] = chunks;
}

void CanHand::short_touch_block(uint8_t kind, size_t bytes) {
  std::lock_guard lock(mu_);
  short_touch_[kind] = bytes;
}

void CanHand::hold_next_reply(uint8_t command) {
  std::lock_guard lock(mu_);
  hold_next_[command] = true;
}

std::vector<SimCanFrame> CanHand::take_held_replies() {
  std::lock_guard lock(mu_);
  // Returns every held reply and leaves the list empty.
  return std::exchange(held_, {});
}

// Removes every fault setting and drops held replies. The percent settings and the received log
// are kept.
void CanHand::clear_faults() {
  std::lock_guard lock(mu_);
  hold_next_.clear();
  held_.clear();
  short_touch_.clear();
  silenced_.clear();
  truncated_.clear();
  wrong_address_.reset();
  multi_read_as_.clear();
  multi_read_chunks_.clear();
  ignored_params_.clear();
}

void CanHand::ignore_param(uint8_t address) {
  std::lock_guard lock(mu_);
  ignored_params_[address] = true;
}

}  // namespace nimbal::sim
