/* A C host reads every tactile record from the simulated hand of each sensor
 * kind (over Modbus RTU, and a first-generation touch hand over CAN 2.0
 * through its own CAN callbacks) and sends one sensor command to each. The
 * simulated sensors report fixed formulas (tests/sim/tactile_sensors.h). */
#include "qz_nimbal_sdk.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "can_reply_queue.h"
#include "sim_process.h"
#include "host_check.h"

/* One simulated hand process serves both the Modbus register queries and the CAN frame exchanges;
   sim_mu is held around each command written to it and the reply read back, so one caller never
   reads another's reply line. */
static SimProcess sim;
static pthread_mutex_t sim_mu = PTHREAD_MUTEX_INITIALIZER;

/* The nanosecond field must stay below one billion, so ms must be under 1000; the only caller here
   passes 10. */
static void pause_ms(long ms) {
  struct timespec ts = {0, ms * 1000000L};
  nanosleep(&ts, NULL);
}

/* ---- What the simulated sensors report ---------------------------------- */

static uint16_t normal(int f, int p) { return (uint16_t)(1000 * (f + 1) + 100 * p + 1); }
/* Each byte of these three words grows by one per finger: for f = 2, self1 gives 0x10203040 +
   0x02020202 = 0x12223242. */
static uint32_t self1(int f) { return 0x10203040u + 0x01010101u * (uint32_t)f; }
static uint32_t self2(int f) { return 0x50607080u + 0x01010101u * (uint32_t)f; }
static uint32_t mutual(int f) { return 0x90A0B0C0u + 0x01010101u * (uint32_t)f; }

/* points: 1 (second generation) or the finger's points (first generation). */
static int item_is(const CTouchFingerItem *i, int f, int first_generation) {
  /* First generation: fingers 1 to 3 have three points and fingers 0 and 4 have two. Second
     generation: one point each, so only the first slot of each triple may be nonzero. */
  int points = first_generation ? ((f >= 1 && f <= 3) ? 3 : 2) : 1;
  /* Expected normal, tangential and direction values per point, zero past the finger's points. For
     f = 1 and point 2: normal 1000*2 + 100*2 + 1 = 2201, tangential 2202, direction 2203. */
  uint16_t n[3], t[3], d[3];
  int p;
  for (p = 0; p < 3; ++p) {
    n[p] = p < points ? normal(f, p) : 0;
    t[p] = p < points ? (uint16_t)(normal(f, p) + 1) : 0;
    d[p] = p < points ? (uint16_t)(normal(f, p) + 2) : 0;
  }
  /* The second self-proximity and the mutual proximity are expected only on three-point fingers
     and must be zero otherwise. The status word is 0x0100 plus the finger, so finger 4 reports
     0x0104. */
  return i->normal1 == n[0] && i->normal2 == n[1] && i->normal3 == n[2] && i->tangential1 == t[0] &&
         i->tangential2 == t[1] && i->tangential3 == t[2] && i->dir1 == d[0] && i->dir2 == d[1] && i->dir3 == d[2] &&
         i->self_proximity1 == self1(f) && i->self_proximity2 == (points == 3 ? self2(f) : 0) &&
         i->mutual_proximity == (points == 3 ? mutual(f) : 0) && i->status == 0x0100 + f;
}

/* The first count entries follow 0x010000*(f+1) + 0x100*j + 0x11 and the rest, up to size, must be
   zero. For finger 1, channel 3 that is 0x020311. */
static int channels_are(const uint32_t *values, size_t size, int f, size_t count) {
  size_t j;
  for (j = 0; j < size; ++j) {
    uint32_t want = j < count ? (uint32_t)(0x010000 * (f + 1) + 0x100 * j + 0x11) : 0;
    if (values[j] != want) return 0;
  }
  return 1;
}

/* The holding registers the simulated hand holds. */
static int holding_is(int slave, int address, const uint16_t *want, int count) {
  /* The simulator answers with one text line: "HOLDING " followed by decimal register values. */
  char line[600];
  char *p;
  int k;
  /* The lock covers both the write and the fgets, so the reply belongs to this command. It is
     dropped before parsing, which only touches the local buffer. */
  pthread_mutex_lock(&sim_mu);
  fprintf(sim.to, "registers %d %d %d\n", slave, address, count);
  fflush(sim.to);
  /* A closed pipe or any other reply prefix counts as a mismatch. */
  if (fgets(line, sizeof line, sim.from) == NULL || strncmp(line, "HOLDING ", 8) != 0) {
    pthread_mutex_unlock(&sim_mu);
    return 0;
  }
  pthread_mutex_unlock(&sim_mu);
  p = line + 8;
  /* strtol leaving end equal to p means the line held fewer numbers than count, which fails. Any
     numbers after the first count are ignored. */
  for (k = 0; k < count; ++k) {
    char *end;
    long v = strtol(p, &end, 10);
    if (end == p || v != want[k]) return 0;
    p = end;
  }
  return 1;
}

