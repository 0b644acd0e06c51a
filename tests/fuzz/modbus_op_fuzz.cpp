// libFuzzer target: the host's completion of a Modbus operation. The host's
// callback answers each request with fuzzed bytes, a status, or a refusal,
// completes it once or twice and may complete ids that were never issued;
// the caller must get exactly what a valid reply carries or an Error, and no
// request may stay pending.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/modbus_request.h"
#include "foundation/callbacks.h"
#include "foundation/error.h"
#include "foundation/logging.h"
#include "foundation/modbus_op_transport.h"
#include "fuzz_support.h"

using namespace nimbal;
using fuzz::check;

namespace {

// Script for how host_operation answers the next request, rebuilt for each input; calls and
// request record what the host was handed.
struct HostScript {
  std::vector<uint8_t> reply;
  bool null_reply = false;
  int32_t status = 0;
  int refuse = 0;
  bool twice = false;
  bool stray = false;
  std::vector<uint8_t> request;
  int calls = 0;
};

// host_operation is registered as a bare function pointer and its context belongs to the caller,
// so its script has to live in a global.
HostScript g_host;

// Records the request and may first complete two ids that were never issued. It then either
// refuses by returning refuse, or completes the caller's context with the reply (a null pointer
// with the reply's length when null_reply is set). With twice, it completes the same context again
// with status 1.
int host_operation(const uint8_t* request, uint32_t len, ModbusCompletionFn complete, void* context) {
  ++g_host.calls;
  g_host.request.assign(request, request + len);
  if (g_host.stray) {
    // Ids nobody issued: ignored.
    complete(g_host.reply.data(), 3, 0, reinterpret_cast<void*>(uintptr_t{0}));
    complete(g_host.reply.data(), 3, 0, reinterpret_cast<void*>(~uintptr_t{0}));
  }
  if (g_host.refuse != 0) return g_host.refuse;
  const uint8_t* data = g_host.null_reply ? nullptr : g_host.reply.data();
  complete(data, static_cast<int32_t>(g_host.reply.size()), g_host.status, context);
  if (g_host.twice) complete(nullptr, 0, 1, context);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LogCapture capture;
  register_modbus_operation_callback(&host_operation);
  fuzz::Reader in(data, size);
  const uint8_t flags = in.byte();
  const uint8_t op = in.byte();
  const uint8_t slave = in.byte();
  const uint16_t address = in.u16();
  const uint8_t count = in.byte() % 126;

  g_host = HostScript{};
  // Flag bits: all of 0-2 set gives a null reply, both of 3-4 read a signed status byte, both of
  // 5-6 read a refusal code, bit 7 gives a double completion, and bits 0-1 equal to binary 10 give
  // stray ids. For example, 0x7A gives stray ids, a status and a refusal.
  g_host.null_reply = (flags & 0x07) == 0x07;
  g_host.status = (flags & 0x18) == 0x18 ? static_cast<int8_t>(in.byte()) : 0;
  // Forced odd so a chosen refusal is never 0, the value host_operation treats as no refusal.
  g_host.refuse = (flags & 0x60) == 0x60 ? static_cast<int8_t>(in.byte() | 1) : 0;
  g_host.twice = flags & 0x80;
  g_host.stray = (flags & 0x03) == 0x02;

  // count is below 126, so this keeps 0 to 123 values.
  std::vector<uint16_t> values(count % 124, 0xBEEF);
  std::vector<uint8_t> request;
  switch (op % 5) {
    case 0: request = encode_modbus_rtu_request(ModbusRequest::read_holding(address, count), slave); break;
    case 1: request = encode_modbus_rtu_request(ModbusRequest::read_input(address, count), slave); break;
    case 2: request = encode_modbus_rtu_request(ModbusRequest::write_single(address, count), slave); break;
    case 3: request = encode_modbus_rtu_request(ModbusRequest::write_multiple(address, values), slave); break;
    default: {
      // The fifth form sends up to 15 raw input bytes, which need not be a request at all.
      auto raw = in.take(in.byte() % 16);
      request.assign(raw.begin(), raw.end());
    }
  }

  auto body = in.rest();
  g_host.reply.assign(body.begin(), body.end());
  // Steer the reply: the request's slave and function, then a valid CRC.
  if ((op & 0x08) && g_host.reply.size() >= 2 && request.size() >= 2) {
    // Bit 3 of op copies the request's slave and function bytes into the reply.
    g_host.reply[0] = request[0];
    g_host.reply[1] = request[1];
  }
  // Bit 4 swaps the reply's last two bytes for a valid CRC over the rest; it needs 4 bytes so that
  // at least 2 stay in front.
  if ((op & 0x10) && g_host.reply.size() >= 4) {
    g_host.reply.resize(g_host.reply.size() - 2);
    fuzz::append_crc(g_host.reply);
  }

  try {
    std::vector<uint16_t> got = call_modbus_operation_callback(request);
    const auto& d = g_host.reply;
    // Success requires exactly one host call that completed normally, and a reply of at least 6
    // bytes that echoes slave and function and has a good CRC.
    check(g_host.calls == 1 && g_host.status == 0 && g_host.refuse == 0 && !g_host.null_reply);
    check(d.size() >= 6 && d[0] == request[0] && d[1] == request[1] && fuzz::crc_ok(d));
    if (d[1] == 0x03 || d[1] == 0x04) {
      // The byte count covers everything between header and CRC: a 9-byte reply carries 4, read as
      // two big-endian registers.
      check(d[2] == d.size() - 5 && got.size() == d[2] / 2u);
      for (size_t i = 0; i < got.size(); ++i) check(got[i] == (d[3 + 2 * i] << 8 | d[4 + 2 * i]));
    } else {
      // Writes succeed only on an 8-byte echo whose address and value (or count) match the
      // request.
      check((d[1] == 0x06 || d[1] == 0x10) && d.size() == 8 && got.empty());
      check(std::equal(d.begin() + 2, d.begin() + 6, request.begin() + 2));
    }
  } catch (const Error&) {
  }
  // Every path, including refusals, second completions and thrown errors, must leave nothing
  // pending.
  check(pending_modbus_operation_count() == 0);
  register_modbus_operation_callback(nullptr);
  capture.clear();
  return 0;
}
