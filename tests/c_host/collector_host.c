/* A C host running data collectors on the simulated hand and draining their
 * buffers while they run. */
#include "qz_nimbal_sdk.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "sim_process.h"
#include "host_check.h"

/* The whole pause goes into tv_nsec, which nanosleep requires to stay under one second, so ms must
   stay below 1000; every caller here passes 2. */
static void pause_ms(long ms) {
  struct timespec ts = {0, ms * 1000000L};
  nanosleep(&ts, NULL);
}

/* A basic collector: every drained status equals the one read directly. */
static void basic(DeviceHandler* h) {
  /* Static storage keeps the 64 drained statuses out of the stack frame. The array is reused
     across polls and overwritten by each pop. */
  static CMotorStatusData out[64];
  CMotorStatusData* want = nimbal_get_motor_status(h, 1);
  MotorBuffer* motor = motor_buffer_new(64);
  size_t total = 0;
  int tries = 0;
  CHECK(want != NULL && motor != NULL);
  if (want == NULL || motor == NULL) return;
  /* A fourth argument of 0 must be refused with NULL. The call after it, with 200, is the one that
     builds the collector. */
  CHECK(data_collector_new_basic(h, motor, 1, 0, 0) == NULL);
  DataCollectorHandle* c = data_collector_new_basic(h, motor, 1, 200, 0);
  CHECK(c != NULL);
  CHECK(data_collector_is_running(c) == 0);
  CHECK(data_collector_start(c) == 0);
  CHECK(data_collector_is_running(c) == 1);
  /* Polls until at least 30 statuses have been drained or 2000 polls have passed. That is at least
     2000 × 2 ms = 4 s of sleeping before giving up. */
  while (total < 30 && tries++ < 2000) {
    size_t n = 0;
    CHECK(motor_buffer_pop_all(motor, out, 64, &n) == 0);
    /* Nothing in this file moves the fingers, so every drained status must match, byte for byte,
       the one read before the collector started. */
    for (size_t i = 0; i < n; ++i) CHECK(memcmp(&out[i], want, sizeof out[i]) == 0);
    total += n;
    pause_ms(2);
  }
  CHECK(total >= 30);
  /* Stop, then wait, then free. The running flag must already read 0 after stop, before wait
     returns. */
  CHECK(data_collector_stop(c) == 0);
  CHECK(data_collector_is_running(c) == 0);
  CHECK(data_collector_wait(c) == 0);
  data_collector_free(c);
  motor_buffer_free(motor);
  free_motor_status_data(want);
}

/* A hybrid pressure collector freed while it runs. */
static void hybrid(DeviceHandler* h) {
  static uint16_t summary_out[6][64];
  static CPressureDetailedItem detailed_out[6][16];
  uint16_t* sp[6];
  CPressureDetailedItem* dp[6];
  size_t smax[6], dmax[6], sn[6], dn[6];
  size_t summaries = 0, details = 0;
  int tries = 0;
  /* The pop_all calls take one output row per channel, that row's capacity, and a count slot per
     channel: 64 summaries and 16 detailed items each. */
  for (int i = 0; i < 6; ++i) {
    sp[i] = summary_out[i];
    dp[i] = detailed_out[i];
    smax[i] = 64;
    dmax[i] = 16;
  }
  MotorBuffer* motor = motor_buffer_new(0);
  PressureSummaryBuffer* summary = pressure_summary_buffer_new(0);
  PressureDetailedBuffer* detailed = pressure_detailed_buffer_new(0);
  /* Slave 12 is the one main marks as HW_TESSO2_TOUCH_PRESSURE. The buffers were made with
     capacity 0 and are used as they come. */
  DataCollectorHandle* c = data_collector_new_pressure_hybrid(h, motor, summary, detailed, 12, 200, 100, 50, 1);
  CHECK(c != NULL);
  if (c == NULL) return;
  CHECK(data_collector_start(c) == 0);
  while ((summaries < 10 || details < 5) && tries++ < 2000) {
    CHECK(pressure_summary_buffer_pop_all(summary, sp, smax, sn) == 0);
    CHECK(pressure_detailed_buffer_pop_all(detailed, dp, dmax, dn) == 0);
    /* The six channels of one reading arrive together, so each pop must give every channel the
       same count as channel 0. */
    for (int ch = 1; ch < 6; ++ch) CHECK(sn[ch] == sn[0] && dn[ch] == dn[0]);
    for (size_t k = 0; k < dn[0]; ++k) {
      /* Channels 0 to 4 carry 9 values per detailed item and channel 5 carries 46. */
      for (int ch = 0; ch < 6; ++ch) CHECK(detailed_out[ch][k].count == (ch < 5 ? 9 : 46));
    }
    summaries += sn[0];
    details += dn[0];
    pause_ms(2);
  }
  CHECK(summaries >= 10 && details >= 5);
  /* Summary readings must have arrived more often than detailed ones over the same run. */
  CHECK(summaries > details);
  /* The collector is freed while still running, with no stop or wait first. The buffers outlive
     it, and the motor buffer must still hold the statuses it gathered. */
  data_collector_free(c);
  CHECK(motor_buffer_len(motor) > 0);
  motor_buffer_free(motor);
  pressure_summary_buffer_free(summary);
  pressure_detailed_buffer_free(detailed);
}

