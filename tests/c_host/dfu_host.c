/* Firmware updates from a C host with the DFU callbacks registered: an update
 * over Modbus serial, CAN FD, CAN 2.0 and the protobuf link (a first-generation
 * hand) against the simulated bootloaders,
 * stop_dfu in each phase, a refused second start, and a firmware path whose
 * bytes are not UTF-8. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "dfu_shim.h"
#include "qz_nimbal_sdk.h"

#define CHECK(c)                                                   \
  do {                                                             \
    if (!(c)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c); \
      exit(1);                                                     \
    }                                                              \
  } while (0)

enum { MAX_SEEN = 4096 };

static pthread_mutex_t seen_mu = PTHREAD_MUTEX_INITIALIZER;
static uint8_t seen_slave;
static uint8_t states[64];
static size_t state_count;
static float progress[MAX_SEEN];
static size_t progress_count;
static size_t foreign_calls;

static void on_state(uint8_t slave_id, DfuState state) {
  pthread_mutex_lock(&seen_mu);
  if (slave_id != seen_slave) {
    foreign_calls++;
  } else if (state_count < sizeof states) {
    states[state_count++] = state;
  }
  pthread_mutex_unlock(&seen_mu);
}

static void on_progress(uint8_t slave_id, float p) {
  pthread_mutex_lock(&seen_mu);
  if (slave_id != seen_slave) {
    foreign_calls++;
  } else if (progress_count < MAX_SEEN) {
    progress[progress_count++] = p;
  }
  pthread_mutex_unlock(&seen_mu);
}

static void watch(uint8_t slave) {
  pthread_mutex_lock(&seen_mu);
  seen_slave = slave;
  state_count = 0;
  progress_count = 0;
  pthread_mutex_unlock(&seen_mu);
}

static size_t states_now(uint8_t* out) {
  pthread_mutex_lock(&seen_mu);
  size_t n = state_count;
  if (out) memcpy(out, states, n);
  pthread_mutex_unlock(&seen_mu);
  return n;
}

static size_t progress_now(void) {
  pthread_mutex_lock(&seen_mu);
  size_t n = progress_count;
  pthread_mutex_unlock(&seen_mu);
  return n;
}

static void pause_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

/* Waits (generously) until the last state seen is `state`. */
static int wait_last_state(uint8_t state) {
  uint8_t s[64];
  for (int i = 0; i < 3000; ++i) {
    size_t n = states_now(s);
    if (n > 0 && s[n - 1] == state) return 1;
    pause_ms(10);
  }
  return 0;
}

static int wait_progress(size_t n) {
  for (int i = 0; i < 3000; ++i) {
    if (progress_now() >= n) return 1;
    pause_ms(10);
  }
  return 0;
}

static void expect_states(const uint8_t* want, size_t n) {
  uint8_t s[64];
  size_t got = states_now(s);
  if (got != n || memcmp(s, want, n) != 0) {
    fprintf(stderr, "states:");
    for (size_t i = 0; i < got; ++i) fprintf(stderr, " %u", s[i]);
    fprintf(stderr, "\n");
  }
  CHECK(got == n && memcmp(s, want, n) == 0);
}

static void expect_progress_rising_to_one(void) {
  pthread_mutex_lock(&seen_mu);
  CHECK(progress_count > 0);
  for (size_t i = 1; i < progress_count; ++i) CHECK(progress[i - 1] < progress[i]);
  CHECK(progress[progress_count - 1] == 1.0f);
  pthread_mutex_unlock(&seen_mu);
}

static uint8_t image[300];
static char dir[64];
static char fw_path[128];

/* The image under a name with bytes that are not UTF-8. */
static void write_image(void) {
  strcpy(dir, "/tmp/nimbal_dfu_host_XXXXXX");
  CHECK(mkdtemp(dir) != NULL);
  snprintf(fw_path, sizeof fw_path, "%s/fw\xff\xfe\xc3.bin", dir);
  for (size_t i = 0; i < sizeof image; ++i) image[i] = (uint8_t)(i * 7 + 3);
  FILE* f = fopen(fw_path, "wb");
  CHECK(f != NULL);
  CHECK(fwrite(image, 1, sizeof image, f) == sizeof image);
  fclose(f);
}

