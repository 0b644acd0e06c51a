// libFuzzer target: Modbus RTU replies through the client. Each input names
// up to three requests and the bytes the line answers each with, cut into
// chunks; the client must return exactly what a valid reply carries or throw
// one of its own errors, and a dirty line must not confuse the next request.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/rtu_client.h"
#include "foundation/logging.h"
#include "fuzz_support.h"

using namespace nimbal;
using fuzz::check;

namespace {

// Serial line double: each write queues the next scripted reply, possibly rewritten, and reads
// hand it back in pseudo-random pieces of 1 to 16 bytes.
class ScriptedLine : public RtuTransport {
 public:
  std::vector<std::vector<uint8_t>> replies;
  bool fix_crc = false;
  bool fix_head = false;
  // State of the piece-size generator in read_some; seeded from the input's flag byte.
  uint32_t seed = 1;
  std::vector<uint8_t> last_request;
  std::vector<uint8_t> last_reply;

  // Drops whatever of earlier replies is still unread.
  void discard_input() override { pending_.clear(); }
  bool write_all(std::span<const uint8_t> bytes, SteadyTime) override {
    last_request.assign(bytes.begin(), bytes.end());
    last_reply.clear();
    // Once the script is used up, writes still succeed but nothing arrives for the reads.
    if (next_ < replies.size()) {
      std::vector<uint8_t> r = replies[next_++];
      // The exception bit of the reply's function byte is kept: a request for 0x03 and a reply
      // byte 0x85 give 0x83.
      if (fix_head && r.size() >= 2) {
        r[0] = bytes[0];
        r[1] = static_cast<uint8_t>((r[1] & 0x80) | bytes[1]);
      }
      // Needs 4 bytes so at least 2 stay in front of the new CRC.
      if (fix_crc && r.size() >= 4) {
        r.resize(r.size() - 2);
        fuzz::append_crc(r);
      }
      last_reply = r;
      // Queued after any bytes still unread, so leftovers of an earlier reply come out first.
      pending_.insert(pending_.end(), r.begin(), r.end());
    }
    return true;
  }
  size_t read_some(std::span<uint8_t> buf, SteadyTime) override {
    if (pending_.empty()) return 0;
    // Linear congruential step; the piece length is 1 + (seed >> 16) % 16, capped by the buffer
    // and by the bytes waiting.
    seed = seed * 1103515245u + 12345u;
    size_t n = std::min({buf.size(), pending_.size(), size_t{1} + (seed >> 16) % 16});
    std::copy_n(pending_.begin(), n, buf.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  void close() override {}

 private:
  size_t next_ = 0;
  std::vector<uint8_t> pending_;
};

// The reply the client accepted was the first bytes of what the line sent.
std::span<const uint8_t> accepted(const ScriptedLine& line, size_t len) {
  check(line.last_reply.size() >= len);
  std::span<const uint8_t> frame(line.last_reply.data(), len);
  check(fuzz::crc_ok(frame));
  check(frame[0] == line.last_request[0]);
  return frame;
}

// Reads a 4-byte header: operation 0-3, big-endian address, then count; a short header reads as
// zeros.
void one_request(ModbusRtuClient& client, ScriptedLine& line, fuzz::Reader& in) {
  const uint8_t op = in.byte() % 4;
  const uint16_t address = in.u16();
  const uint8_t count = in.byte();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  try {
    switch (op) {
      case 0:
      case 1: {
        auto values = op == 0 ? client.read_holding_registers(address, count, deadline)
                              : client.read_input_registers(address, count, deadline);
        // A returned read proves count was at most 125 and the reply was 5 + 2 * count bytes long;
        // count 2 means a 9-byte reply.
        check(count <= 125 && values.size() == count);
        auto frame = accepted(line, 5 + 2 * size_t{count});
        check(frame[1] == (op == 0 ? 0x03 : 0x04) && frame[2] == 2 * count);
        for (size_t i = 0; i < count; ++i) check(values[i] == (frame[3 + 2 * i] << 8 | frame[4 + 2 * i]));
        break;
      }
      case 2: {
        client.write_single_register(address, count, deadline);
        auto frame = accepted(line, 8);
        check(std::equal(frame.begin(), frame.begin() + 6, line.last_request.begin()));
        break;
      }
      default: {
        // Holds 0 to 129 values; success is allowed only up to 123, and Refused only when count is
        // above 123.
        std::vector<uint16_t> values(count % 130, 0x1234);
        client.write_multiple_registers(address, values, deadline);
        check(values.size() <= 123);
        auto frame = accepted(line, 8);
        check(std::equal(frame.begin(), frame.begin() + 6, line.last_request.begin()));
        break;
      }
    }
  } catch (const ModbusException& e) {
    // An exception reply is 5 bytes: slave, function with bit 7 set, code, then CRC.
    auto frame = accepted(line, 5);
    check((frame[1] & 0x80) && frame[2] == e.code());
  } catch (const RtuTimeout&) {
  } catch (const RtuClientError& e) {
    check(e.kind() == RtuClientError::Kind::Protocol || e.kind() == RtuClientError::Kind::Refused);
    if (e.kind() == RtuClientError::Kind::Refused) check(count > 123);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LogCapture capture;  // every log line gets formatted
  fuzz::Reader in(data, size);
  const uint8_t flags = in.byte();
  const uint8_t slave = in.byte();
  auto line_owned = std::make_unique<ScriptedLine>();
  ScriptedLine& line = *line_owned;
  line.fix_crc = flags & 1;
  line.fix_head = flags & 2;
  line.seed = flags;
  // Bits 0 and 1 switch on the CRC and header rewrites; bits 2 and up give 1 to 3 requests.
  const size_t requests = 1 + (flags >> 2) % 3;
  // Header of each request first, then the replies: length byte and bytes.
  std::vector<std::vector<uint8_t>> heads;
  for (size_t i = 0; i < requests; ++i) {
    auto h = in.take(4);
    heads.emplace_back(h.begin(), h.end());
  }
  // Each reply is a length byte followed by that many bytes; there may be fewer replies than
  // requests.
  while (!in.empty() && line.replies.size() < requests) {
    auto r = in.take(in.byte());
    line.replies.emplace_back(r.begin(), r.end());
  }
  // The client owns the line; the line reference stays for inspecting the last request and reply.
  ModbusRtuClient client(std::move(line_owned), slave, 115200);
  for (auto& h : heads) {
    fuzz::Reader hr(h.data(), h.size());
    one_request(client, line, hr);
  }
  client.disconnect();
  check(!client.connected());
  capture.clear();
  return 0;
}