/* Collectors that also read a sensor: each drained reading equals what the
 * hand holds (or a direct read of it), and every channel got readings. */
enum SensorMode { CAPACITIVE, SUMMARY, DETAILED, ARRAY };

/* Compares field by field, so whatever padding the struct holds plays no part in the result. */
static int same_touch_item(const CTouchFingerItem* a, const CTouchFingerItem* b) {
  return a->normal1 == b->normal1 && a->normal2 == b->normal2 && a->normal3 == b->normal3 &&
         a->tangential1 == b->tangential1 && a->tangential2 == b->tangential2 && a->tangential3 == b->tangential3 &&
         a->dir1 == b->dir1 && a->dir2 == b->dir2 && a->dir3 == b->dir3 &&
         a->self_proximity1 == b->self_proximity1 && a->self_proximity2 == b->self_proximity2 &&
         a->mutual_proximity == b->mutual_proximity && a->status == b->status;
}

static void sensor_mode(DeviceHandler* h, enum SensorMode mode) {
  static CTouchFingerItem touch_out[16];
  static uint16_t summary_out[16];
  static CPressureDetailedItem detailed_out[16];
  static CArrayPressureTouchData array_out[16];
  /* Picks the slave whose hardware type main set for the mode: 11 for the touch hand, 14 for array
     pressure, and 12 for both summary and detailed pressure. */
  const uint8_t slave = mode == CAPACITIVE ? 11 : mode == ARRAY ? 14 : 12;
  MotorBuffer* motor = motor_buffer_new(0);
  TouchBuffer* touch = touch_buffer_new(0);
  PressureSummaryBuffer* summary = pressure_summary_buffer_new(0);
  PressureDetailedBuffer* detailed = pressure_detailed_buffer_new(0);
  ArrayPressureBuffer* array = array_pressure_touch_buffer_new(0);
  /* The expected touch and array readings are read directly from slaves 11 and 14 before any
     collector starts, whatever the mode. */
  CTouchFingerData* want_touch = nimbal_get_touch_status(h, 11);
  CArrayPressureTouchData* want_array = nimbal_get_array_pressure_touch_data(h, 14);
  CHECK(want_touch != NULL && want_array != NULL);
  DataCollectorHandle* c = NULL;
  switch (mode) {
    case CAPACITIVE:
      /* Each mode first checks a refused construction, a NULL buffer here, then builds the real
         collector with the same slave. */
      CHECK(data_collector_new_capacitive(h, motor, NULL, slave, 200, 100, 0) == NULL);
      c = data_collector_new_capacitive(h, motor, touch, slave, 200, 100, 1);
      break;
    case SUMMARY:
      CHECK(data_collector_new_pressure_summary(h, motor, NULL, slave, 200, 100, 0) == NULL);
      c = data_collector_new_pressure_summary(h, motor, summary, slave, 200, 100, 1);
      break;
    case DETAILED:
      /* Here the refusal comes from a 0 in the fifth argument, where the accepted call passes 200. */
      CHECK(data_collector_new_pressure_detailed(h, motor, detailed, slave, 0, 100, 0) == NULL);
      c = data_collector_new_pressure_detailed(h, motor, detailed, slave, 200, 100, 1);
      break;
    case ARRAY:
      CHECK(data_collector_new_array_pressure(NULL, motor, array, slave, 200, 100, 0) == NULL);
      c = data_collector_new_array_pressure(h, motor, array, slave, 200, 100, 1);
      break;
  }
  CHECK(c != NULL);
  if (c == NULL || want_touch == NULL || want_array == NULL) return;
  CHECK(data_collector_start(c) == 0);
  /* Readings per channel; the channels of one reading arrive together. */
  size_t got[6] = {0};
  /* Capacitive data has 5 finger channels and pressure has 6. Array data is popped whole once per
     round, so it counts as 1 channel. */
  const int channels = mode == CAPACITIVE ? 5 : mode == ARRAY ? 1 : 6;
  /* Runs until channel 0 has 8 readings or 3000 rounds have passed, which is at least 6 s of
     pauses. */
  for (int tries = 0; got[0] < 8 && tries < 3000; ++tries) {
    for (int ch = 0; ch < channels; ++ch) {
      size_t n = 0;
      switch (mode) {
        case CAPACITIVE:
          CHECK(touch_buffer_pop_finger(touch, (size_t)ch, touch_out, 16, &n) == 0);
          for (size_t k = 0; k < n; ++k) CHECK(same_touch_item(&touch_out[k], &want_touch->items[ch]));
          break;
        case SUMMARY:
          CHECK(pressure_summary_buffer_pop_finger(summary, (size_t)ch, summary_out, 16, &n) == 0);
          /* Each summary value is 100 plus the channel, so channel 3 must read 103. */
          for (size_t k = 0; k < n; ++k) CHECK(summary_out[k] == 100 + ch);
          break;
        case DETAILED:
          CHECK(pressure_detailed_buffer_pop_finger(detailed, (size_t)ch, detailed_out, 16, &n) == 0);
          for (size_t k = 0; k < n; ++k) {
            CHECK(detailed_out[k].count == (ch < 5 ? 9 : 46));
            for (size_t j = 0; j < detailed_out[k].count; ++j)
              CHECK(detailed_out[k].values[j] == 2000 + 9 * ch + (int)j);
          }
          break;
        case ARRAY: {
          /* A negative result fails the check and is then counted as 0 readings. */
          const int32_t r = array_pressure_touch_buffer_pop_all(array, array_out, 16);
          CHECK(r >= 0);
          n = r > 0 ? (size_t)r : 0;
          for (size_t k = 0; k < n; ++k) {
            CHECK(array_out[k].status == want_array->status && array_out[k].flag == want_array->flag &&
                  array_out[k].count == want_array->count);
            CHECK(memcmp(array_out[k].values, want_array->values, sizeof want_array->values) == 0);
          }
          break;
        }
      }
      got[ch] += n;
    }
    pause_ms(2);
  }
  CHECK(data_collector_stop(c) == 0);
  CHECK(data_collector_wait(c) == 0);
  CHECK(got[0] >= 8);
  /* A pop can land between the channels of one reading, so each channel may differ from channel 0
     by one. With got[0] = 8, counts from 7 to 9 pass. */
  for (int ch = 1; ch < channels; ++ch) CHECK(got[ch] + 1 >= got[0] && got[ch] <= got[0] + 1);
  CHECK(motor_buffer_len(motor) > 0);
  data_collector_free(c);
  free_touch_finger_data(want_touch);
  free_array_pressure_touch_data(want_array);
  motor_buffer_free(motor);
  touch_buffer_free(touch);
  pressure_summary_buffer_free(summary);
  pressure_detailed_buffer_free(detailed);
  array_pressure_touch_buffer_free(array);
}