/* A first-generation image: 1300 bytes, then the trailer (size, version,
 * CRC, big-endian), under a name with bytes that are not UTF-8. */
static uint8_t fg_image[1300];
static char fg_path[128];

static uint32_t fg_crc(const uint8_t* data, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i += 4) {
    uint32_t word = 0;
    for (size_t b = 0; b < 4 && i + b < n; ++b) word |= (uint32_t)data[i + b] << (8 * b);
    crc ^= word;
    for (int bit = 0; bit < 32; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

static void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (24 - 8 * i));
}

static void write_first_gen_image(void) {
  snprintf(fg_path, sizeof fg_path, "%s/fg\xfe\x80.bin", dir);
  for (size_t i = 0; i < sizeof fg_image; ++i) fg_image[i] = (uint8_t)(i * 11 + 5);
  uint8_t trailer[20];
  memset(trailer, 0, sizeof trailer);
  put_be32(trailer, sizeof fg_image);
  trailer[10] = 1;
  trailer[11] = 2;
  put_be32(trailer + 16, fg_crc(fg_image, sizeof fg_image));
  FILE* f = fopen(fg_path, "wb");
  CHECK(f != NULL);
  CHECK(fwrite(fg_image, 1, sizeof fg_image, f) == sizeof fg_image);
  CHECK(fwrite(trailer, 1, sizeof trailer, f) == sizeof trailer);
  fclose(f);
}

static DeviceHandler* open_link(int link, const char* path) {
  if (link == SHIM_SERIAL) return modbus_open(path, 115200);
  return init_device_handler(link == SHIM_CANFD ? PROTOCOL_CAN_FD : PROTOCOL_CAN, 1);
}

static void close_link(int link, DeviceHandler* h) {
  close_device_handler(h, link == SHIM_SERIAL ? PROTOCOL_MODBUS : (link == SHIM_CANFD ? PROTOCOL_CAN_FD : PROTOCOL_CAN));
}

static const uint8_t full_run[] = {DFU_STATE_STARTING, DFU_STATE_STARTED, DFU_STATE_TRANSFER, DFU_STATE_COMPLETED};

static void update_runs_whole(int link, uint8_t slave) {
  char path[300] = "";
  ShimHand* hand = shim_hand_new(link, slave, path, sizeof path);
  CHECK(hand != NULL);
  DeviceHandler* h = open_link(link, path);
  CHECK(h != NULL);
  watch(slave);
  start_dfu(h, slave, fw_path, 0);
  CHECK(wait_last_state(DFU_STATE_COMPLETED));
  expect_states(full_run, 4);
  expect_progress_rising_to_one();
  CHECK(shim_hand_image_equals(hand, image, sizeof image));
  /* A stop after the end leaves it completed and reports nothing. */
  stop_dfu(slave);
  expect_states(full_run, 4);
  close_link(link, h);
  shim_hand_free(hand);
}

struct StopLater {
  uint8_t slave;
  size_t after_progress;
};

static void* stop_later(void* arg) {
  struct StopLater* s = arg;
  CHECK(wait_progress(s->after_progress));
  stop_dfu(s->slave);
  return NULL;
}

/* Over CAN the transfer runs inside start_dfu; a stop from another thread
 * reaches it. */
static void stop_during_can_transfer(int link, uint8_t slave) {
  ShimHand* hand = shim_hand_new(link, slave, NULL, 0);
  CHECK(hand != NULL);
  shim_hand_repeat_first_offset(hand);
  DeviceHandler* h = open_link(link, NULL);
  CHECK(h != NULL);
  watch(slave);
  struct StopLater s = {slave, 3};
  pthread_t t;
  CHECK(pthread_create(&t, NULL, stop_later, &s) == 0);
  start_dfu(h, slave, fw_path, 0);
  pthread_join(t, NULL);
  const uint8_t want[] = {DFU_STATE_STARTING, DFU_STATE_STARTED, DFU_STATE_TRANSFER, DFU_STATE_ABORTED};
  expect_states(want, 4);
  CHECK(!shim_hand_image_equals(hand, image, sizeof image));
  close_link(link, h);
  shim_hand_free(hand);
}

