// Against the simulated hand on a pseudo-terminal, in one run:
//  (a) median round trip of nimbal_get_motor_status,
//  (b) median round trip of libmodbus reading the same registers (its own process),
//  (c) median time for a finger setter call to return.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "qz_nimbal_sdk.h"
#include "sim/sim_modbus_hand.h"

namespace {

using Clock = std::chrono::steady_clock;

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double libmodbus_median_us(const std::string& port, int count) {
  std::string cmd = std::string(NIMBAL_LIBMODBUS_RTT) + " " + port + " 115200 " + std::to_string(count);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  double value = -1;
  if (fscanf(p, "MEDIAN_US %lf", &value) != 1) value = -1;
  pclose(p);
  return value;
}

}  // namespace

int main() {
  constexpr int kReads = 500;
  constexpr int kSetters = 20000;
  nimbal::sim::SimModbusHand hand;

  DeviceHandler* h = modbus_open(hand.path().c_str(), 115200);
  if (h == nullptr) return 1;
  std::vector<double> reads;
  for (int i = 0; i < kReads + 20; ++i) {
    auto t0 = Clock::now();
    CMotorStatusData* s = nimbal_get_motor_status(h, 1);
    auto t1 = Clock::now();
    if (s == nullptr) return 1;
    free_motor_status_data(s);
    if (i >= 20) reads.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }

  std::vector<double> setters;
  for (int i = 0; i < kSetters; ++i) {
    auto t0 = Clock::now();
    nimbal_set_finger_position(h, 1, FINGER_INDEX, static_cast<uint16_t>(i % 1000));
    auto t1 = Clock::now();
    setters.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (i % 100 == 99) {  // let the queue drain now and then: one call at a time matters too
      CMotorStatusData* s = nimbal_get_motor_status(h, 1);
      free_motor_status_data(s);
    }
  }
  modbus_close(h);

  double ours = median_us(reads);
  double theirs = libmodbus_median_us(hand.path(), kReads);
  double setter = median_us(setters);
  std::printf("(a) nimbal_get_motor_status median round trip: %.1f us\n", ours);
  std::printf("(b) libmodbus modbus_read_input_registers median round trip: %.1f us\n", theirs);
  std::printf("    ratio (a)/(b): %.3f (goal <= 0.5)\n", theirs > 0 ? ours / theirs : -1.0);
  std::printf("(c) finger setter call return median: %.2f us (goal <= 5)\n", setter);
  return 0;
}