/* Spawned commands return before they run: wait until the hand holds it. */
static int holding_becomes(int slave, int address, const uint16_t *want, int count) {
  int tries;
  /* 300 polls, 10 ms apart, give the spawned write about three seconds plus query time to land. */
  for (tries = 0; tries < 300; ++tries) {
    if (holding_is(slave, address, want, count)) return 1;
    pause_ms(10);
  }
  return 0;
}

/* ---- CAN 2.0 through the host's callbacks --------------------------------- */

static struct {
  /* Frames the library handed to the tx callback, in order. sent_count is the number recorded, and
     the test resets it between steps. */
  uint32_t id;
  uint8_t data[8];
} sent[64];
static size_t sent_count;
static pthread_mutex_t sent_mu = PTHREAD_MUTEX_INITIALIZER;

/* Records the frame, then passes it to the simulator. The simulator's replies are queued through
   can_reply_push for on_can_rx to take. Frames past the 64th or longer than 8 bytes are not
   recorded but are still forwarded. The two locks are taken one after the other, never nested. It
   always returns 0. */
static int on_can_tx(uint8_t slave, uint32_t can_id, const uint8_t *data, size_t len) {
  (void)slave;
  pthread_mutex_lock(&sent_mu);
  if (sent_count < 64 && len <= 8) {
    sent[sent_count].id = can_id;
    memcpy(sent[sent_count].data, data, len);
    ++sent_count;
  }
  pthread_mutex_unlock(&sent_mu);
  pthread_mutex_lock(&sim_mu);
  sim_exchange_frame(&sim, "can", can_id, data, len, can_reply_push);
  pthread_mutex_unlock(&sim_mu);
  return 0;
}

/* One frame, or with expected_frames 0 every queued frame of the identifier,
 * 8 bytes each. */
static int on_can_rx(uint8_t slave, uint32_t expected, uint8_t expected_frames, uint32_t *out_id, uint8_t *out,
                     size_t *out_len) {
  (void)slave;
  /* The second argument is true only for expected_frames 0, asking for every queued frame of the
     identifier rather than one. */
  can_reply_take(expected, expected_frames == 0, out_id, out, out_len);
  return 0;
}

/* ---- The hands -------------------------------------------------------------- */

static void check_type(DeviceHandler *h, uint8_t slave) {
  /* The simulated hand places each sensor kind at the slave id equal to its hardware type code, so
     the reported type must equal the slave queried. */
  CDeviceInfo *info = nimbal_get_device_info(h, slave);
  CHECK(info != NULL && info->hardware_type == slave);
  CHECK(info != NULL && device_info_is_touch(info));
  if (info != NULL) {
    /* Which function family suits the hand it reported. */
    const int tesso1_touch = slave == HW_TESSO1_TOUCH || slave == HW_TESSO1_ADVANCED_TOUCH;
    /* Only the two first-generation touch types use the first-generation touch API. */
    CHECK(device_info_uses_tesso1_touch_api(info) == tesso1_touch);
    CHECK(nimbal_uses_tesso1_touch_api(info->hardware_type) == tesso1_touch);
    /* The record-based predicate counts every type from HW_TESSO2_TOUCH upward, the pressure hand
       included. The type-code predicate leaves the pressure hand out, because that hand gets its
       own pressure predicate. */
    CHECK(device_info_uses_tesso2_touch_api(info) == (slave >= HW_TESSO2_TOUCH));
    CHECK(nimbal_uses_tesso2_touch_api(info->hardware_type) ==
          (slave >= HW_TESSO2_TOUCH && slave != HW_TESSO2_TOUCH_PRESSURE));
    CHECK(nimbal_uses_pressure_touch_api(info->hardware_type) == (slave == HW_TESSO2_TOUCH_PRESSURE));
    /* The first-generation motor API is expected only for the plain first-generation touch hand,
       not the advanced one. */
    CHECK(nimbal_uses_tesso1_motor_api(info->hardware_type) == (slave == HW_TESSO1_TOUCH));
  }
  /* Reached with info NULL too, when the read failed. */
  free_device_info(info);
}