/* Over the serial link: a silent bootloader leaves the update in Starting,
 * one that stops after its first answers in Started; a second start meanwhile
 * is refused and reports nothing; stop_dfu ends it. */
static void stop_during_serial_phase(size_t answers, uint8_t phase, uint8_t slave) {
  char path[300] = "";
  ShimHand* hand = shim_hand_new(SHIM_SERIAL, slave, path, sizeof path);
  CHECK(hand != NULL);
  shim_hand_go_silent_after(hand, answers);
  DeviceHandler* h = modbus_open(path, 115200);
  CHECK(h != NULL);
  watch(slave);
  start_dfu(h, slave, fw_path, 0);
  if (!wait_last_state(phase)) fprintf(stderr, "phase %u slave %u\n", phase, slave);
  CHECK(wait_last_state(phase));

  DeviceHandler* other = init_device_handler(PROTOCOL_CAN, 1);
  CHECK(other != NULL);
  const size_t before = states_now(NULL);
  start_dfu(other, slave, fw_path, 0);
  CHECK(states_now(NULL) == before);

  stop_dfu(slave);
  CHECK(wait_last_state(DFU_STATE_ABORTED));
  uint8_t s[64];
  size_t n = states_now(s);
  CHECK(n == before + 1);
  stop_dfu(slave);
  CHECK(states_now(NULL) == n);
  close_device_handler(other, PROTOCOL_CAN);
  modbus_close(h);
  shim_hand_free(hand);
}

/* A first-generation hand on the protobuf link, with the usual pauses. */
static void first_gen_update_runs_whole(uint8_t slave) {
  char path[300] = "";
  ShimHand* hand = shim_hand_new(SHIM_PROTOBUF, slave, path, sizeof path);
  CHECK(hand != NULL);
  DeviceHandler* h = protobuf_open(path, slave, 115200);
  CHECK(h != NULL);
  watch(slave);
  start_dfu(h, slave, fg_path, 0);
  CHECK(wait_last_state(DFU_STATE_COMPLETED));
  expect_states(full_run, 4);
  expect_progress_rising_to_one();
  CHECK(shim_hand_image_equals(hand, fg_image, sizeof fg_image));
  stop_dfu(slave);
  expect_states(full_run, 4);
  protobuf_close(h);
  shim_hand_free(hand);
}

/* A first-generation hand on Modbus RTU takes the Modbus route into its
 * bootloader (the pauses kept short). */
static void first_gen_modbus_update_runs_whole(uint8_t slave) {
  char path[300] = "";
  ShimHand* hand = shim_hand_new(SHIM_SERIAL_FIRST_GEN, slave, path, sizeof path);
  CHECK(hand != NULL);
  DeviceHandler* h = modbus_open(path, 115200);
  CHECK(h != NULL);
  /* Reading the device information tells the handle the hand's type. */
  CDeviceInfo* info = nimbal_get_device_info(h, slave);
  CHECK(info != NULL);
  CHECK(device_info_uses_tesso1_motor_api(info));
  free_device_info(info);
  watch(slave);
  start_dfu(h, slave, fg_path, 0);
  CHECK(wait_last_state(DFU_STATE_COMPLETED));
  expect_states(full_run, 4);
  expect_progress_rising_to_one();
  CHECK(shim_hand_image_equals(hand, fg_image, sizeof fg_image));
  modbus_close(h);
  shim_hand_free(hand);
}

struct StopWhenStarting {
  uint8_t slave;
};

static void* stop_when_starting(void* arg) {
  struct StopWhenStarting* s = arg;
  CHECK(wait_last_state(DFU_STATE_STARTING));
  stop_dfu(s->slave);
  return NULL;
}

