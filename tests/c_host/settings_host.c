/* A C host driving the single-finger and paired motion commands, the finger
 * limits, the lock current, calibration, the resets and raw input reads of
 * the simulated hand, checking the hand's registers after each. */
#include "qz_nimbal_sdk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sim_process.h"
#include "host_check.h"

static void pause_a_little(void) {
  struct timespec ts = {0, 10 * 1000000L};
  nanosleep(&ts, NULL);
}

/* Reads `count` holding registers of slave 1 as the simulator holds them;
 * the number read, -1 on an error reply. */
static int sim_registers(SimProcess* sim, unsigned address, unsigned count, long* out) {
  char line[512];
  fprintf(sim->to, "registers 1 %u %u\n", address, count);
  fflush(sim->to);
  if (fgets(line, sizeof line, sim->from) == NULL || strncmp(line, "HOLDING ", 8) != 0) return -1;
  char* p = line + 8;
  int n = 0;
  for (char* end; n < (int)count; p = end) {
    long v = strtol(p, &end, 10);
    if (end == p) break;
    out[n++] = v;
  }
  return n;
}

/* Waits until the registers from `address` hold `expect`. */
static int registers_reach(SimProcess* sim, unsigned address, unsigned count, const long* expect) {
  long got[16];
  for (int tries = 0; tries < 300; ++tries) {
    if (sim_registers(sim, address, count, got) == (int)count && memcmp(got, expect, count * sizeof *got) == 0) {
      return 1;
    }
    pause_a_little();
  }
  return 0;
}

static int holds(SimProcess* sim, unsigned address, long value) { return registers_reach(sim, address, 1, &value); }

/* Waits until the simulator's answer to `command` is `value`. */
static int reaches(SimProcess* sim, const char* command, long value) {
  for (int tries = 0; tries < 300; ++tries) {
    if (sim_query(sim, command) == value) return 1;
    pause_a_little();
  }
  return 0;
}

/* ---- Motion commands: each call and the registers it leaves -------------- */

static const int16_t kSpeeds[6] = {10, -20, 30, -40, 50, -60};
static const int16_t kPwms[6] = {-1, 2, -3, 4, -5, 6};
static const uint16_t kPositions[6] = {100, 200, 300, 400, 500, 600};
static const uint16_t kDurations[6] = {1100, 1200, 1300, 1400, 1500, 1600};
static const uint16_t kPairSpeeds[6] = {11, 22, 33, 44, 55, 66};

static void speed(DeviceHandler* h) { nimbal_set_finger_speed(h, 1, FINGER_RING, -300); }
static void speeds(DeviceHandler* h) { nimbal_set_finger_speeds(h, 1, kSpeeds, 6); }
static void current(DeviceHandler* h) { nimbal_set_finger_current(h, 1, FINGER_PINKY, 250); }
static void pwm(DeviceHandler* h) { nimbal_set_finger_pwm(h, 1, FINGER_THUMB, -10); }
static void pwms(DeviceHandler* h) { nimbal_set_finger_pwms(h, 1, kPwms, 6); }
static void with_millis(DeviceHandler* h) { nimbal_set_finger_position_with_millis(h, 1, FINGER_INDEX, 700, 250); }
/* Unchanged: no clamp to 1000. */
static void with_speed(DeviceHandler* h) { nimbal_set_finger_position_with_speed(h, 1, FINGER_MIDDLE, 1200, 90); }
static void with_durations(DeviceHandler* h) {
  nimbal_set_finger_positions_and_durations(h, 1, kPositions, kDurations, 6);
}
static void with_speeds(DeviceHandler* h) { nimbal_set_finger_positions_and_speeds(h, 1, kPositions, kPairSpeeds, 6); }

typedef struct MotionCase {
  const char* name;
  void (*call)(DeviceHandler*);
  unsigned address;
  unsigned count;
  long expect[12];
} MotionCase;

