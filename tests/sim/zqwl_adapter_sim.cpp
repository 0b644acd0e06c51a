/*
 * Simulates a serial-to-CAN adapter on a pseudo-terminal. Host bytes arrive in on_host_bytes,
 * which parses configuration packets and framed CAN packets from a buffer, records them, answers
 * configurations and forwards frames to the SimCanBus. Bus traffic comes back through deliver,
 * which encodes it onto the terminal with optional heartbeat and splitting. All recorded state
 * sits under mu_, and cv_ lets tests wait for what the host sent.
 */
#include "sim/zqwl_adapter_sim.h"

namespace nimbal::sim {

namespace {

constexpr size_t kConfigLen = 22;

}  // namespace

ZqwlAdapterSim::ZqwlAdapterSim(SimCanBus& bus)
    : bus_(bus), pty_([this](std::span<const uint8_t> chunk) { return on_host_bytes(chunk); }) {
  listener_ = bus_.attach([this](const SimCanFrame& f) { deliver(f); });
}

ZqwlAdapterSim::~ZqwlAdapterSim() { bus_.detach(listener_); }

Bytes ZqwlAdapterSim::encode(const SimCanFrame& f) {
  Bytes out;
  out.push_back(0x5A);
  out.push_back(static_cast<uint8_t>(f.data.size()));
  // Flag bit 0 marks CAN FD and bit 2 an extended identifier; the FD flag is repeated in the
  // identifier's top bit, written big-endian.
  out.push_back(static_cast<uint8_t>((f.fd ? 0x01 : 0x00) | (f.extended ? 0x04 : 0x00)));
  uint32_t id = (f.id & 0x7FFFFFFFu) | (f.fd ? 0x80000000u : 0u);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(id >> shift));
  out.insert(out.end(), f.data.begin(), f.data.end());
  out.push_back(0xA5);
  return out;
}

Bytes ZqwlAdapterSim::heartbeat() {
  // Status fields, a 64-bit and a 32-bit counter; the host ignores them.
  Bytes hb = {0x5A, 0xFF, 0x15, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0x56, 0x78, 0, 0};
  return hb;
}

Bytes ZqwlAdapterSim::quad_heartbeat() {
  Bytes hb(32, 0x33);
  hb[0] = 0x5A;
  hb[1] = 0xFE;
  return hb;
}

Bytes ZqwlAdapterSim::config_packet(uint8_t func_code, bool write, const std::vector<uint8_t>& data) {
  // Always 22 bytes, matching kConfigLen: data is cut or zero-padded to 16 bytes.
  Bytes p = {'I', ';', func_code, static_cast<uint8_t>(write ? 'W' : 'R')};
  for (size_t i = 0; i < 16; ++i) p.push_back(i < data.size() ? data[i] : 0);
  p.push_back('E');
  p.push_back('.');
  return p;
}

Bytes ZqwlAdapterSim::on_host_bytes(std::span<const uint8_t> chunk) {
  Bytes reply;
  std::vector<SimCanFrame> to_bus;
  {
    std::lock_guard lk(mu_);
    inbox_.insert(inbox_.end(), chunk.begin(), chunk.end());
    size_t pos = 0;
    while (pos < inbox_.size()) {
      const size_t left = inbox_.size() - pos;
      const uint8_t* p = inbox_.data() + pos;
      if (p[0] == 'I') {
        if (left < kConfigLen) break;
        // A buffer starting with 'I' waits for 22 bytes; without both markers it falls through and
        // is discarded one byte at a time.
        if (p[1] == ';' && p[20] == 'E' && p[21] == '.') {
          Bytes request(p, p + kConfigLen);
          configs_.push_back(request);
          Bytes answer;
          if (config_reply_) {
            answer = config_reply_(request);
          } else {
            // By default the request comes back with its read or write byte set to 'W'.
            answer = request;
            answer[3] = 'W';
          }
          reply.insert(reply.end(), answer.begin(), answer.end());
          pos += kConfigLen;
          continue;
        }
      } else if (p[0] == 0x5A) {
        if (left < 2) break;
        // Seven header bytes, the data and the trailer: 8 data bytes make a 16-byte packet; the
        // top bit of the length byte is ignored.
        const size_t len = (p[1] & 0x7Fu) + 8;
        if (left < len) break;
        if (p[len - 1] == 0xA5) {
          HostFrame hf;
          hf.packet.assign(p, p + len);
          hf.flags = p[2];
          // The identifier's top bit is recorded separately and left out of the 31-bit identifier.
          hf.id_flag = (p[3] & 0x80) != 0;
          hf.frame.id = (static_cast<uint32_t>(p[3] & 0x7F) << 24) | (static_cast<uint32_t>(p[4]) << 16) |
                        (static_cast<uint32_t>(p[5]) << 8) | p[6];
          hf.frame.data.assign(p + 7, p + len - 1);
          hf.frame.fd = (p[2] & 0x01) != 0;
          hf.frame.extended = (p[2] & 0x04) != 0;
          to_bus.push_back(hf.frame);
          frames_.push_back(std::move(hf));
          pos += len;
          continue;
        }
      }
      // Anything that is not a complete, well-formed packet costs one byte, so parsing
      // resynchronises on the next start byte.
      ++stray_;
      ++pos;
    }
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(pos));
    // Waiters are woken once per chunk, after all of its packets are recorded.
    cv_.notify_all();
  }
  // Frames go out after mu_ is released, so a bus that calls back into deliver does not find the
  // lock held.
  for (const auto& f : to_bus) bus_.transmit(f);
  return reply;
}

