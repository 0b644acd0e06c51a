// A Modbus RTU server built on libmodbus, as an independent peer for the
// library's client. Usage: nimbal_modbus_server <device> <baud> <slave id>
// Holding registers 900..1199 and input registers 2000..3099 hold
// value(a) = a * 13 + 7 (holding) and a * 29 + 3 (input), modulo 65536.
// Prints "ready" once the device is open, then serves until killed.
#include <modbus/modbus.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <device> <baud> <slave id>\n", argv[0]);
    return 2;
  }
  modbus_t* ctx = modbus_new_rtu(argv[1], std::atoi(argv[2]), 'N', 8, 1);
  if (!ctx) {
    std::perror("modbus_new_rtu");
    return 1;
  }
  modbus_set_slave(ctx, std::atoi(argv[3]));
  if (modbus_connect(ctx) == -1) {
    std::fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
    return 1;
  }
  modbus_mapping_t* map = modbus_mapping_new_start_address(0, 0, 0, 0, 900, 300, 2000, 1100);
  if (!map) {
    std::fprintf(stderr, "mapping: %s\n", modbus_strerror(errno));
    return 1;
  }
  for (int i = 0; i < map->nb_registers; ++i) map->tab_registers[i] = static_cast<uint16_t>((900 + i) * 13 + 7);
  for (int i = 0; i < map->nb_input_registers; ++i) {
    map->tab_input_registers[i] = static_cast<uint16_t>((2000 + i) * 29 + 3);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
  for (;;) {
    int rc = modbus_receive(ctx, query);
    if (rc > 0) {
      modbus_reply(ctx, query, rc, map);
    } else if (rc == -1 && (errno == EBADF || errno == EIO)) {
      break;
    }
  }
  modbus_mapping_free(map);
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
