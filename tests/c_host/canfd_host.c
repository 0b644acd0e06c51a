/* A C host drives the simulated hand's CAN FD side: through its own CAN
 * callbacks, then through the simulated ZQWL adapter opened with
 * init_zqwl_canfd, then through the simulated Halvex adapter opened with
 * init_from_detected. Every frame reaches the simulated hand program, whose
 * fingers move. */
#include "qz_nimbal_sdk.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "adapters_shim.h"
#include "sim_process.h"
#include "host_check.h"

static SimProcess sim;
static pthread_mutex_t sim_mu = PTHREAD_MUTEX_INITIALIZER;

/* Replies of the hand waiting for the host's receive callback. */
#define QUEUE_SIZE 16
static struct {
  uint32_t id;
  uint8_t data[64];
  size_t len;
} queue[QUEUE_SIZE];
static size_t queued;
static pthread_mutex_t queue_mu = PTHREAD_MUTEX_INITIALIZER;

/* Hands one frame to the simulated hand; `take` gets each frame it answers. */
static void to_hand(uint32_t id, const uint8_t *data, size_t len, SimTakeFrame take) {
  pthread_mutex_lock(&sim_mu);
  sim_exchange_frame(&sim, "canfd", id, data, len, take);
  pthread_mutex_unlock(&sim_mu);
}

static void enqueue(uint32_t id, const uint8_t *data, size_t len) {
  pthread_mutex_lock(&queue_mu);
  if (queued < QUEUE_SIZE) {
    queue[queued].id = id;
    memcpy(queue[queued].data, data, len);
    queue[queued].len = len;
    ++queued;
  }
  pthread_mutex_unlock(&queue_mu);
}

/* While set, the host loses the frames it is given: the hand stays silent. */
static int lose_frames;

static int on_can_tx(uint8_t slave, uint32_t can_id, const uint8_t *data, size_t len) {
  (void)slave;
  if (!lose_frames) to_hand(can_id, data, len, enqueue);
  return 0;
}

static int on_can_rx(uint8_t slave, uint32_t expected, uint8_t frames, uint32_t *out_id, uint8_t *out,
                     size_t *out_len) {
  (void)slave;
  (void)expected;
  (void)frames;
  *out_id = 0;
  *out_len = 0;
  pthread_mutex_lock(&queue_mu);
  if (queued > 0) {
    *out_id = queue[0].id;
    memcpy(out, queue[0].data, queue[0].len);
    *out_len = queue[0].len;
    memmove(&queue[0], &queue[1], (queued - 1) * sizeof queue[0]);
    --queued;
  }
  pthread_mutex_unlock(&queue_mu);
  return 0;
}

/* Says "nothing" with the expected identifier and no data. */
static int on_can_rx_quiet_expected(uint8_t slave, uint32_t expected, uint8_t frames, uint32_t *out_id,
                                    uint8_t *out, size_t *out_len) {
  int rc = on_can_rx(slave, expected, frames, out_id, out, out_len);
  if (*out_len == 0) *out_id = expected;
  return rc;
}

/* The Halvex adapter's bus node: the hand's answers go back on the bus. */
static void on_bus_frame(uint32_t id, const uint8_t *data, size_t len) { to_hand(id, data, len, shim_bus_emit); }

static int reached(DeviceHandler *h, const uint16_t target[6]) {
  int tries;
  for (tries = 0; tries < 300; ++tries) {
    CMotorStatusData *s = nimbal_get_motor_status(h, 1);
    int ok = s != NULL;
    int i;
    for (i = 0; s != NULL && i < 6; ++i) ok = ok && s->positions[i] == target[i];
    free_motor_status_data(s);
    if (ok) return 1;
    {
      struct timespec ts = {0, 10 * 1000000L};
      nanosleep(&ts, NULL);
    }
  }
  return 0;
}

/* Reads the motor status, then moves the fingers to `target` and waits. */
static void drive(const char *link, DeviceHandler *h, const uint16_t target[6]) {
  CMotorStatusData *s;
  CHECK(h != NULL);
  if (h == NULL) return;
  s = nimbal_get_motor_status(h, 1);
  CHECK(s != NULL);
  free_motor_status_data(s);
  nimbal_set_finger_positions(h, 1, target, 6);
  if (!reached(h, target)) {
    fprintf(stderr, "fingers did not reach the target over %s\n", link);
    ++failures;
  }
}

