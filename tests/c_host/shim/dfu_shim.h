/* Test-only library for the firmware-update host: the public entry points
 * plus simulated hands with their bootloaders. Never part of the shipped
 * library. */
#ifndef NIMBAL_DFU_SHIM_H
#define NIMBAL_DFU_SHIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ShimHand ShimHand;

enum ShimLink { SHIM_SERIAL = 0, SHIM_CANFD = 1, SHIM_CAN2 = 2, SHIM_PROTOBUF = 3, SHIM_SERIAL_FIRST_GEN = 4 };

/* A second-generation hand of `slave`: on a pseudo-terminal (its path is
 * copied into path) or behind the host's CAN callbacks, which it registers.
 * SHIM_PROTOBUF: a first-generation hand on the protobuf link;
 * SHIM_SERIAL_FIRST_GEN: one on Modbus RTU (Tesso1Basic). */
ShimHand *shim_hand_new(int link, uint8_t slave, char *path, size_t path_size);
void shim_hand_free(ShimHand *hand);
/* The bootloader answers this many commands, then nothing. */
void shim_hand_go_silent_after(ShimHand *hand, size_t commands);
/* The bootloader asks for offset 0 again after every chunk. */
void shim_hand_repeat_first_offset(ShimHand *hand);
/* 1 when the image the bootloader stored equals `bytes`. */
int shim_hand_image_equals(ShimHand *hand, const uint8_t *bytes, size_t len);
/* First-generation updates started by start_dfu: 1 keeps their pauses short
 * (the 4 s before the trigger, 1.5 s between triggers, ...), 0 restores the
 * usual ones. */
void shim_short_first_gen_pauses(int on);
/* Commands the bootloader answered so far. */
size_t shim_hand_commands(ShimHand *hand);

#ifdef __cplusplus
}
#endif

#endif
