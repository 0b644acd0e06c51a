/* A C host driving a first-generation hand on the protobuf link. */
#include "qz_nimbal_sdk.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "sim_process.h"
#include "host_check.h"

#define SLAVE 10

static void pause_10ms(void) {
  struct timespec ts = {0, 10 * 1000000L};
  nanosleep(&ts, NULL);
}

/* Reads the status until the Middle finger reads 700 and the others 0. */
static int middle_at_700(DeviceHandler* h) {
  for (int tries = 0; tries < 300; ++tries) {
    CMotorStatusData* s = nimbal_get_motor_status(h, SLAVE);
    int ok = s != NULL;
    for (int i = 0; s != NULL && i < 6; ++i) ok = ok && s->positions[i] == (i == 3 ? 700 : 0);
    free_motor_status_data(s);
    if (ok) return 1;
    pause_10ms();
  }
  return 0;
}

/* Waits until the hand holds the force level. */
static int hand_force_level(SimProcess* sim, long level) {
  for (int tries = 0; tries < 300; ++tries) {
    if (sim_query(sim, "forcelevel") == level) return 1;
    pause_10ms();
  }
  return 0;
}

int main(void) {
  SimProcess sim;
  CHECK(sim_start(&sim, NIMBAL_SIM_PROTOBUF_HAND) == 0);
  DeviceHandler* h = protobuf_open(sim.path, SLAVE, 0);
  CHECK(h != NULL);
  CHECK(sim_query(&sim, "rate") == 115200);
  CHECK(nimbal_get_baudrate(h) == 115200);

  /* Motor status: finger_status_req; six zero states. */
  CMotorStatusData* s = nimbal_get_motor_status(h, SLAVE);
  CHECK(s != NULL);
  for (int i = 0; s != NULL && i < 6; ++i) CHECK(s->positions[i] == 0 && s->states[i] == 0);
  free_motor_status_data(s);
  CHECK(sim_query(&sim, "heard 0 1 10 4A 02 08 01") == 1);

  /* A finger command: percent positions, the other fingers 0. */
  nimbal_set_finger_position(h, SLAVE, FINGER_MIDDLE, 700);
  CHECK(middle_at_700(h));
  CHECK(sim_query(&sim, "heard any 1 10 12 0C 08 01 12 08 0A 06 00 00 00 46 00 00") == 1);
  CHECK(sim_query(&sim, "position 3") == 70);

  /* Voltage: the battery in millivolts. */
  CHECK(nimbal_get_voltage(h, SLAVE) == 3700);
  CHECK(sim_query(&sim, "heard any 1 10 22 02 08 01") == 1);

  /* Force level: read from the hand information, set by ForceControl. */
  CHECK(nimbal_get_force_level(h, SLAVE) == FORCE_LEVEL_NORMAL);
  CHECK(sim_query(&sim, "heard any 3 10 1A 02 08 01") == 1);
  nimbal_set_force_level(h, SLAVE, FORCE_LEVEL_FULL);
  CHECK(hand_force_level(&sim, 3));
  CHECK(sim_query(&sim, "heard any 3 10 22 04 32 02 08 03") == 1);
  CHECK(nimbal_get_force_level(h, SLAVE) == FORCE_LEVEL_FULL);

  /* Action sequences are refused on this link: once the command queued after
     it has reached the hand, that command is the only new request. */
  long before = sim_query(&sim, "requests");
  nimbal_run_action_sequence(h, SLAVE, 5);
  nimbal_set_force_level(h, SLAVE, FORCE_LEVEL_SMALL);
  CHECK(hand_force_level(&sim, 1));
  CHECK(sim_query(&sim, "requests") == before + 1);

  protobuf_close(h);
  protobuf_close(NULL);
  sim_stop(&sim);
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
