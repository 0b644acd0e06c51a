/* A C host changing the simulated hand's settings, switches, backlash and
 * stored gestures, checking the hand's registers after each. */
#include "qz_nimbal_sdk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sim_process.h"
#include "host_check.h"

static long query(SimProcess* sim, const char* fmt, long a, long b, long c) {
  char command[80];
  snprintf(command, sizeof command, fmt, a, b, c);
  return sim_query(sim, command);
}

static long holding(SimProcess* sim, long address) { return query(sim, "holding %ld", address, 0, 0); }

/* Waits until the simulator's answer to `command` is `value`. */
static int reaches(SimProcess* sim, const char* command, long value) {
  for (int tries = 0; tries < 300; ++tries) {
    if (sim_query(sim, command) == value) return 1;
    struct timespec ts = {0, 10 * 1000000L};
    nanosleep(&ts, NULL);
  }
  return 0;
}

/* Waits until holding register `address` reads `value`. */
static int holds(SimProcess* sim, long address, long value) {
  char command[40];
  snprintf(command, sizeof command, "holding %ld", address);
  return reaches(sim, command, value);
}

int main(void) {
  SimProcess sim;
  CHECK(sim_start(&sim, NIMBAL_SIM_HAND) == 0);
  DeviceHandler* h = modbus_open(sim.path, 115200);
  CHECK(h != NULL);

  /* Handle readings. */
  CHECK(nimbal_get_baudrate(h) == 115200);
  CHECK(nimbal_get_can_arb_baudrate(h) == 0);
  CHECK(nimbal_get_protocol_type(h) == PROTOCOL_MODBUS);
  CHECK(nimbal_get_protocol_type(NULL) == 1);
  char* name = nimbal_get_port_name(h);
  CHECK(name != NULL && strcmp(name, sim.path) == 0);
  free(name);

  /* Rates: refused ones send nothing. Commands of one handle run in call
     order, so once the valid change queued after them has reached the hand,
     a refused one would have reached it before. */
  nimbal_set_hardware_type(h, 1, HW_TESSO1_BASIC);
  long before = sim_query(&sim, "requests");
  nimbal_set_rs485_baudrate(h, 1, 9600);
  nimbal_set_rs485_baudrate(h, 1, 3000000);
  nimbal_set_canfd_baudrate(h, 1, 500); /* a first-generation hand: its 1002 is the force level */
  nimbal_set_rs485_baudrate(h, 1, 460800);
  CHECK(holds(&sim, 1001, 3));
  CHECK(reaches(&sim, "reboots", 1)); /* the restart follows the write */
  CHECK(holding(&sim, 1002) == 0); /* as seeded: the refused CAN FD rate was not written */
  /* the write and the restart; `holds` asks the simulator, not the hand */
  CHECK(sim_query(&sim, "requests") == before + 2);
  CHECK(nimbal_get_rs485_baudrate(h, 1) == 460800);

  nimbal_set_hardware_type(h, 1, HW_TESSO2_BASIC);
  nimbal_set_canfd_baudrate(h, 1, 999);
  nimbal_set_canfd_baudrate(h, 1, 5000);
  CHECK(holds(&sim, 1002, 10));
  CHECK(nimbal_get_canfd_baudrate(h, 1) == 5000);
  CHECK(sim_query(&sim, "reboots") == 1);

  /* Switches round trip. */
  set_buzzer_enabled(h, 1, true);
  CHECK(holds(&sim, 905, 1));
  CHECK(get_buzzer_enabled(h, 1));
  set_vibration_enabled(h, 1, true);
  CHECK(holds(&sim, 906, 1));
  CHECK(get_vibration_enabled(h, 1));
  set_led_enabled(h, 1, false);
  CHECK(holds(&sim, 904, 0));
  CHECK(!get_led_enabled(h, 1));
  CHECK(!get_led_enabled(NULL, 1));

  /* Backlash: written, read back into an array the host frees. */
  const uint16_t backlash[6] = {3, 5, 7, 11, 13, 17};
  nimbal_factory_set_backlash(h, 1, backlash, 5); /* refused */
  nimbal_factory_set_backlash(h, 1, backlash, 6);
  CHECK(holds(&sim, 985, 17));
  uint16_t count = 99;
  uint16_t* values = nimbal_factory_get_backlash(h, 1, &count);
  CHECK(values != NULL && count == 6);
  for (int i = 0; values != NULL && i < 6; ++i) CHECK(values[i] == backlash[i]);
  free(values);
  values = nimbal_factory_get_backlash(h, 1, NULL);
  CHECK(values != NULL);
  free(values);

  /* Backlash self check of one finger: 0..5 only. */
  before = sim_query(&sim, "requests");
  nimbal_factory_backlash_self_check(h, 1, 6); /* refused */
  nimbal_factory_backlash_self_check(NULL, 1, 3);
  nimbal_factory_backlash_self_check(h, 1, 4);
  CHECK(holds(&sim, 986, 4));
  CHECK(sim_query(&sim, "requests") == before + 1);

  /* Turbo record. */
  nimbal_set_turbo_config(h, 1, 1027, 513);
  CHECK(holds(&sim, 1067, 513));
  CTurboConfig* turbo = nimbal_get_turbo_config(h, 1);
  CHECK(turbo != NULL && turbo->turbo_value_1 == 1027 && turbo->turbo_value_2 == 513);
  free_turbo_config(turbo);
  free_turbo_config(NULL);
  CLedInfo* led = nimbal_get_led_info(h, 1);
  CHECK(led != NULL && led->color == LED_COLOR_G && led->mode == LED_MODE_SHUTDOWN);
  free_led_info(led);

  /* An action sequence stored, then run. */
  uint16_t rows[2 * 27];
  for (int i = 0; i < 2 * 27; ++i) rows[i] = (uint16_t)(1000 + i);
  nimbal_set_action_sequence(h, 1, true, 0, rows, 2);   /* refused: id */
  nimbal_set_action_sequence(h, 1, true, 12, rows, 33); /* refused: too many rows */
  nimbal_set_action_sequence(h, 1, true, 12, rows, 2);
  memset(rows, 0, sizeof rows); /* copied by the call */
  nimbal_run_action_sequence(h, 1, 31);                  /* refused */
  nimbal_run_action_sequence(h, 1, 12);
  CHECK(holds(&sim, 1098, 0x060C));
  CHECK(query(&sim, "rows %ld", 12, 0, 0) == 2);
  CHECK(query(&sim, "rowvalue %ld %ld %ld", 12, 0, 0) == 1000);
  CHECK(query(&sim, "rowvalue %ld %ld %ld", 12, 1, 26) == 1053);
  CHECK(holding(&sim, 1099) == 2);
  CHECK(sim_query(&sim, "runs") == 1);
  CHECK(sim_query(&sim, "lastrun") == 12);

  /* Turbo mode and automatic calibration: no restart on a second-generation hand. */
  nimbal_set_turbo_mode_enabled(h, 1, true);
  CHECK(holds(&sim, 1065, 1));
  CHECK(nimbal_get_turbo_mode_enabled(h, 1));
  nimbal_set_turbo_mode_enabled(h, 1, false);
  CHECK(holds(&sim, 1065, 0));
  CHECK(!nimbal_get_turbo_mode_enabled(h, 1));
  nimbal_set_auto_calibration(h, 1, true);
  CHECK(holds(&sim, 1068, 1));
  CHECK(nimbal_get_auto_calibration(h, 1));
  CHECK(sim_query(&sim, "reboots") == 1);

  /* Button event: only the low byte of the register is the press. */
  CHECK(query(&sim, "input %ld %ld", 2025, 0x0102, 0) == 0x0102);
  CButtonEvent* event = nimbal_get_button_event(h, 1);
  CHECK(event != NULL && event->press_status == BUTTON_PRESS_DUAL && event->timestamp == 0 && event->reserved == 0);
  free_button_event(event);
  free_button_event(NULL);
  CHECK(nimbal_get_button_event(NULL, 1) == NULL);

  /* Finger currents: six signed values, stored as the hand's raw words. */
  const int16_t currents[6] = {100, -200, 300, 0, 50, -1000};
  nimbal_set_finger_currents(h, 1, currents, 6);
  CHECK(holds(&sim, 1045, 64536));
  CHECK(holding(&sim, 1040) == 100 && holding(&sim, 1041) == 65336 && holding(&sim, 1044) == 50);

  /* A serial handle has no CAN rates. */
  CHECK(nimbal_get_can_data_baudrate(h) == 0);
  CHECK(nimbal_get_can_data_baudrate(NULL) == 0);

  /* Raw reads. */
  uint16_t raw[3] = {0, 0, 0};
  CHECK(nimbal_read_holding_registers(h, 1, 904, 3, raw) == 0);
  CHECK(raw[0] == 0 && raw[1] == 1 && raw[2] == 1);
  CHECK(nimbal_read_holding_registers(h, 1, 904, 3, NULL) == -1);

  /* A new slave id, written once; a second-generation hand is not restarted. */
  nimbal_set_slave_id(h, 1, 5);
  CHECK(holds(&sim, 1000, 5));
  CHECK(sim_query(&sim, "reboots") == 1);

  modbus_close(h);
  sim_stop(&sim);
  if (failures == 0) puts("system host ok");
  return failures == 0 ? 0 : 1;
}
