/* Test-only library for the detection host: the public entry points plus a
 * simulated second-generation hand bound to one bit rate, and a replacement
 * of the machine's serial-port listing. Never part of the shipped library. */
#ifndef NIMBAL_DETECT_SHIM_H
#define NIMBAL_DETECT_SHIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ShimRatedHand ShimRatedHand;

/* A hand answering as `slave` only at `rate` bit/s on a pseudo-terminal,
 * whose path is copied into path. */
ShimRatedHand *shim_rated_hand_new(uint32_t rate, uint8_t slave, char *path, size_t path_size);
void shim_rated_hand_free(ShimRatedHand *hand);

/* Until shim_unlist_ports, the library lists two USB-to-serial ports: a
 * missing one, then the hand's pseudo-terminal under a /dev/tty name, which
 * is copied into name. 0 when that name could not be made. */
int shim_list_missing_then(const char *path, char *name, size_t name_size);
void shim_unlist_ports(void);

#ifdef __cplusplus
}
#endif

#endif
