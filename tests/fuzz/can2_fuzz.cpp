// libFuzzer target: CAN 2.0 replies of the hand. Multi-frame text reads and
// touch-data sequences are reassembled from fuzzed 8-byte chunks, parameter
// replies are matched to their address, and the touch blocks and register
// layouts decode without reading past what arrived. The touch sequence and a
// parameter read also run whole through the host's CAN callbacks, whose
// receive buffer the host fills with any length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/callbacks.h"
#include "foundation/error.h"
#include "foundation/logging.h"
#include "fuzz_support.h"
#include "links/can_reply.h"
#include "ops/can_comm.h"
#include "ops/can_frames.h"
#include "ops/touch_sensor.h"

using namespace nimbal;
using namespace nimbal::ops;
using fuzz::check;

namespace {

std::span<const uint8_t> g_rx;
int g_rx_rc = 0;

int host_tx(uint8_t, uint32_t, const uint8_t*, size_t) { return 0; }

int host_rx(uint8_t, uint32_t expected_id, uint8_t, uint32_t* id, uint8_t* buf, size_t* len) {
  *id = expected_id;
  if (!g_rx.empty()) std::memcpy(buf, g_rx.data(), std::min<size_t>(g_rx.size(), 512));
  *len = g_rx.size();
  return g_rx_rc;
}

void check_multi_frame(std::span<const uint8_t> in) {
  for (auto type : {MultiFrameReadType::FirmwareVersion, MultiFrameReadType::SerialNumber}) {
    try {
      auto out = can2::reassemble_multi_frame(type, in);
      check(in.size() % 8 == 0 && out.size() <= in.size() / 8 * 6);
      // Ends at the first chunk marked last, every chunk before it of this read.
      size_t at = 0;
      while (!(in[at + 1] & 0x80)) {
        check(in[at] == static_cast<uint8_t>(type));
        at += 8;
      }
      check(in[at] == static_cast<uint8_t>(type));
    } catch (const Error&) {
    }
  }
}

void check_touch_frames(std::span<const uint8_t> in) {
  try {
    auto out = assemble_can_touch_frames(in);
    check(in.size() % 8 == 0 && !in.empty());
    check(out.size() % 6 == 0 && out.size() <= in.size() / 8 * 6);
    // The count of payloads is the total announced by the sequence's first frame.
    check(out.size() / 6 <= 15);
  } catch (const Error&) {
  }
}

void check_touch_blocks(std::span<const uint8_t> in) {
  if (in.size() < 3) return;
  const size_t a = in[0] % 24, b = in[1] % 16;
  auto rest = in.subspan(3);
  auto force = rest.first(std::min(a, rest.size()));
  auto proximity = rest.subspan(force.size()).first(std::min(b, rest.size() - force.size()));
  auto status = rest.subspan(force.size() + proximity.size());
  try {
    auto item = parse_can_touch_channel(static_cast<can2::Channel>(in[2] % 8), force, proximity, status);
    check(status.size() >= 2 && item.status == (status[0] | status[1] << 8));
  } catch (const Error&) {
  }
}

void check_param_reply(std::span<const uint8_t> in) {
  if (in.empty()) return;
  const auto address = static_cast<CanParamAddress>(in[0] % 20);
  auto reply = in.subspan(1);
  try {
    auto value = can2::param_read_value(address, reply);
    check(!reply.empty() && reply[0] == to_u8(address) && value.size() == reply.size() - 1);
  } catch (const Error&) {
  }
}

void check_registers(std::span<const uint8_t> in) {
  std::vector<uint16_t> regs(in.size() / 2);
  for (size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<uint16_t>(in[2 * i] << 8 | in[2 * i + 1]);
  try { (void)decode_tesso1_touch_status(regs); } catch (const Error&) { check(regs.size() < kTesso1TouchCount); }
  try { (void)decode_tesso2_touch_status(regs); } catch (const Error&) { check(regs.size() < kTesso2TouchCount); }
  try { (void)decode_tesso2_finger(regs); } catch (const Error&) { check(regs.size() < kTesso2FingerCount); }
  for (size_t f = 0; f < kTouchFingers; ++f) {
    try { (void)decode_tesso1_finger(f, regs); } catch (const Error&) { check(regs.size() < tesso1_finger_range(f).count); }
  }
  for (auto hw : {HardwareType::Tesso1Touch, HardwareType::Tesso2Touch}) {
    try { (void)decode_raw_channels(raw_channel_counts(hw), regs); } catch (const Error&) {}
  }
  if (!regs.empty()) {
    const uint16_t first = 4000, address = static_cast<uint16_t>(first + in[0] % 80);
    try {
      (void)register_u32_at(regs, address, first);
      check(size_t{address} - first + 1 < regs.size());
    } catch (const Error&) {
    }
  }
}

void check_through_callbacks(std::span<const uint8_t> in) {
  if (in.empty()) return;
  g_rx_rc = (in[0] & 0x0F) == 0x0F ? 1 : 0;
  g_rx = in.subspan(1);
  try {
    auto out = receive_can_touch_data(1, can2::Channel::Index, TouchDataKind::Force);
    check(g_rx_rc == 0 && g_rx.size() <= 512 && out.size() <= g_rx.size());
  } catch (const Error&) {
  }
  try {
    auto value = get_can_params(1, static_cast<CanParamAddress>(in[0] % 20));
    check(g_rx_rc == 0 && !g_rx.empty() && g_rx.size() <= 512 && value.size() == g_rx.size() - 1);
  } catch (const Error&) {
  }
}

// Frames as an adapter receives them (length byte, bytes) gathered into one
// reply, at most as many as a receive handler waits for; the gathered reply
// then goes through the reassembly its command asks for.
void check_gatherer(std::span<const uint8_t> in) {
  if (in.empty()) return;
  static const uint32_t kIds[] = {0, can2::identifier(1, CanCommand::MultiRead, can2::Channel::All),
                                  can2::identifier(1, CanCommand::TouchSensorRead, can2::Channel::Index),
                                  can2::identifier(1, CanCommand::ParamRead, can2::Channel::All)};
  const uint32_t id = kIds[in[0] % 4];
  fuzz::Reader r(in.data() + 1, in.size() - 1);
  CanReplyGatherer reply(can_reply_mode(id), id, "fuzz", true);
  size_t fed = 0;
  std::optional<CanFrame> done;
  for (int i = 0; i < 10 && !r.empty() && !done; ++i) {
    auto bytes = r.take(r.byte() % 65);
    fed += bytes.size();
    done = reply.add(id, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  CanFrame got = done ? std::move(*done) : reply.take_partial();
  check(got.data.size() <= fed);
  try {
    if (can_reply_mode(id) == CanReplyMode::MultiRead) {
      (void)can2::reassemble_multi_frame(MultiFrameReadType::SerialNumber, got.data);
    } else if (can_reply_mode(id) == CanReplyMode::Sequenced) {
      check(assemble_can_touch_frames(got.data).size() <= got.data.size());
    }
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    register_can_tx_callback(&host_tx);
    register_can_rx_callback(&host_rx);
    return true;
  }();
  (void)registered;
  LogCapture capture;
  std::span<const uint8_t> in(data, size);
  check_multi_frame(in);
  check_touch_frames(in);
  check_touch_blocks(in);
  check_param_reply(in);
  check_registers(in);
  check_through_callbacks(in);
  check_gatherer(in);
  capture.clear();
  return 0;
}
