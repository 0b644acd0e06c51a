/* Example host: updates the firmware of a hand on a serial port (Modbus RTU)
 * and prints the update's states and progress.
 *   dfu_example <serial port> <firmware file> [slave id] [baud rate] */
#define _POSIX_C_SOURCE 200809L
#include <qz_nimbal_sdk.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static const char* state_names[] = {"idle", "starting", "started", "transfer", "completed", "aborted"};

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int states_seen;
static DfuState last_state = DFU_STATE_IDLE;
static int tenths_shown;

/* Both callbacks run on the library's threads. */
static void on_state(uint8_t slave_id, DfuState state) {
  pthread_mutex_lock(&mu);
  printf("slave %u: %s\n", slave_id, state <= DFU_STATE_ABORTED ? state_names[state] : "?");
  states_seen++;
  last_state = state;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mu);
}

static void on_progress(uint8_t slave_id, float progress) {
  pthread_mutex_lock(&mu);
  while (tenths_shown < 10 && progress >= (tenths_shown + 1) / 10.0f) {
    tenths_shown++;
    printf("slave %u: %d%%\n", slave_id, tenths_shown * 10);
  }
  pthread_mutex_unlock(&mu);
}

static int finished(void) { return last_state == DFU_STATE_COMPLETED || last_state == DFU_STATE_ABORTED; }

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <serial port> <firmware file> [slave id] [baud rate]\n", argv[0]);
    return 2;
  }
  const uint8_t slave = argc > 3 ? (uint8_t)strtoul(argv[3], NULL, 10) : 1;
  const uint32_t baud = argc > 4 ? (uint32_t)strtoul(argv[4], NULL, 10) : 115200;
  init_logging(LOG_LEVEL_WARN);

  DeviceHandler* hand = modbus_open(argv[1], baud);
  if (hand == NULL) {
    fprintf(stderr, "cannot open a hand on %s\n", argv[1]);
    return 1;
  }
  /* The device information tells the library which update the hand takes. */
  CDeviceInfo* info = nimbal_get_device_info(hand, slave);
  if (info == NULL) {
    fprintf(stderr, "slave %u does not answer\n", slave);
    modbus_close(hand);
    return 1;
  }
  printf("updating %s (firmware %s)\n", info->serial_number, info->firmware_version);
  free_device_info(info);

  set_dfu_state_callback(on_state);
  set_dfu_progress_callback(on_progress);
  start_dfu(hand, slave, argv[2], 3);

  pthread_mutex_lock(&mu);
  if (states_seen == 0) {
    /* A refused start (missing or too small file, an update of this slave
     * still running, ...) reports nothing through the callbacks; the log at
     * LOG_LEVEL_DEBUG says why. */
    pthread_mutex_unlock(&mu);
    fprintf(stderr, "the update did not start\n");
    modbus_close(hand);
    return 1;
  }
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 600;
  while (!finished() && pthread_cond_timedwait(&changed, &mu, &deadline) == 0) {
  }
  const int timed_out = !finished();
  const int completed = last_state == DFU_STATE_COMPLETED;
  pthread_mutex_unlock(&mu);
  if (timed_out) stop_dfu(slave); /* reports aborted */

  /* The update closed the handle's link: open a new handle to go on. */
  modbus_close(hand);
  return completed ? 0 : 1;
}