/* stop_dfu in each phase of a first-generation update (the pauses kept
 * short): during the start itself (it lands once the start has returned),
 * in Started and in Transfer; in Transfer a second start for the slave is
 * refused and reports nothing. */
static void first_gen_stop(uint8_t phase, uint8_t slave) {
  char path[300] = "";
  ShimHand* hand = shim_hand_new(SHIM_PROTOBUF, slave, path, sizeof path);
  CHECK(hand != NULL);
  if (phase == DFU_STATE_STARTING) shim_hand_go_silent_after(hand, 0);
  if (phase == DFU_STATE_STARTED) shim_hand_go_silent_after(hand, 1);
  if (phase == DFU_STATE_TRANSFER) shim_hand_repeat_first_offset(hand);
  DeviceHandler* h = protobuf_open(path, slave, 115200);
  CHECK(h != NULL);
  watch(slave);
  pthread_t t;
  struct StopWhenStarting s = {slave};
  if (phase == DFU_STATE_STARTING) CHECK(pthread_create(&t, NULL, stop_when_starting, &s) == 0);
  start_dfu(h, slave, fg_path, 0);
  if (phase == DFU_STATE_STARTING) {
    pthread_join(t, NULL);
    const uint8_t want[] = {DFU_STATE_STARTING, DFU_STATE_ABORTED};
    expect_states(want, 2);
  } else {
    CHECK(wait_last_state(phase));
    if (phase == DFU_STATE_TRANSFER) {
      const size_t before = states_now(NULL);
      start_dfu(h, slave, fg_path, 0);
      CHECK(states_now(NULL) == before);
    }
    stop_dfu(slave);
    CHECK(wait_last_state(DFU_STATE_ABORTED));
    uint8_t want[4] = {DFU_STATE_STARTING, DFU_STATE_STARTED, DFU_STATE_TRANSFER, DFU_STATE_ABORTED};
    if (phase == DFU_STATE_STARTED) want[2] = DFU_STATE_ABORTED;
    expect_states(want, phase == DFU_STATE_STARTED ? 3 : 4);
  }
  CHECK(!shim_hand_image_equals(hand, fg_image, sizeof fg_image));
  protobuf_close(h);
  shim_hand_free(hand);
}

int main(void) {
  write_image();
  write_first_gen_image();
  set_dfu_state_callback(on_state);
  set_dfu_progress_callback(on_progress);

  /* NULL arguments: nothing happens. */
  watch(1);
  start_dfu(NULL, 1, fw_path, 0);
  DeviceHandler* can = init_device_handler(PROTOCOL_CAN, 1);
  start_dfu(can, 1, NULL, 0);
  CHECK(states_now(NULL) == 0);
  close_device_handler(can, PROTOCOL_CAN);

  update_runs_whole(SHIM_SERIAL, 1);
  update_runs_whole(SHIM_CANFD, 2);
  update_runs_whole(SHIM_CAN2, 3);
  stop_during_can_transfer(SHIM_CANFD, 4);
  stop_during_can_transfer(SHIM_CAN2, 5);
  stop_during_serial_phase(0, DFU_STATE_STARTING, 6);
  stop_during_serial_phase(2, DFU_STATE_STARTED, 7);

  first_gen_update_runs_whole(9);
  shim_short_first_gen_pauses(1);
  first_gen_stop(DFU_STATE_STARTING, 10);
  first_gen_stop(DFU_STATE_STARTED, 11);
  first_gen_stop(DFU_STATE_TRANSFER, 12);
  first_gen_modbus_update_runs_whole(1);
  shim_short_first_gen_pauses(0);

  /* A stop for a slave that never had an update reports nothing. */
  watch(8);
  stop_dfu(8);
  CHECK(states_now(NULL) == 0);
  CHECK(foreign_calls == 0);

  unlink(fg_path);
  unlink(fw_path);
  rmdir(dir);
  puts("dfu host: ok");
  return 0;
}
