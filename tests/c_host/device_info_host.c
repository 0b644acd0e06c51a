/* A C host learning which hand it has and reading and changing its finger limits. */
#include "qz_nimbal_sdk.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "sim_process.h"
#include "host_check.h"

/* The pause goes entirely into tv_nsec, so ms must stay under 1000; each call here passes 10. */
static void pause_ms(long ms) {
  struct timespec ts = {0, ms * 1000000L};
  nanosleep(&ts, NULL);
}

/* Setters return before they run: read until the value shows. */
static int max_speed_becomes(DeviceHandler* h, Finger finger, uint16_t want) {
  /* Up to 300 reads 10 ms apart, about 3 s, before reporting failure. */
  for (int tries = 0; tries < 300; ++tries) {
    if (nimbal_get_finger_max_speed(h, 1, finger) == want) return 1;
    pause_ms(10);
  }
  return 0;
}

int main(void) {
  SimProcess sim;
  CHECK(sim_start(&sim, NIMBAL_SIM_HAND) == 0);
  DeviceHandler* h = modbus_open(sim.path, 115200);
  CHECK(h != NULL);

  CDeviceInfo* info = nimbal_get_device_info(h, 1);
  CHECK(info != NULL);
  if (info != NULL) {
    CHECK(info->sku_type == SKU_MEDIUM_RIGHT);
    CHECK(info->hand_type == HAND_SIDE_RIGHT);
    CHECK(info->hardware_type == HW_TESSO2_BASIC);
    CHECK(strcmp(info->serial_number, "QZXBR2401100001") == 0);
    CHECK(strcmp(info->firmware_version, "V2.0.9") == 0);
    /* The hardware version must be present as a string yet empty, not NULL. */
    CHECK(info->hardware_version != NULL && info->hardware_version[0] == '\0');
    CHECK(device_info_uses_tesso2_motor_api(info));
    CHECK(!device_info_uses_tesso1_motor_api(info));
    CHECK(!device_info_is_touch(info));
    CHECK(!device_info_uses_tesso1_touch_api(info));
    CHECK(!device_info_uses_tesso2_touch_api(info));
    CHECK(!nimbal_uses_tesso2_touch_api(info->hardware_type));
  }
  free_device_info(info);
  CHECK(nimbal_get_touch_vendor(h, 1) == TOUCH_VENDOR_UNKNOWN);

  /* A finger limit round trip. */
  CHECK(nimbal_get_finger_max_speed(h, 1, FINGER_INDEX) == 1000);
  nimbal_set_finger_max_speed(h, 1, FINGER_INDEX, 640);
  CHECK(max_speed_becomes(h, FINGER_INDEX, 640));
  /* Changing the index finger's speed must leave the middle finger at its starting 1000. */
  CHECK(nimbal_get_finger_max_speed(h, 1, FINGER_MIDDLE) == 1000);
  nimbal_set_finger_protected_current(h, 1, FINGER_PINKY, 450);
  /* The protected-current setter also returns before it runs, so this loop polls for up to about 3
     s. */
  for (int tries = 0; tries < 300 && nimbal_get_finger_protected_current(h, 1, FINGER_PINKY) != 450; ++tries) {
    pause_ms(10);
  }
  CHECK(nimbal_get_finger_protected_current(h, 1, FINGER_PINKY) == 450);

  /* Limits read straight from the hand's registers: one request each. */
  {
    /* Register addresses of two max-position limits and two max-current limits. The current flag
       picks which getter reads them. */
    static const struct {
      Finger finger;
      int current; /* else the max position */
      long address;
    } limits[] = {
        {FINGER_THUMB, 0, 952}, {FINGER_PINKY, 0, 957}, {FINGER_THUMB, 1, 964}, {FINGER_RING, 1, 968},
    };
    for (size_t i = 0; i < sizeof limits / sizeof limits[0]; ++i) {
      char command[40];
      snprintf(command, sizeof command, "holding %ld", limits[i].address);
      /* Reads the register through the hand program first, then counts requests, so the getter
         must cost exactly one request. */
      const long want = sim_query(&sim, command);
      const long before_read = sim_query(&sim, "requests");
      const uint16_t got = limits[i].current ? nimbal_get_finger_max_current(h, 1, limits[i].finger)
                                             : nimbal_get_finger_max_position(h, 1, limits[i].finger);
      CHECK(want == 1000 && got == want);
      CHECK(sim_query(&sim, "requests") == before_read + 1);
    }
  }

  /* Failure values; refused calls send nothing: the setter queued after them
   * is the only request the hand hears (setters of one handle run in order). */
  CHECK(nimbal_get_device_info(NULL, 1) == NULL);
  CHECK(nimbal_get_touch_vendor(NULL, 1) == 0);
  CHECK(!device_info_is_touch(NULL));
  free_device_info(NULL);
  free_device_config(NULL);
  long before = sim_query(&sim, "requests");
  /* Fingers 0 and 7 lie outside the Finger range, and these calls, like the NULL-handle ones, must
     give 0 without sending anything. */
  CHECK(nimbal_get_finger_max_speed(h, 1, 0) == 0);
  CHECK(nimbal_get_finger_max_speed(h, 1, 7) == 0);
  CHECK(nimbal_get_finger_max_speed(NULL, 1, FINGER_INDEX) == 0);
  CHECK(nimbal_get_finger_max_position(h, 1, 7) == 0);
  CHECK(nimbal_get_finger_max_current(h, 1, 0) == 0);
  CHECK(!device_info_uses_tesso1_touch_api(NULL));
  CHECK(!device_info_uses_tesso2_touch_api(NULL));
  CHECK(nimbal_get_finger_unit_mode(NULL, 1) == 0);
  /* An out-of-range finger, a NULL handle and unit mode 2 are all refused. Only the 641 setter
     queued after them reaches the hand. */
  nimbal_set_finger_max_speed(h, 1, 7, 1);
  nimbal_set_finger_max_speed(NULL, 1, FINGER_INDEX, 1);
  nimbal_set_finger_unit_mode(h, 1, 2);
  nimbal_set_finger_max_speed(h, 1, FINGER_INDEX, 641);
  /* Waits up to about 3 s for that one request, then checks that no second request arrived. */
  for (int tries = 0; tries < 300 && sim_query(&sim, "requests") < before + 1; ++tries) pause_ms(10);
  CHECK(sim_query(&sim, "requests") == before + 1);
  CHECK(nimbal_get_finger_max_speed(h, 1, FINGER_INDEX) == 641);

  modbus_close(h);
  sim_stop(&sim);
  if (failures == 0) puts("device info host ok");
  return failures == 0 ? 0 : 1;
}
