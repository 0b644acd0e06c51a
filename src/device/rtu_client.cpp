/*
 * Implements a Modbus RTU client over an RtuTransport. The read and write methods check register
 * limits, encode the request for the client's slave and pass it to transact. transact sends the
 * request, gathers the reply until rtu_response_length knows its size, checks slave, function code
 * and CRC, and raises exception replies as ModbusException. Two pieces of state link successive
 * calls. dirty_ marks that the last request did not end with a whole valid reply, so the next
 * request drains the line first. unanswered_ keeps, per slave, a request left without a reply;
 * before a different request goes to that slave, drop_late_reply skips its late reply using
 * ResponseFinder.
 */
#include "device/rtu_client.h"

#include <algorithm>
#include <array>

#include "device/modbus_request.h"
#include "foundation/crc.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"

#include <fmt/ranges.h>

namespace nimbal {
namespace {

// Modbus limits the registers of one request so that the response fits one
// RTU frame (and the byte count one byte).
constexpr size_t kMaxReadRegisters = 125;
// 123 values make a request of 9 + 246 = 255 bytes.
constexpr size_t kMaxWriteRegisters = 123;

// Draining a dirty line takes at most this long (or two quiet gaps on a slow
// line), so a device that keeps talking cannot hold a request back.
constexpr std::chrono::milliseconds kMaxDrain{50};
// The quiet gap never drops below this, however fast the line.
constexpr std::chrono::milliseconds kMinQuietGap{20};
// Ten characters of 10 bits each make the baud-based quiet gap in rtu_quiet_gap.
constexpr int kQuietChars = 10;
constexpr int kBitsPerChar = 10;  // 8N1

// Used only before transact is called, so a refused request leaves the line untouched.
[[noreturn]] void refuse(std::string message) {
  throw RtuClientError(RtuClientError::Kind::Refused, std::move(message));
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

[[noreturn]] void protocol_error(std::string message) {
  throw RtuClientError(RtuClientError::Kind::Protocol, std::move(message));
}

// Finds a whole response of `slave` to function `fc`, with a valid CRC, in
// bytes fed piece by piece. Only the bytes from the first place where such a
// response may still start are kept, and each candidate is checked once.
class ResponseFinder {
 public:
  ResponseFinder(uint8_t slave, uint8_t fc) : slave_(slave), fc_(fc) {}

  // Returns true as soon as some start in the held bytes is a whole response with a matching CRC.
  bool feed(std::span<const uint8_t> bytes) {
    const size_t seen = held_.size();
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    size_t open = held_.size();  // the first start not yet decided
    for (size_t i = 0; i < held_.size(); ++i) {
      if (held_[i] != slave_) continue;
      const auto rest = std::span<const uint8_t>(held_).subspan(i);
      // A slave byte followed by an unrelated function code cannot start the response, so that
      // start is passed over.
      if (rest.size() >= 2 && rest[1] != fc_ && rest[1] != (fc_ | 0x80)) continue;
      const size_t len = rtu_response_length(rest, fc_);
      // While the length is unknown or bytes are missing, this start stays open and everything
      // from it on is kept. For slave 1 and fc 0x03, the bytes 01 03 04 give length 9, so the
      // start waits until nine bytes are held from it.
      if (len == 0 || rest.size() < len) {
        open = std::min(open, i);
        continue;
      }
      if (i + len <= seen) continue;  // whole already at the last piece
      const uint16_t crc = static_cast<uint16_t>(rest[len - 2] | rest[len - 1] << 8);
      if (crc == crc16_modbus(rest.first(len - 2))) return true;
    }
    // Bytes before the first open start can never begin a response and are dropped. seen on the
    // next call counts from the new front, so the already-checked test stays correct.
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(open));
    return false;
  }

 private:
  uint8_t slave_;
  uint8_t fc_;
  std::vector<uint8_t> held_;
};

}  // namespace

// Any other code, 7, 9 and 0 among them, becomes Custom(n).
std::string modbus_exception_name(uint8_t code) {
  switch (code) {
    case 1: return "IllegalFunction";
    case 2: return "IllegalDataAddress";
    case 3: return "IllegalDataValue";
    case 4: return "ServerDeviceFailure";
    case 5: return "Acknowledge";
    case 6: return "ServerDeviceBusy";
    case 8: return "MemoryParityError";
    case 10: return "GatewayPathUnavailable";
    case 11: return "GatewayTargetDevice";
    default: return fmt::format("Custom({})", code);
  }
}

ModbusException::ModbusException(uint8_t code)
    : Error(fmt::format("Modbus exception: {}", modbus_exception_name(code))), code_(code) {}

// Gives the kind name followed by the message in fmt's debug form, quoted and escaped. Any kind
// other than Transport or Refused prints as Protocol.
std::string RtuClientError::debug() const {
  std::string_view name = "Protocol";
  if (kind_ == Kind::Transport) name = "Transport";
  if (kind_ == Kind::Refused) name = "Refused";
  return fmt::format("{}({:?})", name, std::string_view(what()));
}

// Ten 10-bit characters in microseconds, with a floor of 20 ms. 9600 baud gives 10416 µs, so 20 ms
// is used; 2400 baud gives 41666 µs. Only below 5000 baud does the formula exceed the floor. A
// baud rate of 0 keeps 20 ms.
std::chrono::microseconds rtu_quiet_gap(uint32_t baudrate) {
  std::chrono::microseconds gap = kMinQuietGap;
  if (baudrate > 0) {
    gap = std::max(gap, std::chrono::microseconds(int64_t{kQuietChars} * kBitsPerChar * 1'000'000 / baudrate));
  }
  return gap;
}

// Returns the full length of a reply to fc from its first bytes, or 0 while that cannot be known
// yet or when the bytes cannot answer fc.
size_t rtu_response_length(std::span<const uint8_t> head, uint8_t fc) {
  if (head.size() < 2) return 0;
  if (head[1] == (fc | 0x80)) return 5;  // slave, function, code, CRC
  if (head[1] != fc) return 0;
  switch (fc) {
    case 0x03:
    case 0x04:
      // A read reply is slave, function, byte count, data and CRC, so byte count 4 gives 9 bytes.
      return head.size() < 3 ? 0 : size_t{head[2]} + 5;
    case 0x06:
    case 0x10:
      // A write reply echoes the address and the value or quantity, 8 bytes in all.
      return 8;
    default:
      return 0;
  }
}

ModbusRtuClient::ModbusRtuClient(std::unique_ptr<RtuTransport> transport, uint8_t slave_id, uint32_t baudrate)
    : transport_(std::move(transport)), slave_(slave_id), quiet_gap_(rtu_quiet_gap(baudrate)) {}

// Errors from closing are swallowed so destruction does not throw.
ModbusRtuClient::~ModbusRtuClient() {
  try {
    disconnect();
  } catch (...) {
  }
}

void ModbusRtuClient::disconnect() {
  if (!transport_) return;
  // The transport is moved out before close, so the client counts as disconnected even when close
  // fails, and a second disconnect does nothing.
  auto t = std::move(transport_);
  try {
    t->close();
  } catch (const Error& e) {
    throw RtuClientError(RtuClientError::Kind::Transport, e.what());
  }
}

// Expects an encoded frame whose first two bytes are the slave id and function code; the reply is
// matched against both.
std::vector<uint8_t> ModbusRtuClient::transact(std::span<const uint8_t> request, SteadyTime deadline) {
  if (!transport_) throw RtuClientError(RtuClientError::Kind::Transport, "Modbus RTU client is disconnected");
  const uint8_t slave = request[0];
  const uint8_t fc = request[1];
  log_trace(targets::kPlatformRtu, "rtu send: {:02X}", fmt::join(request, " "));

  // Answers no longer expected are forgotten; no clock read while every
  // request is answered.
  const SteadyTime now = unanswered_.empty() ? SteadyTime{} : std::chrono::steady_clock::now();
  // An entry expires once kRtuReplyWindow has passed since its since time. A zero now erases
  // nothing, and that happens only when the map is empty.
  std::erase_if(unanswered_, [&](const auto& entry) { return now >= entry.second.since + kRtuReplyWindow; });
  const auto owed = unanswered_.find(slave);
  // The same bytes as the owed request means its late reply is also a valid reply to this one, so
  // it is not skipped.
  const bool repeat = owed != unanswered_.end() && std::ranges::equal(owed->second.request, request);
  auto unanswered = [&](SteadyTime since) {
    unanswered_.insert_or_assign(slave, Unanswered{{request.begin(), request.end()}, since});
  };

  std::vector<uint8_t> frame;
  try {
    // A different request to a slave that still owes a reply: the late reply is read and dropped
    // until the window ends. The deadline is then pushed back by the time this took, so the wait
    // does not eat into the request. The line is not drained on this path.
    if (owed != unanswered_.end() && !repeat) {
      // The late answer would pass every check of this request.
      const Unanswered late = std::move(owed->second);
      unanswered_.erase(owed);
      drop_late_reply(slave, late.request[1], late.since + kRtuReplyWindow);
      deadline += std::chrono::steady_clock::now() - now;
    } else if (dirty_) {
      drain_line(deadline);
    }
    // Clean again only once this request ends with a whole response.
    dirty_ = true;
    // Input already pending cannot be the reply to this request, so it is discarded before
    // sending.
    transport_->discard_input();
    // A failed write counts as a time-out, so the request is also recorded as unanswered.
    if (!transport_->write_all(request, deadline)) throw RtuTimeout();
    std::array<uint8_t, 256> chunk{};
    size_t want = 0;
    // want stays 0 until the header bytes fix the length; reading then continues until at least
    // that many bytes are held.
    while (want == 0 || frame.size() < want) {
      size_t n = transport_->read_some(chunk, deadline);
      if (n == 0) throw RtuTimeout();
      frame.insert(frame.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      // A stray byte ahead of the answer: the answer itself may still come.
      if (frame[0] != slave) {
        unanswered(std::chrono::steady_clock::now());
        protocol_error(fmt::format("response from slave {}, expected slave {}", frame[0], slave));
      }
      // An unexpected function code is handled like a stray slave byte: the request is recorded as
      // unanswered.
      if (frame.size() >= 2 && frame[1] != fc && frame[1] != (fc | 0x80)) {
        unanswered(std::chrono::steady_clock::now());
        protocol_error(fmt::format("response with function code 0x{:02X}, expected 0x{:02X}", frame[1], fc));
      }
      want = rtu_response_length(frame, fc);
    }
  } catch (const RtuClientError&) {
    throw;
  } catch (const RtuTimeout&) {
    // The reply window starts no earlier than the deadline, so a reply that arrives just after the
    // time-out is still treated as owed.
    unanswered(std::max(std::chrono::steady_clock::now(), deadline));
    throw;
  } catch (const Error& e) {
    // Other transport errors become Transport client errors with the same message.
    throw RtuClientError(RtuClientError::Kind::Transport, e.what());
  }
  // Bytes read past the reply in the last chunk are cut off.
  frame.resize(rtu_response_length(frame, fc));
  log_trace(targets::kPlatformRtu, "rtu recv: {:02X}", fmt::join(frame, " "));

  const size_t body = frame.size() - 2;
  const uint16_t received = static_cast<uint16_t>(frame[body] | frame[body + 1] << 8);
  const uint16_t computed = crc16_modbus(std::span<const uint8_t>(frame.data(), body));
  // A CRC mismatch leaves dirty_ set, so the next request drains the line first.
  if (received != computed) {
    protocol_error(fmt::format("CRC mismatch: received 0x{:04X}, computed 0x{:04X}", received, computed));
  }
  // The line counts as clean only after a whole reply with a valid CRC, an exception reply
  // included.
  dirty_ = false;
  // After a repeat is answered, the entry stays and its window restarts from now or the deadline,
  // whichever is later, because only one reply to the identical requests has been read.
  if (repeat) owed->second.since = std::max(std::chrono::steady_clock::now(), deadline);
  // Raised after dirty_ is cleared, because the slave did answer in full, only with an exception
  // code.
  if (frame[1] == (fc | 0x80)) throw ModbusException(frame[2]);
  return frame;
}

void ModbusRtuClient::drain_line(SteadyTime deadline) {
  // At 9600 baud the gap is 20 ms and the bound 50 ms; at 2400 baud the gap is 41666 µs and the
  // bound twice that.
  const auto bound = std::max<std::chrono::microseconds>(kMaxDrain, 2 * quiet_gap_);
  // Draining never runs past the request's own deadline.
  const SteadyTime limit = std::min(deadline, std::chrono::steady_clock::now() + bound);
  std::array<uint8_t, 256> scratch{};
  for (;;) {
    const SteadyTime quiet_until = std::min(std::chrono::steady_clock::now() + quiet_gap_, limit);
    const size_t n = transport_->read_some(scratch, quiet_until);
    if (n == 0) return;  // quiet for the gap, or the bound reached
    log_trace(targets::kPlatformRtu, "rtu drop: {:02X}", fmt::join(std::span(scratch.data(), n), " "));
    // Stops at the bound even while bytes keep arriving.
    if (std::chrono::steady_clock::now() >= limit) return;
  }
}

// Discards every byte read until until, stopping early once the finder has seen the late reply
// whole.
void ModbusRtuClient::drop_late_reply(uint8_t slave, uint8_t fc, SteadyTime until) {
  ResponseFinder finder(slave, fc);
  std::array<uint8_t, 256> scratch{};
  for (;;) {
    const size_t n = transport_->read_some(scratch, until);
    if (n == 0) return;
    log_trace(targets::kPlatformRtu, "rtu drop: {:02X}", fmt::join(std::span(scratch.data(), n), " "));
    if (finder.feed(std::span(scratch.data(), n))) return;
    // A read returns pending bytes after its deadline: a line that keeps
    // talking must not hold the request past the window.
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

std::vector<uint16_t> ModbusRtuClient::read_registers(uint8_t fc, uint16_t address, uint16_t count,
                                                      SteadyTime deadline) {
  // Refused before encoding, so nothing is sent for more than 125 registers.
  if (count > kMaxReadRegisters) {
    refuse(fmt::format("too many registers requested: {} (at most {})", count, kMaxReadRegisters));
  }
  // Any code other than 0x03 encodes an input read.
  const auto request = encode_modbus_rtu_request(
      fc == 0x03 ? ModbusRequest::read_holding(address, count) : ModbusRequest::read_input(address, count), slave_);
  const auto frame = transact(request, deadline);
  // transact has already raised exception replies, so byte 2 is the byte count; count 2 expects 4.
  const size_t n = frame[2];
  if (n != size_t{count} * 2) {
    protocol_error(fmt::format("byte count {} in response, expected {}", n, size_t{count} * 2));
  }
  std::vector<uint16_t> values(count);
  // Values are big-endian from byte 3; with count 2 they are bytes 3-4 and 5-6.
  for (size_t i = 0; i < count; ++i) values[i] = be16(&frame[3 + 2 * i]);
  return values;
}

std::vector<uint16_t> ModbusRtuClient::read_holding_registers(uint16_t address, uint16_t count, SteadyTime deadline) {
  return read_registers(0x03, address, count, deadline);
}

std::vector<uint16_t> ModbusRtuClient::read_input_registers(uint16_t address, uint16_t count, SteadyTime deadline) {
  return read_registers(0x04, address, count, deadline);
}

void ModbusRtuClient::write_single_register(uint16_t address, uint16_t value, SteadyTime deadline) {
  const auto request = encode_modbus_rtu_request(ModbusRequest::write_single(address, value), slave_);
  const auto frame = transact(request, deadline);
  // Slave and function code were checked in transact; bytes 2 to 5, the address and value, must
  // match the request.
  if (!std::equal(frame.begin() + 2, frame.begin() + 6, request.begin() + 2)) {
    protocol_error("write response does not echo the request");
  }
}

void ModbusRtuClient::write_multiple_registers(uint16_t address, std::span<const uint16_t> values,
                                               SteadyTime deadline) {
  // More than 123 values is refused before anything is sent.
  if (values.size() > kMaxWriteRegisters) {
    refuse(fmt::format("too many registers to write: {} (at most {})", values.size(), kMaxWriteRegisters));
  }
  const auto request = encode_modbus_rtu_request(ModbusRequest::write_multiple(address, values), slave_);
  const auto frame = transact(request, deadline);
  // Bytes 2 to 5 carry the address and quantity, which must match the request.
  if (!std::equal(frame.begin() + 2, frame.begin() + 6, request.begin() + 2)) {
    protocol_error("write response does not echo the request");
  }
}

}  // namespace nimbal
