// A Modbus RTU client built on libmodbus, as an independent peer for the
// simulated hand. Usage: nimbal_modbus_client <device> <baud> <op>...
// Ops: h:<slave>:<address>:<count> (read holding), i:... (read input),
//      w:<slave>:<address>:<value> (write one), m:<slave>:<address>:<v>,<v>,...
// Prints one line per op: "ok [values...]", "exception <code>" or "error <text>".
#include <modbus/modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

void report(int rc, const uint16_t* values, int count) {
  if (rc == -1) {
    if (errno > MODBUS_ENOBASE && errno <= EMBXGTAR) {  // the exception codes libmodbus names
      std::printf("exception %d\n", errno - MODBUS_ENOBASE);
    } else {
      std::printf("error %s\n", modbus_strerror(errno));
    }
    return;
  }
  std::printf("ok");
  for (int i = 0; i < count; ++i) std::printf(" %u", values[i]);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <device> <baud> <op>...\n", argv[0]);
    return 2;
  }
  modbus_t* ctx = modbus_new_rtu(argv[1], std::atoi(argv[2]), 'N', 8, 1);
  if (!ctx || modbus_connect(ctx) == -1) {
    std::fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
    return 1;
  }
  modbus_set_response_timeout(ctx, 1, 0);
  for (int a = 3; a < argc; ++a) {
    auto f = split(argv[a], ':');
    if (f.size() != 4) {
      std::fprintf(stderr, "bad op %s\n", argv[a]);
      return 2;
    }
    modbus_set_slave(ctx, std::atoi(f[1].c_str()));
    int address = std::atoi(f[2].c_str());
    uint16_t values[MODBUS_MAX_READ_REGISTERS];
    if (f[0] == "h" || f[0] == "i") {
      int count = std::atoi(f[3].c_str());
      int rc = f[0] == "h" ? modbus_read_registers(ctx, address, count, values)
                           : modbus_read_input_registers(ctx, address, count, values);
      report(rc, values, count);
    } else if (f[0] == "w") {
      report(modbus_write_register(ctx, address, std::atoi(f[3].c_str())), nullptr, 0);
    } else if (f[0] == "m") {
      std::vector<uint16_t> v;
      for (const auto& s : split(f[3], ',')) v.push_back(static_cast<uint16_t>(std::atoi(s.c_str())));
      report(modbus_write_registers(ctx, address, static_cast<int>(v.size()), v.data()), nullptr, 0);
    } else {
      std::fprintf(stderr, "bad op %s\n", argv[a]);
      return 2;
    }
    std::fflush(stdout);
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
