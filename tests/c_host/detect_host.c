/* A C host finds a simulated second-generation hand by its device config, at
 * a rate and slave id other than the defaults, then opens it with what it
 * was given. */
#include <stdio.h>
#include <string.h>

#include "detect_shim.h"
#include "host_check.h"
#include "qz_nimbal_sdk.h"

static void check_record(const CDeviceConfig* config, const char* port) {
  CHECK(config != NULL);
  if (config == NULL) return;
  CHECK(config->protocol == PROTOCOL_MODBUS);
  CHECK(config->port_name != NULL && strcmp(config->port_name, port) == 0);
  CHECK(config->baudrate == 1000000u);
  CHECK(config->slave_id == 127);
}

int main(void) {
  char path[256];
  ShimRatedHand* hand = shim_rated_hand_new(1000000u, 127, path, sizeof path);
  CHECK(hand != NULL);
  if (hand == NULL) return 1;

  CDeviceConfig* config = auto_detect_modbus_tesso2(path, true);
  check_record(config, path);
  if (config != NULL) {
    DeviceHandler* handle = modbus_open(config->port_name, config->baudrate);
    CHECK(handle != NULL);
    if (handle != NULL) {
      CDeviceInfo* info = nimbal_get_device_info(handle, config->slave_id);
      CHECK(info != NULL);
      free_device_info(info);
      modbus_close(handle);
    }
  }
  free_device_config(config);

  config = auto_detect_device(path, true);
  check_record(config, path);
  free_device_config(config);

  /* The hand is not a first-generation one. */
  CHECK(auto_detect_modbus_tesso1(path, true) == NULL);

  /* Searching the listed ports: a missing port, then the hand's. */
  char listed[256];
  if (shim_list_missing_then(path, listed, sizeof listed)) {
    config = auto_detect_modbus_tesso2(NULL, true);
    check_record(config, listed);
    free_device_config(config);
    shim_unlist_ports();
  } else {
    fprintf(stderr, "port listing not replaceable here; listed search not run\n");
  }

  free_device_config(NULL);
  shim_rated_hand_free(hand);
  return failures == 0 ? 0 : 1;
}