static void capacitive_first_generation(DeviceHandler *h) {
  /* Mask 0x05 sets bits 0 and 2, so fingers 0 and 2 read 1 in the five per-finger registers. */
  static const uint16_t enabled[5] = {1, 0, 1, 0, 0};
  CTouchFingerData *all;
  CTouchFingerItem *one;
  CTouchRawData *raw;
  int f;
  check_type(h, HW_TESSO1_TOUCH);
  all = nimbal_get_touch_status(h, 2);
  CHECK(all != NULL);
  for (f = 0; all != NULL && f < 5; ++f) CHECK(item_is(&all->items[f], f, 1));
  free_touch_finger_data(all);
  /* Finger 4, the last of the five, has two points in the first generation. */
  one = nimbal_get_single_touch_status(h, 2, 4);
  CHECK(one != NULL && item_is(one, 4, 1));
  free_touch_finger_item(one);
  raw = nimbal_get_touch_raw_data(h, 2);
  CHECK(raw != NULL);
  if (raw != NULL) {
    /* Fully populated raw channels: 7 for thumb and pinky, 11 for the other three fingers. */
    CHECK(channels_are(raw->thumb, 7, 0, 7));
    CHECK(channels_are(raw->index, 11, 1, 11));
    CHECK(channels_are(raw->middle, 11, 2, 11));
    CHECK(channels_are(raw->ring, 11, 3, 11));
    CHECK(channels_are(raw->pinky, 7, 4, 7));
  }
  free_touch_raw_data(raw);
  /* The call without a status returns before its write runs, hence the polling. Mask 0x1A is
     0b11010, setting bits 1, 3 and 4, so the expected registers are {0,1,0,1,1}. */
  nimbal_enable_touch_sensor(h, 2, 0x1A);
  CHECK(holding_becomes(2, 4110, (const uint16_t[5]){0, 1, 0, 1, 1}, 5));
  /* The status form returns only after the write, so the registers can be checked at once, with no
     polling. */
  CHECK(nimbal_enable_touch_sensor_with_status(h, 2, 0x05) == 0);
  CHECK(holding_is(2, 4110, enabled, 5));
}

static void capacitive_second_generation(DeviceHandler *h) {
  static const uint16_t all_on[5] = {1, 1, 1, 1, 1};
  CTouchFingerData *all;
  CTouchFingerItem *one;
  CTouchRawData *raw;
  int f;
  check_type(h, HW_TESSO2_TOUCH);
  all = nimbal_get_touch_status(h, 11);
  CHECK(all != NULL);
  for (f = 0; all != NULL && f < 5; ++f) CHECK(item_is(&all->items[f], f, 0));
  free_touch_finger_data(all);
  one = nimbal_get_single_touch_status(h, 11, 2);
  CHECK(one != NULL && item_is(one, 2, 0));
  free_touch_finger_item(one);
  raw = nimbal_get_touch_raw_data(h, 11);
  CHECK(raw != NULL);
  if (raw != NULL) {
    /* Second generation fills only 6 channels of each finger's array and leaves the rest zero,
       e.g. the 7th of the thumb and channels 6 to 10 of the index. */
    CHECK(channels_are(raw->thumb, 7, 0, 6));
    CHECK(channels_are(raw->index, 11, 1, 6));
    CHECK(channels_are(raw->pinky, 7, 4, 6));
  }
  free_touch_raw_data(raw);
  /* Mask 0x0A is 0b01010, setting bits 1 and 3, so the expected registers are {0,1,0,1,0}. The
     status call that follows, with mask 0x1F, sets all five. */
  nimbal_calibrate_touch_sensor(h, 11, 0x0A);
  CHECK(holding_becomes(11, 4010, (const uint16_t[5]){0, 1, 0, 1, 0}, 5));
  CHECK(nimbal_calibrate_touch_sensor_with_status(h, 11, 0x1F) == 0);
  CHECK(holding_is(11, 4010, all_on, 5));
}

