/* A C host reading motors and moving fingers of the simulated hand. */
#include "qz_nimbal_sdk.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "sim_process.h"
#include "host_check.h"

/* Reads the status until the positions equal target; counts the reads. */
static int reached_counting(DeviceHandler* h, const uint16_t target[6], long* reads) {
  for (int tries = 0; tries < 300; ++tries) {
    CMotorStatusData* s = nimbal_get_motor_status(h, 1);
    ++*reads;
    int ok = s != NULL;
    for (int i = 0; s != NULL && i < 6; ++i) ok = ok && s->positions[i] == target[i];
    free_motor_status_data(s);
    if (ok) return 1;
    struct timespec ts = {0, 10 * 1000000L};
    nanosleep(&ts, NULL);
  }
  return 0;
}

static int reached(DeviceHandler* h, const uint16_t target[6]) {
  long reads = 0;
  return reached_counting(h, target, &reads);
}

int main(void) {
  SimProcess sim;
  CHECK(sim_start(&sim, NIMBAL_SIM_HAND) == 0);
  DeviceHandler* h = modbus_open(sim.path, 115200);
  CHECK(h != NULL);

  CMotorStatusData* s = nimbal_get_motor_status(h, 1);
  CHECK(s != NULL);
  free_motor_status_data(s);
  CHECK(nimbal_get_motor_status(NULL, 1) == NULL);
  free_motor_status_data(NULL);

  /* Refused calls send nothing. Commands of one handle run in call order, so
     once the valid command queued after them has moved the fingers, any
     refused one that was started would have reached the hand before it: only
     that command and the reads that waited for it reach the hand. */
  long before = sim_query(&sim, "requests");
  uint16_t five[5] = {1, 2, 3, 4, 5};
  nimbal_set_finger_positions(h, 1, five, 5);
  nimbal_set_finger_positions(NULL, 1, five, 6);
  nimbal_set_finger_position(h, 1, 0, 100);
  nimbal_set_finger_position(h, 1, 7, 100);
  const uint16_t marker[6] = {100, 200, 300, 400, 500, 600};
  nimbal_set_finger_positions(h, 1, marker, 6);
  long reads = 0;
  CHECK(reached_counting(h, marker, &reads));
  CHECK(sim_query(&sim, "requests") == before + 1 + reads);

  /* The array is freed right after the call: the values of the call arrive. */
  uint16_t* grip = malloc(6 * sizeof *grip);
  const uint16_t target[6] = {500, 400, 1000, 1000, 1000, 1000};
  for (int i = 0; i < 6; ++i) grip[i] = target[i];
  grip[2] = 1700; /* clamped to 1000 */
  nimbal_set_finger_positions(h, 1, grip, 6);
  for (int i = 0; i < 6; ++i) grip[i] = 0;
  free(grip);
  CHECK(reached(h, target));

  modbus_close(h);
  sim_stop(&sim);
  if (failures == 0) puts("motor host ok");
  return failures == 0 ? 0 : 1;
}
