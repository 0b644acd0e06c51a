/*
 * Carries Modbus RTU requests and raw commands in CAN FD frames. canfd_request takes the
 * process-wide first-come RequestLock on the caller's thread, hands the transaction to a
 * blocking-pool job and waits on a shared JobResult; the job runs canfd_transaction_blocking,
 * which holds the transaction lock and calls exchange to send one padded frame and match the
 * reply. CanFdContext keeps response_pending and last_generation across calls, so a reply left
 * unanswered on one connection generation is drained before the next send. The register helpers
 * build the RTU frame with encode_modbus_rtu_request and pass it to canfd_request.
 */
#include "device/canfd_context.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "device/modbus_request.h"
#include "foundation/can_registry.h"
#include "foundation/crc.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/runtime.h"

namespace nimbal {
namespace {

// Four receives at most: draining tolerates up to three stale frames before failing, and reply
// matching skips up to four foreign frames before failing.
constexpr int kReceiveCalls = 4;  // per transaction, for draining and again for the reply

// First come, first served; may be released on another thread than the one
// that took it (the blocking job releases what its caller took).
class RequestLock {
 public:
  // Each caller draws a ticket and waits until serving_ reaches it, so requests proceed in arrival
  // order.
  void lock() {
    std::unique_lock l(mu_);
    const uint64_t ticket = next_++;
    cv_.wait(l, [&] { return serving_ == ticket; });
  }
  // Not tied to the locking thread; waking all waiters is needed because only the one holding the
  // next ticket may go on.
  void unlock() {
    {
      std::lock_guard l(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

// The process-wide state of the transport; never destroyed.
struct CanFdContext {
  std::mutex transaction_lock;
  // Guarded by transaction_lock.
  uint64_t last_generation = 0;
  // Set before a send and cleared only when a reply is matched, so an exchange that throws leaves
  // it true and the next exchange drains first.
  bool response_pending = false;
};

CanFdContext& canfd_context() {
  // Allocated once and never deleted, so no destructor runs at exit; request_lock below is held
  // the same way.
  static CanFdContext* const c = new CanFdContext;
  return *c;
}

RequestLock& request_lock() {
  static RequestLock* const l = new RequestLock;
  return *l;
}

// Low byte first: bytes 0x34, 0x12 at `at` give 0x1234; both bytes must lie inside data.
uint16_t crc_le(std::span<const uint8_t> data, size_t at) {
  return static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
}

// How the receive path says that no frame came: identifier 0 or no data.
bool nothing_arrived(const CanFrame& frame) { return frame.id == 0 || frame.data.empty(); }

// Reads the slave id from bits 16-23 and the master id from bits 8-15, the layout canfd_request_id
// writes; for master 1 and slave 2 any id 0x0201xx matches.
bool from_peer(uint32_t id, uint8_t master_id, uint8_t slave_id) {
  return ((id >> 8) & 0xFF) == master_id && ((id >> 16) & 0xFF) == slave_id;
}

// One received frame against a Modbus request: the result when it is the
// response, nothing when it is someone else's; throws when it is a bad answer.
std::optional<std::vector<uint8_t>> match_modbus(const CanFrame& frame, std::span<const uint8_t> request,
                                                 uint8_t master_id, uint8_t slave_id) {
  const uint8_t fc = request[1];
  const std::vector<uint8_t>& data = frame.data;
  // Order matters: frames from other peers or for another slave address or function are skipped,
  // while a frame from the peer that is too short, too long or an exception reply fails the
  // request.
  if (!from_peer(frame.id, master_id, slave_id)) return std::nullopt;
  if (data.size() < 5) fail("Invalid Modbus response length");
  if (data[0] != request[0]) return std::nullopt;
  if (data[1] != fc && data[1] != (fc | 0x80)) return std::nullopt;
  if (data.size() > kCanFdMaxData) fail("Invalid Modbus response length");
  if (data[1] == (fc | 0x80)) {
    // An exception reply always fails; its CRC covers address, function and code, so a bad CRC
    // gives a different message.
    if (crc16_modbus(std::span(data).first(3)) != crc_le(data, 3)) fail("Invalid Modbus exception CRC");
    fail("CAN FD Modbus exception response: function=0x{:02X}, code=0x{:02X}", fc, data[2]);
  }
  switch (fc) {
    case 0x03:
    case 0x04: {
      // Byte count n, then a layout of address, function, count, n data bytes and two CRC bytes,
      // so 2 registers give n = 4, a 9-byte minimum, and a CRC over the first 7 bytes read from
      // bytes 7 and 8.
      const size_t n = data[2];
      if (n % 2 != 0) fail("Invalid byte count, expected even number, got {}", n);
      if (data.size() < n + 5) fail("Invalid response: requires {} bytes, but data.len={}", n + 5, data.size());
      const uint16_t received = crc_le(data, n + 3);
      const uint16_t calculated = crc16_modbus(std::span(data).first(n + 3));
      if (received != calculated) {
        fail("crc check failed, expected: 0x{:02X}, calculated: 0x{:02X}", received, calculated);
      }
      // Requested register quantity, big-endian in request bytes 4 and 5.
      const size_t count = static_cast<size_t>(request[4] << 8 | request[5]);
      if (n != 2 * count) return std::nullopt;  // a late answer to an earlier read
      return std::vector<uint8_t>(data.begin() + 3, data.begin() + 3 + static_cast<std::ptrdiff_t>(n));
    }
    case 0x06:
    case 0x10:
      // The acknowledgement must repeat the request's first six bytes (address, function, start
      // address and value or quantity); a mismatch there is skipped as another request's answer.
      if (data.size() == 5) fail("Truncated write acknowledgement");
      if (!std::equal(data.begin(), data.begin() + 6, request.begin())) return std::nullopt;
      return std::vector<uint8_t>{};
    default:
      fail("Unsupported function code: 0x{:02X}", fc);
  }
}

// Assumes the caller holds the transaction lock, which guards the state read and written in c.
std::vector<uint8_t> exchange(CanFdContext& c, uint8_t master_id, CanFdMode mode, uint8_t slave_id,
                              std::span<const uint8_t> payload, uint64_t generation) {
  if (generation != c.last_generation) {
    // Frames of an earlier connection are not ours to drain.
    c.last_generation = generation;
    c.response_pending = false;
  }
  // Checked in this order: over 64 bytes, a Modbus request shorter than 8 bytes, then an empty raw
  // payload.
  if (payload.size() > kCanFdMaxData) fail("Data length exceeds 64 bytes");
  if (mode == CanFdMode::Modbus && payload.size() < 8) fail("Invalid Modbus request length: {}", payload.size());
  if (payload.empty()) fail("Empty CAN FD payload");

  // Example: master 1, slave 2 and a 10-byte payload give identifier 0x02010A and a 12-byte frame
  // padded with two zeros.
  const uint32_t can_id = canfd_request_id(master_id, slave_id, payload.size());
  const size_t frame_length = canfd_frame_length(payload.size());
  log_debug(targets::kCanFdCtx, "canfd send, can_id: 0x{:X}, data: [{:02X}], len: {}, dlc: {}", can_id,
            fmt::join(payload, ", "), payload.size(), frame_length);
  std::vector<uint8_t> frame(payload.begin(), payload.end());
  frame.resize(frame_length, 0);
  // Used only for the final failure message; raw mode reports 0.
  const uint8_t expected_fc = mode == CanFdMode::Modbus ? payload[1] : 0;

  if (c.response_pending) {
    int stale = 0;
    // Receives with the request's identifier until nothing arrives; a fourth stale frame in a row
    // fails the exchange before anything is sent.
    while (!nothing_arrived(receive_can_frame(slave_id, can_id, 1))) {
      if (++stale == kReceiveCalls) fail("CAN FD receive queue did not become idle after draining stale responses");
    }
  }

  c.response_pending = true;
  send_can_frame(slave_id, can_id, std::move(frame));

  for (int call = 0; call < kReceiveCalls; ++call) {
    CanFrame reply = receive_can_frame(slave_id, can_id, 1);
    if (nothing_arrived(reply)) {
      // Nothing on the very first receive is the distinct NoCanFdResponse, which
      // canfd_write_request treats as done; nothing after skipped frames is an ordinary failure.
      if (call == 0) throw NoCanFdResponse();
      fail("No matching CAN FD response for the current request");
    }
    std::optional<std::vector<uint8_t>> result;
    if (mode == CanFdMode::Raw) {
      // Raw mode takes the first frame from the peer as the reply without looking at its bytes.
      if (from_peer(reply.id, master_id, slave_id)) result = std::move(reply.data);
    } else {
      result = match_modbus(reply, payload, master_id, slave_id);
    }
    if (result) {
      c.response_pending = false;
      return std::move(*result);
    }
  }
  // Reached after four frames that were all someone else's.
  fail("No matching CAN FD response for function 0x{:02X}", expected_fc);
}

// What the blocking job hands back to the request waiting for it.
struct JobResult {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<uint8_t> bytes;
  // Kept as the exception itself so the caller rethrows the transaction's error with its own type.
  std::exception_ptr error;  // the transaction's own failure
  // A message only; non-empty means the job failed outside the transaction's own errors.
  std::string fault;         // the job itself ended abnormally

  // The first call wins and later ones are ignored, so the dropped-job report from JobTicket's
  // destructor has no effect once the job has finished.
  void finish(std::vector<uint8_t> b, std::exception_ptr e, std::string f) {
    {
      std::lock_guard l(mu);
      if (done) return;
      done = true;
      bytes = std::move(b);
      error = std::move(e);
      fault = std::move(f);
    }
    cv.notify_all();
  }
};

// Owned by the job: releases the request lock once, and reports a job that
// is dropped without having run.
class JobTicket {
 public:
  explicit JobTicket(std::shared_ptr<JobResult> result) : result_(std::move(result)) {}
  JobTicket(const JobTicket&) = delete;
  JobTicket& operator=(const JobTicket&) = delete;
  // After a normal run both steps are no-ops; if the job is destroyed unrun, the lock goes back
  // and the waiting caller wakes with a fault.
  ~JobTicket() {
    release();
    result_->finish({}, nullptr, "the job was dropped before it ran");
  }
  void release() {
    // exchange on released_ makes a second release do nothing, so the lock's counter advances once
    // per request.
    if (!std::exchange(released_, true)) request_lock().unlock();
  }
  JobResult& result() { return *result_; }

 private:
  std::shared_ptr<JobResult> result_;
  bool released_ = false;
};

// Big-endian pairs: {0x12, 0x34, 0x00, 0x05} gives {0x1234, 0x0005}; a trailing odd byte is
// dropped, and a write's empty reply gives no registers.
std::vector<uint16_t> to_registers(const std::vector<uint8_t>& bytes) {
  std::vector<uint16_t> out;
  out.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]));
  return out;
}

}  // namespace

// Only the low 8 bits of the length are kept; a payload of 64 bytes puts 0x40 in bits 0-7.
uint32_t canfd_request_id(uint8_t master_id, uint8_t slave_id, size_t payload_length) {
  return uint32_t{slave_id} << 16 | uint32_t{master_id} << 8 | static_cast<uint32_t>(payload_length & 0xFF);
}

// Rounds up to the next CAN FD frame size: 9 gives 12, 33 gives 48, 49 or more gives 64; up to 8
// the length is unchanged, including 0.
size_t canfd_frame_length(size_t payload_length) {
  if (payload_length <= 8) return payload_length;
  for (size_t len : {12, 16, 20, 24, 32, 48}) {
    if (payload_length <= len) return len;
  }
  return 64;
}

std::vector<uint8_t> canfd_transaction_blocking(uint8_t master_id, CanFdMode mode, uint8_t slave_id,
                                                std::span<const uint8_t> payload, uint64_t generation) {
  CanFdContext& c = canfd_context();
  // Held for the whole exchange, so raw commands and register requests never interleave their
  // frames.
  std::lock_guard transaction(c.transaction_lock);
  CanCallScope in_flight(generation);
  return exchange(c, master_id, mode, slave_id, payload, generation);
}

std::vector<uint16_t> canfd_request(uint8_t master_id, uint8_t slave_id, std::span<const uint8_t> request) {
  std::vector<uint8_t> bytes(request.begin(), request.end());
  // Captured before waiting for the request lock, so a connection change while queued is seen by
  // the exchange.
  const uint64_t generation = current_can_generation();
  const void* collector = serving_collector();  // the host's callbacks run for it
  // Taken on the caller's thread and released by the job, which is why RequestLock is not a
  // std::mutex.
  request_lock().lock();
  auto result = std::make_shared<JobResult>();
  // Shared so that the job's copy is the last owner once the caller resets its own at 769;
  // whichever copy dies last runs the ticket's destructor.
  auto ticket = std::make_shared<JobTicket>(result);
  try {
    spawn_blocking([ticket, bytes = std::move(bytes), master_id, slave_id, generation, collector]() mutable {
      // The host's callbacks on the job's thread run for the collector that served the caller.
      ServingCollectorScope serving(collector);
      std::vector<uint8_t> out;
      std::exception_ptr error;
      std::string fault;
      try {
        out = canfd_transaction_blocking(master_id, CanFdMode::Modbus, slave_id, bytes, generation);
      } catch (const Error&) {
        error = std::current_exception();
      } catch (const std::exception& e) {
        fault = e.what();
      } catch (...) {
        fault = "unknown failure";
      }
      // The lock is released before the result is published, so the next queued request may start
      // while this caller is still waking.
      ticket->release();
      ticket->result().finish(std::move(out), std::move(error), std::move(fault));
    });
  } catch (const std::exception& e) {
    ticket.reset();  // the job never started: the lock goes back now
    fail("CAN FD transaction task failed: {}", e.what());
  }
  ticket.reset();
  std::vector<uint8_t> bytes_back;
  std::exception_ptr error;
  std::string fault;
  {
    // Take everything out: the job's thread may drop its share of the record
    // while the error is being handled here.
    std::unique_lock l(result->mu);
    result->cv.wait(l, [&] { return result->done; });
    bytes_back = std::move(result->bytes);
    error = std::exchange(result->error, nullptr);
    fault = std::move(result->fault);
  }
  // A job fault is reported before any transaction error.
  if (!fault.empty()) fail("CAN FD transaction task failed: {}", fault);
  if (error) std::rethrow_exception(error);
  return to_registers(bytes_back);
}

// Only a slave that sends nothing at all counts as done; a wrong or bad acknowledgement still
// throws.
void canfd_write_request(uint8_t master_id, uint8_t slave_id, std::span<const uint8_t> request) {
  try {
    canfd_request(master_id, slave_id, request);
  } catch (const NoCanFdResponse&) {
    // A write the slave does not acknowledge counts as done.
  }
}

std::vector<uint16_t> canfd_read_holding_registers(uint8_t master_id, uint8_t slave_id, uint16_t address,
                                                   uint16_t count) {
  // Read helpers return one register per two data bytes of the response.
  return canfd_request(master_id, slave_id,
                       encode_modbus_rtu_request(ModbusRequest::read_holding(address, count), slave_id));
}

std::vector<uint16_t> canfd_read_input_registers(uint8_t master_id, uint8_t slave_id, uint16_t address,
                                                 uint16_t count) {
  return canfd_request(master_id, slave_id,
                       encode_modbus_rtu_request(ModbusRequest::read_input(address, count), slave_id));
}

void canfd_write_multiple_registers(uint8_t master_id, uint8_t slave_id, uint16_t address,
                                    std::span<const uint16_t> values) {
  // Routed through canfd_write_request, so an unanswered write returns normally.
  canfd_write_request(master_id, slave_id,
                      encode_modbus_rtu_request(ModbusRequest::write_multiple(address, values), slave_id));
}

}  // namespace nimbal
