/*
 * Exposes internal callback paths to a C host. Each function with an int result wraps one library
 * call in `run`, which turns a std::exception into -1 plus its text and returns 0 otherwise.
 * Register reads share `read_into`. Output arrays are filled only after the library call returns.
 */
#include "callbacks_shim.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>

#include "foundation/callbacks.h"
#include "foundation/can_registry.h"
#include "foundation/modbus_op_transport.h"

#define SHIM_API extern "C" __attribute__((visibility("default")))

namespace {

// On success err becomes an empty string. On failure the message is cut to err_size - 1 bytes and
// then terminated. For example, with err_size 8 a 20-character message leaves 7 characters and a
// NUL. A null err or a zero err_size skips the copy.
int run(char* err, size_t err_size, const std::function<void()>& body) {
  try {
    body();
    if (err && err_size) err[0] = '\0';
    return 0;
  } catch (const std::exception& e) {
    if (err && err_size) {
      size_t n = std::min(std::strlen(e.what()), err_size - 1);
      std::memcpy(err, e.what(), n);
      err[n] = '\0';
    }
    return -1;
  }
}

// Copies every value `call` returns, with no cap, so out must have room for all of them, normally
// `count`.
int read_into(std::vector<uint16_t> (*call)(uint8_t, uint16_t, uint16_t), uint8_t slave_id, uint16_t address,
              uint16_t count, uint16_t* out, char* err, size_t err_size) {
  return run(err, err_size, [&] {
    auto values = call(slave_id, address, count);
    std::copy(values.begin(), values.end(), out);
  });
}

}  // namespace

SHIM_API int shim_send_can_frame(uint8_t slave_id, uint32_t can_id, const uint8_t* data, size_t len, char* err,
                                 size_t err_size) {
  // The payload is copied into a vector before the call, so the caller's buffer is not needed
  // afterwards.
  return run(err, err_size, [&] { nimbal::send_can_frame(slave_id, can_id, std::vector<uint8_t>(data, data + len)); });
}

SHIM_API int shim_receive_can_frame(uint8_t slave_id, uint32_t expected_id, uint8_t expected_frames, uint32_t* id,
                                    uint8_t* data, size_t data_size, size_t* len, char* err, size_t err_size) {
  return run(err, err_size, [&] {
    nimbal::CanFrame f = nimbal::receive_can_frame(slave_id, expected_id, expected_frames);
    *id = f.id;
    *len = f.data.size();
    std::copy_n(f.data.begin(), std::min(data_size, f.data.size()), data);
  });
}

SHIM_API int shim_read_input_registers(uint8_t slave_id, uint16_t address, uint16_t count, uint16_t* out, char* err,
                                       size_t err_size) {
  return read_into(nimbal::call_modbus_read_input_callback, slave_id, address, count, out, err, err_size);
}

SHIM_API int shim_read_holding_registers(uint8_t slave_id, uint16_t address, uint16_t count, uint16_t* out,
                                         char* err, size_t err_size) {
  return read_into(nimbal::call_modbus_read_holding_callback, slave_id, address, count, out, err, err_size);
}

SHIM_API int shim_write_registers(uint8_t slave_id, uint16_t address, const uint16_t* values, uint16_t count,
                                  char* err, size_t err_size) {
  return run(err, err_size, [&] {
    nimbal::call_modbus_write_callback(slave_id, address, std::vector<uint16_t>(values, values + count));
  });
}

SHIM_API int shim_modbus_operation(const uint8_t* request, size_t len, uint16_t* out, size_t out_size,
                                   size_t* count, char* err, size_t err_size) {
  return run(err, err_size, [&] {
    auto values = nimbal::call_modbus_operation_callback(std::vector<uint8_t>(request, request + len));
    *count = values.size();
    // With out_size 4 and six values returned, *count is 6 and only the first four are copied.
    std::copy_n(values.begin(), std::min(out_size, values.size()), out);
  });
}

// The DFU forwards are not wrapped in `run`, so they return nothing and report no error text.
SHIM_API void shim_dfu_state(uint8_t slave_id, uint8_t state) { nimbal::call_dfu_state_callback(slave_id, state); }

SHIM_API void shim_dfu_progress(uint8_t slave_id, float progress) {
  nimbal::call_dfu_progress_callback(slave_id, progress);
}