static void pressure(DeviceHandler *h) {
  static const uint16_t enabled[6] = {1, 0, 1, 0, 0, 1};
  CTouchFingerData *all;
  int f;
  check_type(h, HW_TESSO2_TOUCH_PRESSURE);
  all = nimbal_get_touch_status(h, 12);
  CHECK(all != NULL);
  for (f = 0; all != NULL && f < 5; ++f) CHECK(item_is(&all->items[f], f, 0));
  free_touch_finger_data(all);
  /* The pressure hand gives no raw channel data, and the call returns NULL. */
  CHECK(nimbal_get_touch_raw_data(h, 12) == NULL);
  /* This hand takes six enable registers: mask 0x25 is 0b100101, setting bits 0, 2 and 5, so the
     expected registers are {1,0,1,0,0,1}. */
  CHECK(nimbal_enable_touch_sensor_with_status(h, 12, 0x25) == 0);
  CHECK(holding_is(12, 6200, enabled, 6));
}

static void force3d(DeviceHandler *h) {
  static const uint16_t reset[4] = {1, 0, 0, 1};
  CForce3dTouchSummary *summary;
  CForce3dFingerArray *array;
  int k;
  check_type(h, HW_TESSO2_TOUCH_FORCE3D);
  summary = nimbal_get_force3d_touch_summary(h, 13);
  CHECK(summary != NULL);
  for (k = 0; summary != NULL && k < 4; ++k) {
    CHECK(summary->items[k].high_byte == 0x10 + k);
    CHECK(summary->items[k].low_byte == 0x20 + k);
    CHECK(summary->items[k].value == 0x3000 + k);
  }
  free_force3d_touch_summary(summary);
  array = nimbal_get_force3d_finger_array(h, 13, 3);
  CHECK(array != NULL && array->count == 31);
  for (k = 0; array != NULL && k < 31; ++k) {
    /* first register (0x43 << 8 | k) byte-swapped in the upper half */
    CHECK(array->values[k].high == (uint16_t)(k << 8 | 0x43));
    CHECK(array->values[k].low == 0x5300 + k);
  }
  free_force3d_finger_array(array);
  /* Finger index 4 is refused with NULL, while finger 3 returned a 31-value array. */
  CHECK(nimbal_get_force3d_finger_array(h, 13, 4) == NULL);
  /* Mask 0x09 is 0b1001, setting bits 0 and 3, so the four registers at 7006 become {1,0,0,1}. */
  nimbal_reset_touch_sensor(h, 13, 0x09);
  CHECK(holding_becomes(13, 7006, reset, 4));
}

static void array_pressure(DeviceHandler *h) {
  static const uint16_t one[1] = {1};
  CArrayPressureTouchData *data;
  int j;
  check_type(h, HW_TESSO2_TOUCH_ARRAY_PRESSURE);
  data = nimbal_get_array_pressure_touch_data(h, 14);
  CHECK(data != NULL);
  if (data != NULL) {
    CHECK(data->status == 3);
    CHECK(data->flag);
    CHECK(data->count == 25);
    for (j = 0; j < 25; ++j) CHECK(data->values[j] == 300 + j);
  }
  free_array_pressure_touch_data(data);
  /* The sleep flag is a single register at 8016. Calibration below writes a single 1 at 8010
     rather than one register per finger. */
  nimbal_set_array_pressure_sleep(h, 14, true);
  CHECK(holding_becomes(14, 8016, one, 1));
  CHECK(nimbal_calibrate_touch_sensor_with_status(h, 14, 0x1F) == 0);
  CHECK(holding_is(14, 8010, one, 1));
}

