/* Example host: opens a hand on a serial port, reads what hand it is and its
 * motors, closes the fingers into a grip and opens them again.
 *   demo_host <serial port> [baud rate] */
#define _POSIX_C_SOURCE 200809L
#include <qz_nimbal_sdk.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void sleep_ms(long ms) {
  /* Splits the milliseconds into whole seconds and the nanosecond remainder that timespec needs:
     1500 ms gives {1, 500000000}. */
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static void print_status(DeviceHandler* hand, const char* title) {
  /* Labels in the order of the six motor entries the loop prints. */
  static const char* names[6] = {"thumb", "thumb-aux", "index", "middle", "ring", "pinky"};
  CMotorStatusData* s = nimbal_get_motor_status(hand, 1);
  if (s == NULL) {
    printf("%s: motor status not available\n", title);
    return;
  }
  printf("%s\n", title);
  for (int i = 0; i < 6; ++i) {
    printf("  %-9s position %4u  speed %5d  current %5d  state %u\n", names[i], s->positions[i], s->speeds[i],
           s->currents[i], s->states[i]);
  }
  free_motor_status_data(s);
}

/* Waits until every finger is within 10 of its target (or two seconds pass). */
static void wait_for(DeviceHandler* hand, const uint16_t target[6]) {
  /* 100 tries with a 20 ms pause each make up the two-second limit, not counting the time of the
     reads themselves. */
  for (int tries = 0; tries < 100; ++tries) {
    CMotorStatusData* s = nimbal_get_motor_status(hand, 1);
    /* A failed read leaves done at 0, so it counts as not there yet and is tried again after the
       pause. */
    int done = s != NULL;
    for (int i = 0; s != NULL && i < 6; ++i) {
      /* The int casts let the difference go negative before abs: position 795 against target 800
         gives 5, inside the band. */
      if (abs((int)s->positions[i] - (int)target[i]) > 10) done = 0;
    }
    free_motor_status_data(s);
    if (done) break;
    sleep_ms(20);
  }
  sleep_ms(60); /* let the last step settle */
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <serial port> [baud rate]\n", argv[0]);
    return 2;
  }
  uint32_t baud = argc > 2 ? (uint32_t)strtoul(argv[2], NULL, 10) : 115200;
  init_logging(LOG_LEVEL_INFO);

  /* Every call below addresses slave 1 on this one handle. */
  DeviceHandler* hand = modbus_open(argv[1], baud);
  if (hand == NULL) {
    fprintf(stderr, "cannot open a hand on %s\n", argv[1]);
    return 1;
  }
  CDeviceInfo* info = nimbal_get_device_info(hand, 1);
  if (info != NULL) {
    printf("Hand: serial number %s, firmware %s, hardware type %u%s\n", info->serial_number, info->firmware_version,
           info->hardware_type, device_info_is_touch(info) ? " (tactile)" : "");
    free_device_info(info);
  } else {
    printf("Hand: device information not available\n");
  }
  print_status(hand, "Motor status at start:");

  /* Targets per motor, in the order of the names in print_status; wait_for checks against these
     same arrays. */
  const uint16_t grip[6] = {800, 600, 1000, 1000, 1000, 1000};
  const uint16_t open_hand[6] = {0, 0, 0, 0, 0, 0};
  printf("\nClosing into a grip...\n");
  nimbal_set_finger_positions(hand, 1, grip, 6);
  wait_for(hand, grip);
  print_status(hand, "Motor status in the grip:");

  printf("\nOpening the hand...\n");
  nimbal_set_finger_positions(hand, 1, open_hand, 6);
  wait_for(hand, open_hand);
  print_status(hand, "Motor status after opening:");

  modbus_close(hand);
  printf("\nHand closed.\n");
  return 0;
}
