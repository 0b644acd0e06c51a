/* Test-only library: the public entry points plus functions that drive the
 * library's internal callback paths, so that a C host can watch its callbacks
 * being called. Never part of the shipped library.
 *
 * Functions returning int give 0 on success, or -1 with the library's error
 * text copied into err (NUL-terminated, cut to err_size). */
#ifndef NIMBAL_CALLBACKS_SHIM_H
#define NIMBAL_CALLBACKS_SHIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int shim_send_can_frame(uint8_t slave_id, uint32_t can_id, const uint8_t *data, size_t len, char *err,
                        size_t err_size);
/* Copies at most data_size bytes into data; *len is the frame's full length. */
int shim_receive_can_frame(uint8_t slave_id, uint32_t expected_id, uint8_t expected_frames, uint32_t *id,
                           uint8_t *data, size_t data_size, size_t *len, char *err, size_t err_size);
int shim_read_input_registers(uint8_t slave_id, uint16_t address, uint16_t count, uint16_t *out, char *err,
                              size_t err_size);
int shim_read_holding_registers(uint8_t slave_id, uint16_t address, uint16_t count, uint16_t *out, char *err,
                                size_t err_size);
int shim_write_registers(uint8_t slave_id, uint16_t address, const uint16_t *values, uint16_t count, char *err,
                         size_t err_size);
/* Hands a request to the operation callback and waits for its completion;
 * copies at most out_size values into out, *count is the number returned. */
int shim_modbus_operation(const uint8_t *request, size_t len, uint16_t *out, size_t out_size, size_t *count,
                          char *err, size_t err_size);
void shim_dfu_state(uint8_t slave_id, uint8_t state);
void shim_dfu_progress(uint8_t slave_id, float progress);

#ifdef __cplusplus
}
#endif

#endif