static void advanced_touch_over_can(void) {
  DeviceHandler *h;
  CTouchFingerData *all;
  /* Maps finger index to CAN channel number; channel 1 is not used. */
  static const uint8_t channels[5] = {0, 2, 3, 4, 5};
  int f;
  size_t i;
  /* The callbacks are installed before the handle is created so that all of its traffic passes
     through them. */
  set_can_tx_callback(on_can_tx);
  set_can_rx_callback(on_can_rx);
  /* The hardware type is given rather than read, and the hand is slave 4 on this link. */
  h = init_device_handler_with_hw_type(PROTOCOL_CAN, 0, 4, HW_TESSO1_ADVANCED_TOUCH);
  CHECK(h != NULL);
  all = nimbal_get_touch_status(h, 4);
  CHECK(all != NULL);
  for (f = 0; all != NULL && f < 5; ++f) CHECK(item_is(&all->items[f], f, 1));
  free_touch_finger_data(all);
  /* Fifteen touch reads: three data kinds per finger channel. */
  CHECK(sent_count == 15);
  for (i = 0; i < sent_count && i < 15; ++i) {
    /* Identifier: slave << 7 | 13 << 3 | channel. The fifth frame (i = 4) is finger 1 on channel
       2: 512 + 104 + 2 = 618. data[0] cycles through the kinds 1, 2, 3. */
    CHECK(sent[i].id == (4u << 7 | 13u << 3 | channels[i / 3]));
    CHECK(sent[i].data[0] == i % 3 + 1);
  }
  /* Enable thumb and middle: five frames, one per finger, in order. */
  sent_count = 0;
  CHECK(nimbal_enable_touch_sensor_with_status(h, 4, 0x05) == 0);
  CHECK(sent_count == 5);
  for (i = 0; i < sent_count && i < 5; ++i) {
    /* Enable frames use 0x48 (9 << 3) in place of 13 << 3. For the thumb that is 512 + 72 + 0 =
       584, and data[1] is 1 only for fingers 0 and 2, from mask 0x05. */
    CHECK(sent[i].id == (4u << 7 | 0x48u | channels[i]));
    CHECK(sent[i].data[0] == 0x21);
    CHECK(sent[i].data[1] == (i == 0 || i == 2));
  }
  close_device_handler(h, PROTOCOL_CAN);
  /* Cleared only after the handle is closed, so they are not left installed. */
  set_can_tx_callback(NULL);
  set_can_rx_callback(NULL);
}

int main(void) {
  DeviceHandler *h;
  CHECK(sim_start(&sim, NIMBAL_SIM_HAND) == 0);
  /* The simulator must report six tactile hands, one per slave checked below. */
  CHECK(sim_query(&sim, "tactile") == 6);
  h = modbus_open(sim.path, 115200);
  CHECK(h != NULL);

  capacitive_first_generation(h);
  capacitive_second_generation(h);
  pressure(h);
  force3d(h);
  array_pressure(h);
  /* Over Modbus, the advanced touch hand is slave 4, the same slave the CAN handle reaches next. */
  check_type(h, HW_TESSO1_ADVANCED_TOUCH);
  advanced_touch_over_can();

  /* Failure values, and refusals that reach no hand. */
  CHECK(nimbal_get_touch_status(NULL, 2) == NULL);
  /* Finger 5 is past the five fingers, 0 to 4, and gives NULL. */
  CHECK(nimbal_get_single_touch_status(h, 11, 5) == NULL);
  CHECK(nimbal_get_touch_status(h, 1) == NULL); /* slave 1 has no sensors */
  CHECK(nimbal_enable_touch_sensor_with_status(NULL, 2, 1) == -1);
  CHECK(nimbal_calibrate_touch_sensor_with_status(h, 1, 1) == -1);
  CHECK(nimbal_get_force3d_touch_summary(NULL, 13) == NULL);
  /* Slave 248 gives NULL. */
  CHECK(nimbal_get_array_pressure_touch_data(h, 248) == NULL);
  /* Each release function must return quietly on NULL. */
  free_touch_finger_data(NULL);
  free_touch_finger_item(NULL);
  free_touch_raw_data(NULL);
  free_force3d_finger_array(NULL);
  free_force3d_touch_summary(NULL);
  free_array_pressure_touch_data(NULL);
  CHECK(nimbal_get_touch_sensor_type(HW_TESSO1_TOUCH) == TOUCH_SENSOR_CAPACITIVE);
  CHECK(nimbal_get_touch_sensor_type(HW_TESSO2_TOUCH_PRESSURE) == TOUCH_SENSOR_PRESSURE);
  CHECK(nimbal_get_touch_sensor_type(HW_TESSO2_TOUCH_FORCE3D) == TOUCH_SENSOR_FORCE3D);
  CHECK(nimbal_get_touch_sensor_type(HW_TESSO2_TOUCH_ARRAY_PRESSURE) == TOUCH_SENSOR_ARRAY_PRESSURE);
  /* A type code with no touch sensor maps to TOUCH_SENSOR_NONE. */
  CHECK(nimbal_get_touch_sensor_type(15) == TOUCH_SENSOR_NONE);
  CHECK(nimbal_is_touch_device(HW_TESSO1_ADVANCED_TOUCH));
  CHECK(!nimbal_is_touch_device(HW_TESSO2_BASIC));

  modbus_close(h);
  sim_stop(&sim);
  if (failures == 0) puts("tactile host ok");
  /* The exit status is nonzero when any CHECK failed. */
  return failures == 0 ? 0 : 1;
}
