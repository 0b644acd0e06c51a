/* The ring-buffer functions called from C: constructors, lengths, clears,
 * refusals and pops of empty buffers (collectors fill them elsewhere). */
#include "qz_nimbal_sdk.h"

#include <stdint.h>
#include <stdio.h>
#include "host_check.h"

/* The motor buffer is exercised only while empty: each refusal returns -1, and a pop that is
   allowed returns 0 with nothing taken. */
static void motor(void) {
  CMotorStatusData out[4];
  /* n starts at 99 so the pop refused for a zero capacity can be seen to leave it unwritten. */
  size_t n = 99;
  MotorBuffer* b = motor_buffer_new(100);
  CHECK(b != NULL);
  /* A capacity of SIZE_MAX is expected to give NULL instead of a buffer. */
  CHECK(motor_buffer_new(SIZE_MAX) == NULL);
  CHECK(motor_buffer_len(b) == 0);
  CHECK(motor_buffer_is_empty(b) == 1);
  /* is_empty answers -1 for a NULL buffer while len answers 0, so only is_empty tells a NULL
     buffer from an empty one. */
  CHECK(motor_buffer_is_empty(NULL) == -1);
  CHECK(motor_buffer_len(NULL) == 0);
  /* A zero capacity, a NULL output, a NULL count and a NULL buffer are each refused; only with all
     four valid does the pop succeed and set n to 0. */
  CHECK(motor_buffer_pop_all(b, out, 0, &n) == -1 && n == 99);
  CHECK(motor_buffer_pop_all(b, NULL, 4, &n) == -1);
  CHECK(motor_buffer_pop_all(b, out, 4, NULL) == -1);
  CHECK(motor_buffer_pop_all(NULL, out, 4, &n) == -1);
  CHECK(motor_buffer_pop_all(b, out, 4, &n) == 0 && n == 0);
  /* clear and free are called with NULL as well, so release paths need no null test of their own. */
  motor_buffer_clear(b);
  motor_buffer_clear(NULL);
  motor_buffer_free(b);
  motor_buffer_free(NULL);
}

static void touch(void) {
  CTouchFingerItem f[5][2];
  /* Finger 2 has a NULL output and finger 4 a zero capacity, yet a whole-buffer pop of an empty
     buffer is expected to return 0, so neither is refused when nothing is waiting. */
  CTouchFingerItem* out[5] = {f[0], f[1], NULL, f[3], f[4]};
  size_t max[5] = {2, 2, 2, 2, 0};
  /* The 9s make the checks prove that every entry is written with 0. */
  size_t counts[5] = {9, 9, 9, 9, 9};
  size_t lengths[5] = {9, 9, 9, 9, 9};
  size_t n = 0;
  size_t i;
  /* A capacity of 0 still gives a buffer. */
  TouchBuffer* b = touch_buffer_new(0);
  CHECK(b != NULL);
  CHECK(touch_buffer_new(SIZE_MAX) == NULL);
  CHECK(touch_buffer_len_all(b, lengths) == 0);
  for (i = 0; i < 5; ++i) CHECK(lengths[i] == 0);
  CHECK(touch_buffer_len_all(NULL, lengths) == -1);
  CHECK(touch_buffer_len_all(b, NULL) == -1);
  CHECK(touch_buffer_pop_all(b, out, max, counts) == 0);
  for (i = 0; i < 5; ++i) CHECK(counts[i] == 0);
  CHECK(touch_buffer_pop_all(b, NULL, max, counts) == -1);
  CHECK(touch_buffer_pop_finger(b, 4, f[4], 2, &n) == 0 && n == 0);
  /* Touch fingers run from 0 to 4, so index 5 is refused, and so is a zero capacity for a single
     finger. */
  CHECK(touch_buffer_pop_finger(b, 5, f[0], 2, &n) == -1);
  CHECK(touch_buffer_pop_finger(b, 0, f[0], 0, &n) == -1);
  touch_buffer_clear(b);
  touch_buffer_clear(NULL);
  touch_buffer_free(b);
  touch_buffer_free(NULL);
}