int main(void) {
  char line[300];
  DeviceHandler *h;
  const uint16_t callbacks_target[6] = {500, 400, 1000, 1000, 1000, 1000};
  const uint16_t zqwl_target[6] = {100, 200, 300, 400, 500, 600};
  const uint16_t halvex_target[6] = {900, 800, 700, 0, 0, 0};

  CHECK(sim_start(&sim, NIMBAL_SIM_HAND) == 0);

  /* The host's own CAN callbacks. */
  set_can_tx_callback(on_can_tx);
  set_can_rx_callback(on_can_rx);
  h = init_device_handler(PROTOCOL_CAN_FD, 1);
  drive("the host's CAN callbacks", h, callbacks_target);
  close_device_handler(h, PROTOCOL_CAN_FD);

  /* A receive callback that says "nothing" with the expected identifier: one
   * read the hand never hears does not stop the reads after it. */
  set_can_rx_callback(on_can_rx_quiet_expected);
  h = init_device_handler(PROTOCOL_CAN_FD, 1);
  CHECK(h != NULL);
  {
    CMotorStatusData *s;
    lose_frames = 1;
    s = nimbal_get_motor_status(h, 1);
    CHECK(s == NULL);
    free_motor_status_data(s);
    lose_frames = 0;
    s = nimbal_get_motor_status(h, 1);
    CHECK(s != NULL);
    free_motor_status_data(s);
    s = nimbal_get_motor_status(h, 1);
    CHECK(s != NULL);
    free_motor_status_data(s);
  }
  close_device_handler(h, PROTOCOL_CAN_FD);
  set_can_tx_callback(NULL);
  set_can_rx_callback(NULL);

  /* The simulated ZQWL adapter, a pseudo-terminal of the hand program. */
  pthread_mutex_lock(&sim_mu);
  CHECK(sim_ask_line(&sim, "zqwl", "ZQWL ", line, sizeof line) == 0);
  pthread_mutex_unlock(&sim_mu);
  CHECK(init_zqwl_canfd(NULL, 1000000, 5000000) == -1);
  CHECK(init_zqwl_canfd(line + 5, 1000000, 3000000) == -1); /* no such data rate */
  CHECK(init_zqwl_canfd(line + 5, 1000000, 5000000) == 0);
  h = init_device_handler(PROTOCOL_CAN_FD, 1);
  drive("ZQWL", h, zqwl_target);
  /* Closed: no adapter and no host callbacks carry the read any more. */
  close_zqwl();
  {
    CMotorStatusData *s = nimbal_get_motor_status(h, 1);
    CHECK(s == NULL);
    free_motor_status_data(s);
  }
  close_device_handler(h, PROTOCOL_CAN_FD);
  {
    CZqwlDeviceList *list = list_zqwl_devices();
    CHECK(list != NULL);
    if (list != NULL) CHECK((list->devices == NULL) == (list->count == 0));
    free_zqwl_device_list(list);
    free_zqwl_device_list(NULL);
  }

  /* The simulated Halvex adapter, its bus served by the hand program, opened
   * from a detected-device record. */
  shim_attach_halvex_sim(on_bus_frame);
  {
    char port[] = "halvex";
    CDetectedDevice rec;
    memset(&rec, 0, sizeof rec);
    rec.protocol = PROTOCOL_CAN_FD;
    rec.port_name = port;
    rec.slave_id = 1;
    rec.hardware_type = HW_TESSO2_BASIC;
    rec.sku_type = SKU_MEDIUM_RIGHT;
    CHECK(init_from_detected(NULL) == NULL);
    h = init_from_detected(&rec); /* rates 0: 1 Mbit/s and 5 Mbit/s */
    drive("Halvex", h, halvex_target);
    close_device_handler(h, PROTOCOL_CAN_FD);
  }
  shim_detach_halvex_sim();

  sim_stop(&sim);
  if (failures == 0) puts("canfd host ok");
  return failures == 0 ? 0 : 1;
}
