// libFuzzer target: CAN FD frames handed back by the host's receive callback
// while a Modbus request (or a raw firmware-update command) waits for its
// reply. Frames may come from other nodes, carry stale or broken replies, be
// longer than the buffer, or the callback may fail; a success must match one
// delivered frame byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/canfd_context.h"
#include "device/modbus_request.h"
#include "foundation/callbacks.h"
#include "foundation/can_registry.h"
#include "foundation/error.h"
#include "foundation/logging.h"
#include "fuzz_support.h"

using namespace nimbal;
using fuzz::check;

namespace {

struct BusScript {
  fuzz::Reader* in = nullptr;
  uint8_t master = 0;
  uint8_t slave = 0;
  std::vector<uint8_t> sent;
  std::vector<CanFrame> delivered;
  bool tx_fails = false;
};

BusScript g_bus;

int host_tx(uint8_t, uint32_t, const uint8_t* data, size_t len) {
  g_bus.sent.assign(data, data + len);
  return g_bus.tx_fails ? -1 : 0;
}

int host_rx(uint8_t, uint32_t, uint8_t, uint32_t* id, uint8_t* buf, size_t* len) {
  fuzz::Reader& in = *g_bus.in;
  if (in.empty()) return 0;  // nothing arrived
  const uint8_t ctl = in.byte();
  if ((ctl & 0xC0) == 0xC0) return 1;  // callback failure
  uint32_t can_id = uint32_t{in.byte()} << 24 | uint32_t{in.byte()} << 16 | uint32_t{in.byte()} << 8 | in.byte();
  if (ctl & 1) can_id = uint32_t{g_bus.slave} << 16 | uint32_t{g_bus.master} << 8 | (can_id & 0xFF);
  size_t n = in.byte() % 72;
  auto body = in.take(n);
  std::vector<uint8_t> d(body.begin(), body.end());
  const auto& req = g_bus.sent;
  if ((ctl & 2) && d.size() >= 2 && req.size() >= 2) {
    d[0] = req[0];
    d[1] = static_cast<uint8_t>(req[1] | (ctl & 0x20 ? 0x80 : 0));
  }
  if ((ctl & 4) && d.size() >= 5) d[2] = static_cast<uint8_t>(d.size() - 5);
  if ((ctl & 8) && d.size() >= 4) {
    d.resize(d.size() - 2);
    fuzz::append_crc(d);
  }
  if ((ctl & 0x10) && d.size() >= 6 && req.size() >= 6) std::memcpy(d.data(), req.data(), 6);
  *id = can_id;
  if (!d.empty()) std::memcpy(buf, d.data(), d.size());
  *len = (ctl & 0xC0) == 0x80 ? 513 : d.size();  // a length past the buffer
  if (*len <= 512) g_bus.delivered.push_back(CanFrame{can_id, d});
  return 0;
}

bool from_peer(const CanFrame& f) {
  return ((f.id >> 8) & 0xFF) == g_bus.master && ((f.id >> 16) & 0xFF) == g_bus.slave;
}

void one_transaction(fuzz::Reader& in) {
  const uint8_t op = in.byte();
  const uint16_t address = in.u16();
  const uint8_t count = in.byte() % 30;
  std::vector<uint16_t> values(count % 28, 0x0102);
  std::vector<uint8_t> payload;
  CanFdMode mode = CanFdMode::Modbus;
  switch (op % 4) {
    case 0: payload = encode_modbus_rtu_request(ModbusRequest::read_holding(address, count), g_bus.slave); break;
    case 1: payload = encode_modbus_rtu_request(ModbusRequest::read_input(address, count), g_bus.slave); break;
    case 2: payload = encode_modbus_rtu_request(ModbusRequest::write_multiple(address, values), g_bus.slave); break;
    default: {
      mode = (op & 4) ? CanFdMode::Raw : CanFdMode::Modbus;
      auto raw = in.take(in.byte() % 70);
      payload.assign(raw.begin(), raw.end());
    }
  }
  g_bus.tx_fails = (op & 0xF0) == 0xF0;
  g_bus.delivered.clear();
  g_bus.sent.clear();
  try {
    auto got = canfd_transaction_blocking(g_bus.master, mode, g_bus.slave, payload, current_can_generation());
    check(!g_bus.tx_fails && !g_bus.delivered.empty());
    check(payload.size() <= 64 && g_bus.sent.size() == canfd_frame_length(payload.size()));
    const CanFrame& last = g_bus.delivered.back();  // the reply is the last frame received
    check(from_peer(last));
    if (mode == CanFdMode::Raw) {
      check(got == last.data);
      return;
    }
    const auto& d = last.data;
    // A read of no registers is answered by five bytes.
    check(d.size() >= 5 && d[0] == payload[0] && d[1] == payload[1]);
    if (payload[1] == 0x03 || payload[1] == 0x04) {
      const size_t n = d[2];
      check(n == 2u * (payload[4] << 8 | payload[5]) && d.size() >= n + 5);
      check(fuzz::crc_ok(std::span(d).first(n + 5)));
      check(std::equal(got.begin(), got.end(), d.begin() + 3) && got.size() == n);
    } else {
      check((payload[1] == 0x06 || payload[1] == 0x10) && got.empty() && d.size() >= 6);
      check(std::equal(d.begin(), d.begin() + 6, payload.begin()));
    }
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LogCapture capture;
  fuzz::Reader in(data, size);
  g_bus = BusScript{};
  g_bus.in = &in;
  g_bus.master = in.byte();
  g_bus.slave = in.byte();
  // A fresh registration is a new connection: nothing stale from earlier inputs.
  register_can_tx_callback(&host_tx);
  register_can_rx_callback(&host_rx);
  const int transactions = 1 + in.byte() % 3;
  for (int i = 0; i < transactions; ++i) one_transaction(in);
  check(can_calls_in_flight() == 0);
  capture.clear();
  return 0;
}