static const MotionCase kMotion[] = {
    {"speed", speed, 1058, 2, {4, 65236}},
    {"speeds", speeds, 1034, 6, {10, 65516, 30, 65496, 50, 65476}},
    {"current", current, 1060, 2, {5, 250}},
    {"pwm", pwm, 1062, 2, {0, 65526}},
    {"pwms", pwms, 1046, 6, {65535, 2, 65533, 4, 65531, 6}},
    {"position with millis", with_millis, 1052, 3, {2, 700, 250}},
    {"position with speed", with_speed, 1055, 3, {3, 1200, 90}},
    {"positions and durations", with_durations, 1010, 12,
     {100, 1100, 200, 1200, 300, 1300, 400, 1400, 500, 1500, 600, 1600}},
    {"positions and speeds", with_speeds, 1022, 12, {100, 11, 200, 22, 300, 33, 400, 44, 500, 55, 600, 66}},
};

static void motion_commands(SimProcess* sim, DeviceHandler* h) {
  for (size_t i = 0; i < sizeof kMotion / sizeof kMotion[0]; ++i) {
    const MotionCase* c = &kMotion[i];
    c->call(h);
    if (!registers_reach(sim, c->address, c->count, c->expect)) {
      fprintf(stderr, "motion case: %s\n", c->name);
      CHECK(0);
    }
  }
}

/* Refused calls start nothing: once the valid command queued after them has
   reached the hand, a started one would have reached it before. */
static void refused_motion_commands(SimProcess* sim, DeviceHandler* h) {
  long before = sim_query(sim, "requests");
  nimbal_set_finger_speed(h, 1, 0, 1);
  nimbal_set_finger_speed(NULL, 1, FINGER_THUMB, 1);
  nimbal_set_finger_speeds(h, 1, kSpeeds, 5);
  nimbal_set_finger_speeds(h, 1, NULL, 6);
  nimbal_set_finger_current(h, 1, 7, 1);
  nimbal_set_finger_pwm(h, 1, 0, 1);
  nimbal_set_finger_pwms(h, 1, kPwms, 7);
  nimbal_set_finger_position_with_millis(h, 1, 7, 1, 1);
  nimbal_set_finger_position_with_speed(h, 1, 0, 1, 1);
  nimbal_set_finger_positions_and_durations(h, 1, kPositions, NULL, 6);
  nimbal_set_finger_positions_and_durations(h, 1, kPositions, kDurations, 5);
  nimbal_set_finger_positions_and_speeds(h, 1, NULL, kPairSpeeds, 6);
  nimbal_set_finger_positions_and_speeds(NULL, 1, kPositions, kPairSpeeds, 6);
  nimbal_set_finger_min_position(h, 1, 0, 1);
  nimbal_set_finger_max_position(h, 1, 7, 1);
  nimbal_set_finger_max_current(NULL, 1, FINGER_THUMB, 1);
  nimbal_set_thumb_aux_lock_current(NULL, 1, 1);
  nimbal_set_finger_pwm(h, 1, FINGER_PINKY, 77);
  const long marker[2] = {5, 77};
  CHECK(registers_reach(sim, 1062, 2, marker));
  CHECK(sim_query(sim, "requests") == before + 1);
}

/* ---- Finger limits and the thumb aux lock current ------------------------ */

static void finger_limits(SimProcess* sim, DeviceHandler* h) {
  CHECK(nimbal_get_finger_min_position(h, 1, FINGER_THUMB) == 0);
  nimbal_set_finger_min_position(h, 1, FINGER_THUMB, 20);
  CHECK(holds(sim, 946, 20));
  CHECK(nimbal_get_finger_min_position(h, 1, FINGER_THUMB) == 20);
  CHECK(nimbal_get_finger_min_position(h, 1, FINGER_THUMB_AUX) == 0);
  CHECK(nimbal_get_finger_min_position(h, 1, 7) == 0);
  CHECK(nimbal_get_finger_min_position(NULL, 1, FINGER_THUMB) == 0);

  /* (finger index, value) at the command pair; the finger's own register. */
  nimbal_set_finger_max_position(h, 1, FINGER_PINKY, 990);
  CHECK(holds(sim, 957, 990));
  CHECK(holds(sim, 940, 5));
  CHECK(holds(sim, 952, 1000));
  nimbal_set_finger_max_current(h, 1, FINGER_MIDDLE, 800);
  CHECK(holds(sim, 967, 800));
  CHECK(holds(sim, 944, 3));
  CHECK(holds(sim, 966, 1000));

  /* Raw, above 1000 on the register link. */
  CHECK(nimbal_get_thumb_aux_lock_current(h, 1) == 500);
  nimbal_set_thumb_aux_lock_current(h, 1, 1500);
  CHECK(holds(sim, 936, 1500));
  CHECK(nimbal_get_thumb_aux_lock_current(h, 1) == 1500);
  CHECK(nimbal_get_thumb_aux_lock_current(NULL, 1) == 0);
}

