// Achieved rate of a basic data collector at 100 Hz, 500 Hz and 1 kHz
// against the simulated hand on a pseudo-terminal, while a host thread
// drains its buffer. The gaps between the motor reads are measured where
// the hand receives them. Goal: >= 99 % of the configured rate, p99 gap <=
// interval + 1 ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "qz_nimbal_sdk.h"
#include "sim/sim_modbus_hand.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

struct Figures {
  uint32_t rate = 0;
  size_t reads = 0;
  double achieved_hz = 0, p50_us = 0, p99_us = 0, max_us = 0;
  size_t drained = 0;
};

Figures run(DeviceHandler* h, nimbal::sim::SimModbusHand& hand, uint32_t rate, std::chrono::seconds length) {
  MotorBuffer* motor = motor_buffer_new(1000);
  DataCollectorHandle* c = data_collector_new_basic(h, motor, 1, rate, 0);
  std::atomic<bool> draining{true};
  size_t drained = 0;
  std::thread host([&] {
    static CMotorStatusData out[1000];
    while (draining.load()) {
      size_t n = 0;
      motor_buffer_pop_all(motor, out, 1000, &n);
      drained += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  hand.model().clear_requests();
  data_collector_start(c);
  std::this_thread::sleep_for(length);
  data_collector_stop(c);
  data_collector_wait(c);
  draining.store(false);
  host.join();
  data_collector_free(c);
  motor_buffer_free(motor);

  const auto times = hand.model().request_times();
  Figures f;
  f.rate = rate;
  f.reads = times.size();
  f.drained = drained;
  if (times.size() < 3) return f;
  std::vector<double> gaps;
  for (size_t i = 1; i < times.size(); ++i) {
    gaps.push_back(std::chrono::duration<double, std::micro>(times[i] - times[i - 1]).count());
  }
  const double span_s = std::chrono::duration<double>(times.back() - times.front()).count();
  f.achieved_hz = static_cast<double>(times.size() - 1) / span_s;
  f.p50_us = percentile(gaps, 0.50);
  f.p99_us = percentile(gaps, 0.99);
  f.max_us = *std::max_element(gaps.begin(), gaps.end());
  return f;
}

// The machine's own share: a plain thread sleeping to 1 ms deadlines (no
// device, no library) for the same length, as a ceiling under load.
void machine_baseline(std::chrono::seconds length) {
  std::vector<double> late;
  auto deadline = Clock::now();
  const auto end = deadline + length;
  while (deadline < end) {
    deadline += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(deadline);
    late.push_back(std::chrono::duration<double, std::micro>(Clock::now() - deadline).count());
  }
  std::printf("machine: wake-up lateness of a plain 1 ms sleeper: p50 %.1f us, p99 %.1f us, max %.1f us\n",
              percentile(late, 0.50), percentile(late, 0.99), percentile(late, 1.0));
}

}  // namespace

int main() {
  nimbal::sim::SimModbusHand hand;
  DeviceHandler* h = modbus_open(hand.path().c_str(), 115200);
  if (h == nullptr) return 1;
  std::printf("rate_hz  reads  achieved_hz  achieved_%%  p50_gap_us  p99_gap_us  max_gap_us  goal\n");
  bool all = true;
  for (uint32_t rate : {100u, 500u, 1000u}) {
    const Figures f = run(h, hand, rate, std::chrono::seconds(rate == 100 ? 10 : 5));
    const double interval_us = 1e6 / rate;
    const double share = 100.0 * f.achieved_hz / rate;
    const bool met = share >= 99.0 && f.p99_us <= interval_us + 1000.0;
    all = all && met;
    std::printf("%7u  %5zu  %11.2f  %9.2f  %10.1f  %10.1f  %10.1f  %s\n", f.rate, f.reads, f.achieved_hz, share,
                f.p50_us, f.p99_us, f.max_us, met ? "met" : "MISSED");
  }
  modbus_close(h);
  machine_baseline(std::chrono::seconds(3));
  return all ? 0 : 2;
}
