/* A C host finds the simulated hand behind the simulated Halvex adapter with
 * nimbal_auto_detect, opens the first record with init_from_detected and
 * reads the motor status. */
#include "qz_nimbal_sdk.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "adapters_shim.h"
#include "host_check.h"
#include "sim_process.h"

static SimProcess sim;
static pthread_mutex_t sim_mu = PTHREAD_MUTEX_INITIALIZER;

/* The adapter's bus node: the hand's answers go back on the bus. */
static void on_bus_frame(uint32_t id, const uint8_t *data, size_t len) {
  pthread_mutex_lock(&sim_mu);
  sim_exchange_frame(&sim, "canfd", id, data, len, shim_bus_emit);
  pthread_mutex_unlock(&sim_mu);
}

int main(void) {
  CDetectedDeviceList *list;
  CHECK(sim_start(&sim, NIMBAL_SIM_HAND) == 0);
  CHECK(sim_query(&sim, "slave 126") == 126);

  /* Nothing to find yet: an empty list, never NULL. */
  list = nimbal_auto_detect(true, NULL, PROTOCOL_ETHERCAT);
  CHECK(list != NULL);
  if (list != NULL) CHECK(list->count == 0 && list->devices == NULL);
  free_detected_device_list(list);

  shim_attach_halvex_sim(on_bus_frame);
  list = nimbal_auto_detect(false, NULL, 0);
  CHECK(list != NULL);
  if (list != NULL && list->count == 1) {
    const CDetectedDevice *d = &list->devices[0];
    DeviceHandler *h;
    CMotorStatusData *s;
    CHECK(d->protocol == PROTOCOL_CAN_FD);
    CHECK(d->port_name != NULL && strcmp(d->port_name, "halvex:0") == 0);
    CHECK(d->slave_id == 126);
    CHECK(d->baudrate == 1000000 && d->data_baudrate == 5000000);
    CHECK(d->hardware_type == HW_TESSO2_BASIC);
    CHECK(d->serial_number != NULL && d->firmware_version != NULL);

    h = init_from_detected(d);
    CHECK(h != NULL);
    s = h != NULL ? nimbal_get_motor_status(h, d->slave_id) : NULL;
    CHECK(s != NULL);
    free_motor_status_data(s);
    if (h != NULL) close_device_handler(h, d->protocol);
  } else {
    fprintf(stderr, "expected one detected hand, got %zu\n", list != NULL ? list->count : (size_t)0);
    ++failures;
  }
  free_detected_device_list(list);
  free_detected_device_list(NULL);
  shim_detach_halvex_sim();

  sim_stop(&sim);
  if (failures == 0) puts("auto-detect host ok");
  return failures == 0 ? 0 : 1;
}
