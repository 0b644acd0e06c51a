/* A C host opening and closing handles against the simulated hand. */
#include "qz_nimbal_sdk.h"

#include <stdio.h>

#include "sim_process.h"
#include "host_check.h"

static void modbus_handles(void) {
  SimProcess sim;
  CHECK(sim_start(&sim, NIMBAL_SIM_HAND) == 0);

  DeviceHandler* h = modbus_open(sim.path, 460800);
  CHECK(h != NULL);
  CHECK(sim_query(&sim, "rate") == 460800);

  /* The port is held: a second open is refused. */
  CHECK(modbus_open(sim.path, 460800) == NULL);

  /* Closing releases the port at once. */
  modbus_close(h);
  h = modbus_open(sim.path, 5000000);
  CHECK(h != NULL);
  CHECK(sim_query(&sim, "rate") == 5000000);
  close_device_handler(h, PROTOCOL_MODBUS);
  h = modbus_open(sim.path, 115200);
  CHECK(h != NULL);
  protobuf_close(h);

  CHECK(modbus_open(NULL, 115200) == NULL);
  CHECK(modbus_open("/dev/nimbal-no-such-port", 115200) == NULL);
  sim_stop(&sim);
}

static void linkless_handles(void) {
  /* Modbus and Protobuf have makers of their own; numbers above 5 name nothing. */
  CHECK(init_device_handler(PROTOCOL_MODBUS, 1) == NULL);
  CHECK(init_device_handler_can(PROTOCOL_PROTOBUF, 1, 1000000, 5000000) == NULL);
  CHECK(init_device_handler(6, 1) == NULL);
  for (ProtocolType p = 0; p <= 5; ++p) {
    if (p == PROTOCOL_MODBUS || p == PROTOCOL_PROTOBUF) continue;
    DeviceHandler* h = init_device_handler(p, 7);
    CHECK(h != NULL);
    close_device_handler(h, p);
  }
  CHECK(init_device_handler_with_hw_type(PROTOCOL_CAN, 1, 248, HW_TESSO2_BASIC) == NULL);
  CHECK(init_device_handler_with_hw_type(PROTOCOL_CAN, 1, 1, 15) == NULL);
  CHECK(init_device_handler_can_with_hw_type(PROTOCOL_CAN_FD, 1, 248, 1000000, 5000000, 12) == NULL);
  DeviceHandler* h = init_device_handler_with_hw_type(PROTOCOL_CAN, 1, 1, 7);
  CHECK(h != NULL);
  close_device_handler(h, 9); /* unknown protocol: only the handle is freed */
  h = init_device_handler_can_with_hw_type(PROTOCOL_CAN_FD, 1, 126, 1000000, 5000000, HW_TESSO2_TOUCH_PRESSURE);
  CHECK(h != NULL);
  close_device_handler(h, PROTOCOL_CAN_FD);

  /* Release functions accept NULL. */
  modbus_close(NULL);
  protobuf_close(NULL);
  close_device_handler(NULL, PROTOCOL_CAN);
}

int main(void) {
  modbus_handles();
  linkless_handles();
  if (failures == 0) puts("handles ok");
  return failures == 0 ? 0 : 1;
}