/* ---- Calibration and resets ---------------------------------------------- */

static void calibration_and_resets(SimProcess* sim, DeviceHandler* h) {
  nimbal_send_calibrate_position(h, 1);
  CHECK(holds(sim, 1069, 1));

  /* A default gesture stored, then the default gestures reset: it is gone. */
  uint16_t rows[27];
  for (int i = 0; i < 27; ++i) rows[i] = (uint16_t)(10 * i);
  nimbal_set_action_sequence(h, 1, true, ACTION_DEFAULT_GESTURE_OPEN, rows, 1);
  CHECK(reaches(sim, "rows 1", 1));
  nimbal_reset_default_gesture(h, 1);
  CHECK(holds(sim, 902, NIMBAL_SIM_RESET_CONFIRMATION));
  CHECK(sim_query(sim, "rows 1") == 0);

  /* Switches changed, then the default settings back. */
  set_led_enabled(h, 1, false);
  set_buzzer_enabled(h, 1, true);
  set_vibration_enabled(h, 1, true);
  CHECK(holds(sim, 906, 1));
  CHECK(holds(sim, 904, 0) && holds(sim, 905, 1));
  nimbal_reset_default_settings(h, 1);
  CHECK(holds(sim, 903, NIMBAL_SIM_RESET_CONFIRMATION));
  const long defaults[3] = {1, 0, 0};
  CHECK(registers_reach(sim, 904, 3, defaults));
  CHECK(sim_query(sim, "reboots") == 0);
}

/* ---- Raw input reads ------------------------------------------------------ */

static void input_reads(SimProcess* sim, DeviceHandler* h) {
  CHECK(sim_query(sim, "input 2025 4660") == 4660);
  uint16_t one = 0;
  CHECK(nimbal_read_input_registers(h, 1, 2025, 1, &one) == 0);
  CHECK(one == 4660);
  /* The firmware version text, two characters a register. */
  uint16_t text[3] = {0, 0, 0};
  CHECK(nimbal_read_input_registers(h, 1, 3000, 3, text) == 0);
  CHECK(text[0] == 0x5632 && text[1] == 0x2E30 && text[2] == 0x2E39);
  /* A register the hand does not have: -1, the array untouched. */
  uint16_t keep[2] = {7, 8};
  CHECK(nimbal_read_input_registers(h, 1, 9990, 2, keep) == -1);
  CHECK(keep[0] == 7 && keep[1] == 8);
  CHECK(nimbal_read_input_registers(h, 1, 2025, 1, NULL) == -1);
  CHECK(nimbal_read_input_registers(NULL, 1, 2025, 1, &one) == -1);
}

int main(void) {
  SimProcess sim;
  CHECK(sim_start(&sim, NIMBAL_SIM_HAND) == 0);
  DeviceHandler* h = modbus_open(sim.path, 115200);
  CHECK(h != NULL);

  motion_commands(&sim, h);
  refused_motion_commands(&sim, h);
  finger_limits(&sim, h);
  calibration_and_resets(&sim, h);
  input_reads(&sim, h);

  modbus_close(h);
  sim_stop(&sim);
  if (failures == 0) puts("settings host ok");
  return failures == 0 ? 0 : 1;
}
