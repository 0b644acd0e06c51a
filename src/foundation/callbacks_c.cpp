// Exported callback registration functions.
#include "qz_nimbal_sdk.h"

#include "foundation/c_guard.h"
#include "foundation/callbacks.h"

// The lambda captures cb by reference, which holds because it runs before this function returns.
// Any exception is swallowed by c_guard_void, so the host gets no error report.
extern "C" NIMBAL_API void set_can_tx_callback(CanTxCallback cb) {
  nimbal::c_guard_void([&] { nimbal::register_can_tx_callback(cb); });
}

// Unlike the Modbus and DFU setters, this setter and the TX setter also bump the CAN generation
// while the host owns the link. As a result, pending transactions that pass the old generation
// then fail.
extern "C" NIMBAL_API void set_can_rx_callback(CanRxCallback cb) {
  nimbal::c_guard_void([&] { nimbal::register_can_rx_callback(cb); });
}

extern "C" NIMBAL_API void set_modbus_read_input_callback(ModbusReadCallback cb) {
  nimbal::c_guard_void([&] { nimbal::register_modbus_read_input_callback(cb); });
}

extern "C" NIMBAL_API void set_modbus_read_holding_callback(ModbusReadCallback cb) {
  nimbal::c_guard_void([&] { nimbal::register_modbus_read_holding_callback(cb); });
}

extern "C" NIMBAL_API void set_modbus_write_callback(ModbusWriteCallback cb) {
  nimbal::c_guard_void([&] { nimbal::register_modbus_write_callback(cb); });
}

// Passing nullptr empties the slot; modbus_operation_callback then returns nullptr.
extern "C" NIMBAL_API void set_modbus_operation_callback(ModbusOperationCallback cb) {
  nimbal::c_guard_void([&] { nimbal::register_modbus_operation_callback(cb); });
}

extern "C" NIMBAL_API void set_dfu_state_callback(DfuStateCallback cb) {
  nimbal::c_guard_void([&] { nimbal::register_dfu_state_callback(cb); });
}

extern "C" NIMBAL_API void set_dfu_progress_callback(DfuProgressCallback cb) {
  nimbal::c_guard_void([&] { nimbal::register_dfu_progress_callback(cb); });
}
