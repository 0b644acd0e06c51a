/* Test-only library: the public entry points plus functions that put a
 * simulated Halvex adapter, whose CAN bus the host serves, on the USB bus the
 * library sees. Never part of the shipped library. */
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

/* Puts a simulated Halvex adapter on the USB bus and wires its channel 0 to a
 * CAN bus served by `node`. The library opens it like a real one. */
void shim_attach_halvex_sim(ShimBusNode node);
/* A CAN FD frame (extended identifier) from a node on the simulated bus. */
void shim_bus_emit(uint32_t id, const uint8_t *data, size_t len);
/* Closes the Halvex adapter if open and takes the simulated one off the bus. */
void shim_detach_halvex_sim(void);

#ifdef __cplusplus
}
#endif

#endif