/* Pressure buffers hold six fingers, 0 to 5, and refuse index 6. */
static void pressure(void) {
  uint16_t s[6][3];
  uint16_t* sout[6] = {s[0], s[1], s[2], s[3], s[4], s[5]};
  CPressureDetailedItem d[6][1];
  CPressureDetailedItem* dout[6] = {d[0], d[1], d[2], d[3], d[4], d[5]};
  size_t max[6] = {3, 3, 3, 3, 3, 3};
  size_t counts[6];
  size_t n = 0;
  size_t i;
  PressureSummaryBuffer* sb = pressure_summary_buffer_new(1000);
  PressureDetailedBuffer* db = pressure_detailed_buffer_new(1000);
  CHECK(sb != NULL && db != NULL);
  CHECK(pressure_summary_buffer_new(SIZE_MAX) == NULL);
  CHECK(pressure_detailed_buffer_new(SIZE_MAX) == NULL);
  /* The member is never read through the null pointer, since sizeof does not evaluate it; the
     check fixes each detailed item at 46 values. */
  CHECK(sizeof(((CPressureDetailedItem*)0)->values) == 46 * sizeof(uint16_t));
  CHECK(pressure_summary_buffer_pop_all(sb, sout, max, counts) == 0);
  for (i = 0; i < 6; ++i) CHECK(counts[i] == 0);
  CHECK(pressure_summary_buffer_pop_all(sb, sout, NULL, counts) == -1);
  CHECK(pressure_summary_buffer_pop_finger(sb, 5, s[5], 3, &n) == 0 && n == 0);
  CHECK(pressure_summary_buffer_pop_finger(sb, 6, s[5], 3, &n) == -1);
  CHECK(pressure_detailed_buffer_pop_all(db, dout, max, counts) == 0);
  CHECK(pressure_detailed_buffer_pop_all(db, dout, max, NULL) == -1);
  CHECK(pressure_detailed_buffer_pop_finger(db, 5, d[5], 1, &n) == 0 && n == 0);
  CHECK(pressure_detailed_buffer_pop_finger(db, 6, d[5], 1, &n) == -1);
  pressure_summary_buffer_clear(sb);
  pressure_detailed_buffer_clear(db);
  pressure_summary_buffer_clear(NULL);
  pressure_detailed_buffer_clear(NULL);
  pressure_summary_buffer_free(sb);
  pressure_detailed_buffer_free(db);
  pressure_summary_buffer_free(NULL);
  pressure_detailed_buffer_free(NULL);
}

static void array_pressure(void) {
  CArrayPressureTouchData out[2];
  ArrayPressureBuffer* b = array_pressure_touch_buffer_new(10);
  CHECK(b != NULL);
  CHECK(array_pressure_touch_buffer_new(SIZE_MAX) == NULL);
  CHECK(array_pressure_touch_buffer_len(b) == 0);
  CHECK(array_pressure_touch_buffer_len(NULL) == 0);
  /* pop_all returns how many items were taken: 0 from an empty buffer, even with capacity 0, and
     -1 only for a NULL output or buffer. */
  CHECK(array_pressure_touch_buffer_pop_all(b, out, 2) == 0);
  CHECK(array_pressure_touch_buffer_pop_all(b, out, 0) == 0);
  CHECK(array_pressure_touch_buffer_pop_all(b, NULL, 2) == -1);
  CHECK(array_pressure_touch_buffer_pop_all(NULL, out, 2) == -1);
  array_pressure_touch_buffer_clear(b);
  array_pressure_touch_buffer_clear(NULL);
  array_pressure_touch_buffer_free(b);
  array_pressure_touch_buffer_free(NULL);
}

int main(void) {
  init_logging(LOG_LEVEL_ERROR);
  motor();
  touch();
  pressure();
  array_pressure();
  /* "ring buffers ok" is printed only when no check failed. */
  if (failures != 0) return 1;
  puts("ring buffers ok");
  return 0;
}
