/*
 * Sends a Modbus RTU request frame through the host's callback and blocks the caller until the
 * host completes it on any thread. Each request becomes a shared PendingOp registered under a
 * numeric id, which travels to the host as the opaque context pointer. complete_modbus_operation
 * looks the id up, removes it, checks the reply against the stored slave id, function code and
 * echo bytes, and posts values or an error to the waiting caller. An id leaves the table at its
 * first completion or when the caller leaves, so a late or duplicate completion is ignored. Shared
 * ownership keeps the record alive for whichever side finishes last.
 */
#include "foundation/modbus_op_transport.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include <fmt/ranges.h>

#include "foundation/callbacks.h"
#include "foundation/crc.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"

namespace nimbal {
namespace {

constexpr auto kTarget = targets::kConnectionCallbacks;

// One request handed to the host, shared by the waiting caller and the
// completing thread.
struct PendingOp {
  uint8_t slave_id = 0;
  uint8_t function = 0;
  std::array<uint8_t, 4> echo{};  // request bytes 2..5

  std::mutex mu;
  std::condition_variable done;
  // Set only under mu and tested by the waiter's predicate, so a completion that arrives before
  // the wait begins, even from inside the callback, is not missed.
  bool completed = false;
  std::vector<uint16_t> values;
  std::exception_ptr error;
};

// Pending requests by the id handed to the host as its context pointer. An
// entry leaves at the first completion or when its caller stops waiting, so a
// late, repeated or unknown completion finds nothing and does nothing.
struct PendingTable {
  std::mutex mu;
  // Ids start at 1 and only grow, so a context is never null and no id is reused.
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, std::shared_ptr<PendingOp>> ops;

  uint64_t add(std::shared_ptr<PendingOp> op) {
    std::lock_guard l(mu);
    uint64_t id = next_id++;
    ops.emplace(id, std::move(op));
    return id;
  }
  // Removes and returns the entry, so of several takers for one id only the first gets it.
  std::shared_ptr<PendingOp> take(uint64_t id) {
    std::lock_guard l(mu);
    auto it = ops.find(id);
    if (it == ops.end()) return nullptr;
    auto op = std::move(it->second);
    ops.erase(it);
    return op;
  }
  size_t size() {
    std::lock_guard l(mu);
    return ops.size();
  }
};

PendingTable& pending() {
  // Allocated and never destroyed, so a completion from a host thread still finds a live table
  // until the process ends.
  static PendingTable* t = new PendingTable;
  return *t;
}

class PendingEntry {
 public:
  explicit PendingEntry(std::shared_ptr<PendingOp> op) : id_(pending().add(std::move(op))) {}
  // Removes the id when the caller leaves, normally or by exception; a completion arriving
  // afterwards finds nothing.
  ~PendingEntry() { pending().take(id_); }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  // The id itself is the context pointer; no object address is handed to the host.
  void* context() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(id_)); }

 private:
  uint64_t id_;
};

auto hex_list(std::span<const uint8_t> bytes) { return fmt::format("[{:x}]", fmt::join(bytes, ", ")); }

