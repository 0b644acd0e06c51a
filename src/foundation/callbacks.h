// The host's callback slots (one process-wide slot per kind, each behind its
// own read-write lock) and the invokers through which the library calls them.
// Invokers log nothing; they throw Error with the texts their callers report.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "foundation/can_frame.h"
#include "qz_nimbal_sdk.h"

namespace nimbal {

// Store a pointer (nullptr empties the slot). The two CAN registrations also
// count as a change of the CAN link while the host owns it.
void register_can_tx_callback(CanTxCallback cb);
void register_can_rx_callback(CanRxCallback cb);
void register_modbus_read_input_callback(ModbusReadCallback cb);
void register_modbus_read_holding_callback(ModbusReadCallback cb);
void register_modbus_write_callback(ModbusWriteCallback cb);
void register_modbus_operation_callback(ModbusOperationCallback cb);
void register_dfu_state_callback(DfuStateCallback cb);
void register_dfu_progress_callback(DfuProgressCallback cb);

// Whether a slot holds a callback.
bool has_can_tx_callback();
bool has_can_rx_callback();
bool has_modbus_read_input_callback();
bool has_modbus_read_holding_callback();
bool has_modbus_write_callback();
bool has_modbus_operation_callback();
bool has_dfu_state_callback();
bool has_dfu_progress_callback();

// A copy of the operation callback pointer (nullptr when none is set).
ModbusOperationCallback modbus_operation_callback();

// Calls the host's CAN receive callback with a zeroed 512-byte buffer and
// returns what it delivered.
CanFrame call_can_rx_callback(uint8_t slave_id, uint32_t expected_id, uint8_t expected_frames);
void call_can_tx_callback(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> data);

// The read lock of these slots is held while the host's callback runs.
void call_modbus_write_callback(uint8_t slave_id, uint16_t address, std::span<const uint16_t> values);
std::vector<uint16_t> call_modbus_read_input_callback(uint8_t slave_id, uint16_t address, uint16_t count);
std::vector<uint16_t> call_modbus_read_holding_callback(uint8_t slave_id, uint16_t address, uint16_t count);

// Call the callback when one is set; nothing otherwise.
void call_dfu_state_callback(uint8_t slave_id, uint8_t state) noexcept;
void call_dfu_progress_callback(uint8_t slave_id, float progress) noexcept;

}  // namespace nimbal
