/* Test-only library: the public entry points plus functions that open the
 * Halvex adapter behind a simulated USB adapter whose CAN bus the host serves.
 * Never part of the shipped library.
 *
 * Functions returning int give 0 on success, or -1 with the library's error
 * text copied into err (NUL-terminated, cut to err_size). */
#ifndef NIMBAL_ADAPTERS_SHIM_H
#define NIMBAL_ADAPTERS_SHIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called for every frame the adapter puts on the simulated bus; it answers
 * through shim_bus_emit. */
typedef void (*ShimBusNode)(uint32_t id, const uint8_t *data, size_t len);

/* Puts a simulated Halvex adapter on the USB bus, wires its channel 0 to a
 * CAN bus served by `node`, and opens channel 0 in CAN FD mode. */
int shim_open_halvex_sim_canfd(ShimBusNode node, uint32_t arb_baud, uint32_t data_baud, char *err,
                               size_t err_size);
/* A CAN FD frame (extended identifier) from a node on the simulated bus. */
void shim_bus_emit(uint32_t id, const uint8_t *data, size_t len);
/* Closes the Halvex adapter and takes the simulated one off the USB bus. */
void shim_close_halvex_sim(void);

#ifdef __cplusplus
}
#endif

#endif