std::optional<uint32_t> ZqwlAdapterSim::data_rate() const {
  // Channel configuration (function 0x42): the low nibble of its third data
  // byte is the data rate code.
  static const uint32_t rates[] = {5'000'000, 4'000'000, 2'000'000, 1'000'000, 800'000, 500'000,
                                   400'000,   250'000,   200'000,   125'000,   100'000};
  std::lock_guard lk(mu_);
  for (auto it = configs_.rbegin(); it != configs_.rend(); ++it) {
    const Bytes& p = *it;
    // Only the most recent channel-configuration write counts; with code 5 the rate is 500000, and
    // a code past the table gives no rate.
    if (p[2] != 0x42 || p[3] != 'W') continue;
    const uint8_t code = p[6] & 0x0F;
    if (code < std::size(rates)) return rates[code];
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<Bytes> ZqwlAdapterSim::config_packets() const {
  std::lock_guard lk(mu_);
  return configs_;
}

std::vector<ZqwlAdapterSim::HostFrame> ZqwlAdapterSim::host_frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

size_t ZqwlAdapterSim::stray_bytes() const {
  std::lock_guard lk(mu_);
  return stray_;
}

bool ZqwlAdapterSim::wait_config_packets(size_t count, milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return configs_.size() >= count; });
}

bool ZqwlAdapterSim::wait_host_frames(size_t count, milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return frames_.size() >= count; });
}

void ZqwlAdapterSim::clear_received() {
  std::lock_guard lk(mu_);
  configs_.clear();
  frames_.clear();
  stray_ = 0;
  // The terminal's received record is cleared too, but waiters are not woken.
  pty_.clear_received();
}

void ZqwlAdapterSim::set_config_reply(ConfigReply reply) {
  std::lock_guard lk(mu_);
  config_reply_ = std::move(reply);
}

void ZqwlAdapterSim::set_heartbeat_before_frames(bool on) {
  std::lock_guard lk(mu_);
  heartbeat_before_frames_ = on;
}

void ZqwlAdapterSim::set_split_frames(milliseconds gap) {
  std::lock_guard lk(mu_);
  split_gap_ = gap;
}

void ZqwlAdapterSim::inject_heartbeat(milliseconds delay) { pty_.send(heartbeat(), delay); }
void ZqwlAdapterSim::inject_quad_heartbeat(milliseconds delay) { pty_.send(quad_heartbeat(), delay); }
void ZqwlAdapterSim::inject(Bytes raw, milliseconds delay) { pty_.send(std::move(raw), delay); }

void ZqwlAdapterSim::deliver(const SimCanFrame& frame, milliseconds delay) {
  bool heartbeat_first;
  milliseconds gap;
  {
    std::lock_guard lk(mu_);
    heartbeat_first = heartbeat_before_frames_;
    gap = split_gap_;
  }
  if (heartbeat_first) pty_.send(heartbeat(), delay);
  Bytes packet = encode(frame);
  if (gap.count() == 0) {
    pty_.send(std::move(packet), delay);
    return;
  }
  // Example: an eight-byte frame encodes to 16 bytes, sent as 8 at delay and 8 at delay plus gap;
  // any heartbeat goes out first at the same delay.
  const auto half = static_cast<std::ptrdiff_t>(packet.size() / 2);
  pty_.send(Bytes(packet.begin(), packet.begin() + half), delay);
  pty_.send(Bytes(packet.begin() + half, packet.end()), delay + gap);
}

}  // namespace nimbal::sim
