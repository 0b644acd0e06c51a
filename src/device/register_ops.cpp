/*
 * Carries each register read and write to whichever transport is available when the call is made,
 * checked in a fixed order on every call. Reads try CAN FD, then the host's per-kind read
 * callbacks, then the host's operation callback, then the RTU client. Writes choose their
 * transport through write_before_rtu. Only the RTU client path is retried: execute_with_retry
 * gives each attempt a fresh deadline and reduces its failures to one error, while
 * multiple-register writes keep their own attempt loop because a time-out there may count as done.
 * The silent reads skip every transport except the RTU client.
 */
#include "device/register_ops.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "device/canfd_context.h"
#include "device/modbus_request.h"
#include "device/rtu_client.h"
#include "device/value_conversion.h"
#include "foundation/callbacks.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/modbus_op_transport.h"

namespace nimbal {
namespace {

constexpr std::string_view kTarget = targets::kDeviceCtx;

// Each attempt gets its own deadline counted from its start, so a second attempt is not cut short
// by the time the first one used.
SteadyTime attempt_deadline() { return std::chrono::steady_clock::now() + kRtuAttemptTimeLimit; }

[[noreturn]] void no_transport() { fail("Modbus RTU context is not initialized"); }

// Computed in size_t so the end cannot wrap. Address 0xFFF0 with count 16 ends at 0xFFFF and
// passes; count 17 ends at 0x10000 and fails. A count of zero fails first.
void check_canfd_range(uint16_t address, size_t count) {
  if (count == 0) fail("register count must be positive");
  if (size_t{address} + count - 1 > 0xFFFF) {
    fail("register range exceeds address space: address={}, count={}", address, count);
  }
}

// Requests of at most `chunk` registers at address + chunk * k, values appended in order.
std::vector<uint16_t> read_split(uint16_t address, uint16_t count, uint16_t chunk, const detail::ChunkRead& read) {
  // A request that fits one chunk goes out unchanged. Otherwise, with count 70 and chunk 29, the
  // calls are (address, 29), (address + 29, 29) and (address + 58, 12).
  if (count <= chunk) return read(address, count);
  std::vector<uint16_t> out;
  out.reserve(count);
  // done is 32-bit so that adding a chunk cannot wrap back below count near the top of the 16-bit
  // range, which would keep the loop running.
  for (uint32_t done = 0; done < count; done += chunk) {
    auto n = static_cast<uint16_t>(std::min<uint32_t>(chunk, count - done));
    auto part = read(static_cast<uint16_t>(address + done), n);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Shared body of the holding and input reads. holding picks function 0x03 or 0x04 on every path;
// attempts only reaches the RTU client.
std::vector<uint16_t> read_registers(DeviceContext& ctx, uint8_t slave_id, uint16_t address, uint16_t count,
                                     bool holding, int attempts) {
  // A CAN FD master id takes precedence over any host callback for reads. The read is split into
  // kCanFdReadChunk pieces, returns before the label is built, so it is not trace-logged, and is
  // never retried.
  if (auto master = ctx.canfd_master_id()) {
    const uint8_t m = *master;
    return detail::canfd_read_chunked(address, count, [&](uint16_t a, uint16_t n) {
      return holding ? canfd_read_holding_registers(m, slave_id, a, n) : canfd_read_input_registers(m, slave_id, a, n);
    });
  }

  const std::string label = fmt::format("slave[{}] {}(address: {}, count: {})", slave_id,
                                        holding ? "read_holding_registers" : "read_input_registers", address, count);
  log_trace(kTarget, "{}", label);

  // A host read callback gets the whole request unsplit, and its result is returned as is.
  if (holding ? has_modbus_read_holding_callback() : has_modbus_read_input_callback()) {
    return holding ? call_modbus_read_holding_callback(slave_id, address, count)
                   : call_modbus_read_input_callback(slave_id, address, count);
  }
  // The operation callback receives RTU frames encoded for slave_id. Holding reads go out as one
  // frame. Input reads go out in frames of at most kOperationCallbackInputChunk registers, so 2500
  // registers become 1024, 1024 and 452.
  if (has_modbus_operation_callback()) {
    auto send = [&](uint16_t a, uint16_t n) {
      auto req = holding ? ModbusRequest::read_holding(a, n) : ModbusRequest::read_input(a, n);
      return call_modbus_operation_callback(encode_modbus_rtu_request(req, slave_id));
    };
    if (holding) return send(address, count);
    return read_split(address, count, kOperationCallbackInputChunk, send);
  }
  // The client is re-addressed before the attempts, so every attempt's frame carries slave_id.
  if (ModbusRtuClient* client = ctx.modbus_client()) {
    ctx.switch_rtu_slave(slave_id);
    return execute_with_retry(label, attempts, [&](SteadyTime deadline) {
      return holding ? client->read_holding_registers(address, count, deadline)
                     : client->read_input_registers(address, count, deadline);
    });
  }
  // Reached when there is no CAN FD id, no host callback and no RTU client.
  no_transport();
}

// The transports a write tries before the RTU client, in order: the host's
// write callback, the host's operation callback (the whole request, no
// chunks), CAN FD. Returns nullptr when one of them took the write;
// otherwise the context's RTU client, addressed to the slave.
ModbusRtuClient* write_before_rtu(DeviceContext& ctx, uint8_t slave_id, const ModbusRequest& request,
                                  std::span<const uint16_t> values) {
  // The write callback gets its own copy of the values; for a single write this is a one-element
  // vector.
  if (has_modbus_write_callback()) {
    call_modbus_write_callback(slave_id, request.address, std::vector<uint16_t>(values.begin(), values.end()));
    return nullptr;
  }
  if (has_modbus_operation_callback()) {
    call_modbus_operation_callback(encode_modbus_rtu_request(request, slave_id));
    return nullptr;
  }
  // Unlike reads, writes use CAN FD only when no host callback is registered. A single write
  // travels as its whole encoded RTU frame. A multiple write is split into kCanFdWriteChunk
  // pieces, each with its own address.
  if (auto master = ctx.canfd_master_id()) {
    const uint8_t m = *master;
    if (request.kind == ModbusRequest::Kind::WriteSingleRegister) {
      canfd_write_request(m, slave_id, encode_modbus_rtu_request(request, slave_id));
    } else {
      detail::canfd_write_chunked(request.address, values, [&](uint16_t a, std::span<const uint16_t> chunk) {
        canfd_write_multiple_registers(m, slave_id, a, chunk);
      });
    }
    return nullptr;
  }
  ModbusRtuClient* client = ctx.modbus_client();
  // Fails before any re-addressing when nothing can carry the write.
  if (!client) no_transport();
  ctx.switch_rtu_slave(slave_id);
  return client;
}

// Uses only the RTU client, ignoring CAN FD and the host callbacks: one attempt, one deadline, no
// logging.
std::vector<uint16_t> read_silent(DeviceContext& ctx, uint8_t slave_id, uint16_t address, uint16_t count,
                                  bool holding) {
  ModbusRtuClient* client = ctx.modbus_client();
  if (!client) no_transport();
  ctx.switch_rtu_slave(slave_id);
  try {
    return holding ? client->read_holding_registers(address, count, attempt_deadline())
                   : client->read_input_registers(address, count, attempt_deadline());
  } catch (const Error&) {
    fail("Read failed (silent mode for scanning)");
  }
}

}  // namespace

namespace detail {

std::vector<uint16_t> canfd_read_chunked(uint16_t address, uint16_t count, const ChunkRead& read) {
  // The range is checked before anything is sent, so a bad range fails with no partial read.
  check_canfd_range(address, count);
  return read_split(address, count, kCanFdReadChunk, read);
}

void canfd_write_chunked(uint16_t address, std::span<const uint16_t> values, const ChunkWrite& write) {
  check_canfd_range(address, values.size());
  // 60 values at address A go out as 27 at A, 27 at A + 27 and 6 at A + 54. An empty span has
  // already failed the range check, so at least one write is made.
  for (size_t done = 0; done < values.size(); done += kCanFdWriteChunk) {
    write(static_cast<uint16_t>(address + done), values.subspan(done, std::min<size_t>(kCanFdWriteChunk, values.size() - done)));
  }
}

}  // namespace detail

// Only ModbusException, RtuTimeout and RtuClientError are caught. Any other exception leaves at
// once from the attempt in progress.
std::vector<uint16_t> execute_with_retry(std::string_view label, int attempts,
                                         const std::function<std::vector<uint16_t>(SteadyTime)>& request) {
  // An attempts value of 1, 0 or below means one attempt. Its time-out is logged at debug level
  // only; other failures are logged as warnings.
  if (attempts < 2) {
    try {
      return request(attempt_deadline());
    } catch (const ModbusException& e) {
      log_warn(kTarget, "{} failed with exception: {}", label, e.name());
    } catch (const RtuTimeout&) {
      log_debug(kTarget, "{} timeout", label);
    } catch (const RtuClientError& e) {
      log_warn(kTarget, "{} failed: {}", label, e.debug());
    }
    fail("{} failed", label);
  }
  // Every caught failure is retried, a Modbus exception reply included. The retry counter in the
  // log starts at 0, so two attempts log 0/2 and 1/2.
  for (int i = 0; i < attempts; ++i) {
    try {
      return request(attempt_deadline());
    } catch (const ModbusException& e) {
      log_warn(kTarget, "{} failed with exception: {}, retry {}/{}", label, e.name(), i, attempts);
    } catch (const RtuTimeout&) {
      log_warn(kTarget, "{} timeout, retry {}/{}", label, i, attempts);
    } catch (const RtuClientError& e) {
      log_warn(kTarget, "{} failed: {}, retry {}/{}", label, e.debug(), i, attempts);
    }
  }
  fail("{} failed after {} attempts", label, attempts);
}

std::vector<uint16_t> read_holding_registers(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                             uint16_t count) {
  // Holding reads always allow two attempts on the RTU client.
  return read_registers(ctx, slave_id, address, count, true, 2);
}

std::vector<uint16_t> read_input_registers(DeviceContext& ctx, uint8_t slave_id, uint16_t address, uint16_t count,
                                           bool retry) {
  return read_registers(ctx, slave_id, address, count, false, retry ? 2 : 1);
}

void write_single_register(DeviceContext& ctx, uint8_t slave_id, uint16_t address, uint16_t value, bool retry) {
  const std::string label =
      fmt::format("slave[{}] write_single_register(address: {}, value: {})", slave_id, address, value);
  log_trace(kTarget, "{}", label);

  // A one-element array lets the value reach the host's write callback as a span.
  const uint16_t one[1] = {value};
  ModbusRtuClient* client = write_before_rtu(ctx, slave_id, ModbusRequest::write_single(address, value), one);
  if (!client) return;
  // The lambda returns an empty vector only to fit execute_with_retry; success is decided by the
  // client's echo check.
  execute_with_retry(label, retry ? 2 : 1, [&](SteadyTime deadline) {
    client->write_single_register(address, value, deadline);
    return std::vector<uint16_t>{};
  });
}

void write_multiple_registers(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                              std::span<const uint16_t> values, bool retry) {
  const std::string label = fmt::format("slave[{}] write_multiple_registers(address: {}, data: [{}])", slave_id,
                                        address, fmt::join(values, ", "));
  log_trace(kTarget, "{}", label);

  ModbusRtuClient* client = write_before_rtu(ctx, slave_id, ModbusRequest::write_multiple(address, values), values);
  if (!client) return;

  // Uses its own loop instead of execute_with_retry because the outcome depends on the failure.
  // With two attempts, time-outs and client errors are retried. With one attempt they end the call
  // without an error, except a Refused client error.
  const int attempts = retry ? 2 : 1;
  for (int i = 0; i < attempts; ++i) {
    try {
      client->write_multiple_registers(address, values, attempt_deadline());
      return;
    } catch (const ModbusException& e) {
      if (attempts < 2) {
        log_warn(kTarget, "{} failed with exception: {}", label, e.name());
      } else {
        log_warn(kTarget, "{} failed with exception: {}, retry {}/{}", label, e.name(), i, attempts);
      }
      throw;
    } catch (const RtuTimeout&) {
      if (attempts < 2) {
        log_warn(kTarget, "{} timeout", label);
        return;  // counted as done
      }
      log_warn(kTarget, "{} timeout, retry {}/{}", label, i, attempts);
    } catch (const RtuClientError& e) {
      if (attempts < 2) {
        log_warn(kTarget, "{} failed: {}", label, e.debug());
        // A refused request never went out: that is a failure, not a write.
        if (e.kind() == RtuClientError::Kind::Refused) fail("{} failed", label);
        return;  // counted as done
      }
      // With retry, a Refused error is retried like any client error; a request over the client's
      // register limit is simply refused again.
      log_warn(kTarget, "{} failed: {}, retry {}/{}", label, e.debug(), i, attempts);
    }
  }
  // Reached only after every attempt timed out or hit a client error.
  fail("{} failed after {} attempts", label, attempts);
}

void write_multiple_registers_once(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                   std::span<const uint16_t> values) {
  const std::string label = fmt::format("slave[{}] write_multiple_registers(address: {}, data: [{}])", slave_id,
                                        address, fmt::join(values, ", "));
  log_trace(kTarget, "{}", label);

  ModbusRtuClient* client = write_before_rtu(ctx, slave_id, ModbusRequest::write_multiple(address, values), values);
  if (!client) return;
  // One attempt. Unlike write_multiple_registers, a time-out or client error is raised as "{label}
  // failed" instead of counting as done. A Modbus exception keeps its type.
  try {
    client->write_multiple_registers(address, values, attempt_deadline());
  } catch (const ModbusException& e) {
    log_warn(kTarget, "{} failed with exception: {}", label, e.name());
    throw;
  } catch (const RtuTimeout&) {
    log_warn(kTarget, "{} timeout", label);
    fail("{} failed", label);
  } catch (const RtuClientError& e) {
    log_warn(kTarget, "{} failed: {}", label, e.debug());
    fail("{} failed", label);
  }
}

uint16_t read_holding_register(DeviceContext& ctx, uint8_t slave_id, uint16_t address) {
  std::vector<uint16_t> values;
  try {
    // Goes through read_holding_registers, so the RTU client gets two attempts. Any std::exception
    // is rethrown as "Failed, " plus its message, losing its type.
    values = read_holding_registers(ctx, slave_id, address, 1);
  } catch (const std::exception& e) {
    fail("Failed, {}", e.what());
  }
  // The RTU client returns exactly count values or fails, so an empty result can only come from
  // another transport.
  if (values.empty()) {
    fail("No values returned when reading register at address {} from slave {}", address, slave_id);
  }
  return values[0];
}

bool read_holding_register_bool(DeviceContext& ctx, uint8_t slave_id, uint16_t address) {
  // Any nonzero register value reads as true.
  return read_holding_register(ctx, slave_id, address) != 0;
}

uint16_t read_input_register(DeviceContext& ctx, uint8_t slave_id, uint16_t address) {
  std::vector<uint16_t> values;
  try {
    // Reads with two attempts on the RTU client.
    values = read_input_registers_with_retry(ctx, slave_id, address, 1);
  } catch (const std::exception& e) {
    fail("Failed, {}", e.what());
  }
  if (values.empty()) {
    // Here the address prints in hex, zero-padded to width 4 including the prefix, so 5 prints as
    // 0x05.
    fail("No values returned when reading register at address {:#04x} from slave {}", address, slave_id);
  }
  return values[0];
}

std::vector<uint16_t> read_input_registers_with_retry(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                                      uint16_t count) {
  return read_input_registers(ctx, slave_id, address, count, true);
}

std::vector<uint16_t> read_input_registers_without_retry(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                                         uint16_t count) {
  return read_input_registers(ctx, slave_id, address, count, false);
}

std::string read_input_registers_as_string(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                           uint16_t count) {
  // Reads with two attempts, then converts the registers with registers_to_string.
  return registers_to_string(read_input_registers_with_retry(ctx, slave_id, address, count));
}

std::vector<uint16_t> read_holding_registers_silent(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                                    uint16_t count) {
  return read_silent(ctx, slave_id, address, count, true);
}

std::vector<uint16_t> read_input_registers_silent(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                                  uint16_t count) {
  return read_silent(ctx, slave_id, address, count, false);
}

}  // namespace nimbal
