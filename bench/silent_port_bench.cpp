// What a serial port without a hand costs the auto-detect's serial scans: the
// Modbus port scan (five rates, ten unanswered ids, five settle pauses) and
// the protobuf probe, with the real pauses, on a silent pseudo-terminal.
// Also the quick device-config detections of both generations. Prints the
// median and the range of a few runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "connect/modbus_detect.h"
#include "connect/protobuf_probe.h"
#include "connect/serial_scan.h"
#include "sim/pty_device.h"

using namespace nimbal;
using Clock = std::chrono::steady_clock;

namespace {

void measure(const char* name, int runs, const std::function<void()>& op) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    op();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s median %7.1f ms  (min %7.1f, max %7.1f, %d runs)\n", name, ms[ms.size() / 2], ms.front(),
              ms.back(), runs);
}

}  // namespace

int main() {
  sim::PtyDevice silent;
  const std::string port = silent.path();
  measure("scan_modbus, silent port", 5, [&] { scan_modbus(port, true); });
  measure("get_motorboard_info, silent port", 5, [&] {
    try {
      get_motorboard_info(port);
    } catch (const std::exception&) {
    }
  });
  measure("scan_modbus + scan_protobuf", 5, [&] {
    scan_modbus(port, true);
    scan_protobuf(port);
  });
  struct Detection {
    const char* name;
    nimbal::HandGeneration generation;
  };
  for (const Detection& d : {Detection{"quick Tesso2 detection, silent", nimbal::HandGeneration::Tesso2},
                             Detection{"quick Tesso1 detection, silent", nimbal::HandGeneration::Tesso1}}) {
    measure(d.name, 5, [&] {
      try {
        detect_modbus_on_port(port, d.generation, true);
      } catch (const std::exception&) {
      }
    });
  }
  return 0;
}
