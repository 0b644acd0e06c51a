/* Example host: finds a hand on a serial port, or on the USB-to-serial ports
 * of the machine, in the two ways the library offers, and opens it.
 *   detect_example [serial port] */
#include <qz_nimbal_sdk.h>

#include <stdio.h>

static void print_motors(DeviceHandler* hand, uint8_t slave) {
  CMotorStatusData* s = nimbal_get_motor_status(hand, slave);
  if (s == NULL) {
    printf("  motor status not available\n");
    return;
  }
  printf("  positions %u %u %u %u %u %u\n", s->positions[0], s->positions[1], s->positions[2], s->positions[3],
         s->positions[4], s->positions[5]);
  free_motor_status_data(s);
}

int main(int argc, char** argv) {
  const char* port = argc > 1 ? argv[1] : NULL; /* NULL: every USB-to-serial port */
  int found = 0;
  init_logging(LOG_LEVEL_WARN);

  /* 1. Where a hand answers: port, protocol, rate, slave id. */
  CDeviceConfig* config = auto_detect_device(port, true);
  if (config != NULL) {
    printf("auto_detect_device: %s, protocol %u, %u bit/s, slave %u\n", config->port_name, config->protocol,
           config->baudrate, config->slave_id);
    DeviceHandler* hand = config->protocol == PROTOCOL_PROTOBUF
                              ? protobuf_open(config->port_name, config->slave_id, config->baudrate)
                              : modbus_open(config->port_name, config->baudrate);
    if (hand != NULL) {
      print_motors(hand, config->slave_id);
      modbus_close(hand); /* closes a protobuf handle too */
    }
    free_device_config(config);
    found = 1;
  }

  /* 2. Every hand on the Modbus link, with what it is; open one from its
   *    record. */
  CDetectedDeviceList* list = nimbal_auto_detect(false, port, PROTOCOL_MODBUS);
  for (size_t i = 0; i < list->count; ++i) {
    const CDetectedDevice* d = &list->devices[i];
    printf("nimbal_auto_detect: %s, %u bit/s, slave %u, hardware type %u, serial number %s\n", d->port_name,
           d->baudrate, d->slave_id, d->hardware_type, d->serial_number ? d->serial_number : "?");
    DeviceHandler* hand = init_from_detected(d);
    if (hand != NULL) {
      print_motors(hand, d->slave_id);
      close_device_handler(hand, d->protocol);
    }
    found = 1;
  }
  free_detected_device_list(list);

  if (!found) printf("no hand found\n");
  return found ? 0 : 1;
}