// The register values of a read reply, nothing for a write reply; throws
// Error when the reply does not answer the request.
std::vector<uint16_t> check_reply(const PendingOp& op, std::span<const uint8_t> d) {
  log_debug(kTarget, "Received data: {}", hex_list(d));
  const size_t n = d.size();
  // A null or non-positive-length reply also lands here, as the completion turns it into an empty
  // span.
  if (n < 6) {
    log_warn(kTarget, "Received data length is less than 6 bytes, expected at least 6 bytes, data: {}", hex_list(d));
    fail("Received data length is less than 6 bytes");
  }
  log_debug(kTarget, "Response slave ID: {}, function code: {}, byte count: {}", d[0], d[1], d[2]);
  if (d[0] != op.slave_id) {
    log_warn(kTarget, "Received data slave ID {} does not match expected slave ID {}", d[0], op.slave_id);
    fail("Slave ID mismatch: expected {}, got {}", op.slave_id, d[0]);
  }
  if (d[1] != op.function) {
    log_warn(kTarget, "Received data function code {} does not match expected function code {}", d[1], op.function);
    fail("Function code mismatch: expected {}, got {}", op.function, d[1]);
  }
  // Write replies (0x06, 0x10) are 8 bytes: slave, function, the four echoed request bytes, CRC.
  // Read replies (0x03, 0x04) are slave, function, byte count, data, CRC, so the count equals n -
  // 5; reading two registers gives n = 9 with count 4.
  const bool is_write = op.function == 0x06 || op.function == 0x10;
  const bool is_read = op.function == 0x03 || op.function == 0x04;
  if (is_write) {
    if (n != 8 || !std::equal(op.echo.begin(), op.echo.end(), d.begin() + 2)) {
      fail("Modbus write response does not echo the request");
    }
  } else if (is_read && d[2] != n - 5) {
    log_warn(kTarget, "Received data byte count {} does not match expected length {}", d[2], n - 5);
    fail("Byte count mismatch: expected {}, got {}", n - 5, d[2]);
  }
  // The CRC covers every byte but the last two and arrives low byte first.
  const uint16_t computed = crc16_modbus(d.first(n - 2));
  const uint16_t received = static_cast<uint16_t>(d[n - 2] | d[n - 1] << 8);
  if (computed != received) {
    log_warn(kTarget, "CRC mismatch: expected {}, got {}", computed, received);
    fail("CRC mismatch");
  }
  if (is_write) return {};
  // Any other function code fails here, after its frame has passed the length and CRC checks.
  if (!is_read) fail("Unknown function code: {}", op.function);
  // Registers come in byte pairs, so a valid read reply has odd length 5 + 2k; n = 8 with count 3
  // passes the count check but is rejected here.
  if (n % 2 == 0) {
    log_warn(kTarget, "Received data length is not even: {}", hex_list(d));
    fail("Received data length is not even");
  }
  std::vector<uint16_t> values((n - 5) / 2);
  for (size_t i = 0; i < values.size(); ++i) {
    // Each register is big-endian: bytes 3 and 4 form the first value.
    values[i] = static_cast<uint16_t>(d[3 + 2 * i] << 8 | d[4 + 2 * i]);
  }
  return values;
}

}  // namespace

std::vector<uint16_t> call_modbus_operation_callback(std::vector<uint8_t> request) {
  // The echo copies bytes 2..5, so six bytes is the minimum accepted.
  if (request.size() < 6) fail("Modbus operation values must have at least 6 elements");
  ModbusOperationCallback cb = modbus_operation_callback();
  if (!cb) fail("Modbus write callback not set");

  auto op = std::make_shared<PendingOp>();
  op->slave_id = request[0];
  op->function = request[1];
  std::copy_n(request.begin() + 2, 4, op->echo.begin());
  // Registered before the host sees the request, so a completion from inside the callback already
  // finds its entry.
  PendingEntry entry(op);

  int rc = cb(request.data(), static_cast<uint32_t>(request.size()), &complete_modbus_operation, entry.context());
  // On refusal the entry's destructor removes the id, so a completion the host still sends is
  // ignored.
  if (rc != 0) fail("Modbus write operation failed with code: {}", rc);

  std::unique_lock l(op->mu);
  op->done.wait(l, [&] { return op->completed; });
  // Take the error out, so the record, which the completing thread may
  // release last, no longer shares the exception this thread rethrows.
  if (std::exception_ptr error = std::exchange(op->error, nullptr)) std::rethrow_exception(error);
  return std::move(op->values);
}

extern "C" void complete_modbus_operation(const uint8_t* response, int32_t response_len, int32_t status,
                                          void* context) noexcept {
  std::shared_ptr<PendingOp> op;
  try {
    // A failure of the lookup itself is treated like an unknown id.
    op = pending().take(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)));
  } catch (...) {
  }
  if (!op) return;

  std::vector<uint16_t> values;
  std::exception_ptr error;
  try {
    if (status != 0) fail("Modbus operation failed with status: {}", status);
    // A null pointer or non-positive length becomes an empty span, which check_reply rejects as
    // too short.
    size_t n = response && response_len > 0 ? static_cast<size_t>(response_len) : 0;
    values = check_reply(*op, std::span<const uint8_t>(response, n));
  } catch (...) {
    error = std::current_exception();
  }

  // Publishes the outcome under the op's lock, so the waiter sees completed together with values
  // and error.
  std::lock_guard l(op->mu);
  op->completed = true;
  op->values = std::move(values);
  op->error = std::move(error);
  op->done.notify_all();
}

size_t pending_modbus_operation_count() { return pending().size(); }

}  // namespace nimbal