int main(void) {
  SimProcess sim;
  CHECK(sim_start(&sim, NIMBAL_SIM_HAND) == 0);
  /* The hand program must answer the "tactile" query with a positive value before the sensor tests
     run. */
  CHECK(sim_query(&sim, "tactile") > 0);
  DeviceHandler* h = modbus_open(sim.path, 115200);
  CHECK(h != NULL);
  if (h != NULL) {
    /* Hybrid and sensor_mode rely on these types being set on slaves 11, 12 and 14 before they
       build collectors. */
    nimbal_set_hardware_type(h, 11, HW_TESSO2_TOUCH);
    nimbal_set_hardware_type(h, 12, HW_TESSO2_TOUCH_PRESSURE);
    nimbal_set_hardware_type(h, 14, HW_TESSO2_TOUCH_ARRAY_PRESSURE);
    basic(h);
    hybrid(h);
    sensor_mode(h, CAPACITIVE);
    sensor_mode(h, SUMMARY);
    sensor_mode(h, DETAILED);
    sensor_mode(h, ARRAY);
    modbus_close(h);
  }
  /* A NULL collector gives −1 from start and from is_running, and freeing NULL is accepted. */
  CHECK(data_collector_start(NULL) == -1);
  CHECK(data_collector_is_running(NULL) == -1);
  data_collector_free(NULL);
  sim_stop(&sim);
  if (failures == 0) puts("collector host ok");
  return failures == 0 ? 0 : 1;
}
