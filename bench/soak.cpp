// Soak: 8 host threads mix getters, setters and data collectors on several
// handles over several links for a set time (60 s unless --seconds N), then
// check that every thread ended within a bound after the stop, that resident
// memory did not grow after warm-up beyond a stated tolerance, and that every
// item the collectors pushed was drained or is still queued. Prints the
// operations per second per link and the resident memory before and after;
// exits non-zero when a check fails.
//
// The host Modbus callbacks are process-wide and would take over every Modbus
// handle, so that link runs in a child process of its own (with the ZQWL
// adapter); the parent runs RTU, CAN FD through the host CAN callbacks and
// protobuf. Each process runs its own 8 threads and its own checks.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logging.h"
#include "qz_nimbal_sdk.h"
#include "sim/can_host.h"
#include "sim/canfd_hand.h"
#include "sim/modbus_hand_model.h"
#include "sim/modbus_host_front.h"
#include "sim/protobuf_hand.h"
#include "sim/sim_can_bus.h"
#include "sim/sim_modbus_hand.h"
#include "sim/zqwl_adapter_sim.h"

namespace n = nimbal;
namespace sim = nimbal::sim;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr size_t kThreads = 8;
constexpr size_t kQueueLimit = 1000;                  // the collectors' per-queue limit
constexpr milliseconds kStopBound{10'000};            // every thread ends within this after the stop
constexpr size_t kRssToleranceBytes = 4u << 20;       // growth allowed after warm-up
constexpr milliseconds kRestartEvery{1500};           // collector stop / wait / start under load
constexpr uint8_t kBasicSlave = 1;
constexpr uint8_t kTouchSlave = 11;
constexpr uint8_t kProtobufSlave = 10;

size_t rss_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

double mib(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The counts of one "Collection Stats" line, which a collector logs as its
// thread ends.
struct RunCounts {
  uint64_t motor = 0, touch = 0;
};

std::optional<RunCounts> parse_stats(const std::string& line) {
  if (line.rfind("Collection Stats", 0) != 0) return std::nullopt;
  RunCounts c;
  unsigned long long m = 0, t = 0;
  const char* motor = std::strstr(line.c_str(), "Motor: success=");
  const char* touch = std::strstr(line.c_str(), "Touch: success=");
  if (motor == nullptr || std::sscanf(motor, "Motor: success=%llu", &m) != 1) return std::nullopt;
  if (touch != nullptr && std::sscanf(touch, "Touch: success=%llu", &t) == 1) c.touch = t;
  c.motor = m;
  return c;
}

// One collector with its buffers, and its item books.
struct Collector {
  DataCollectorHandle* handle = nullptr;
  MotorBuffer* motor = nullptr;
  TouchBuffer* touch = nullptr;  // capacitive collectors only
  uint64_t pushed_motor = 0, pushed_touch = 0;  // from the stats lines of ended runs
  uint64_t drained_motor = 0;
  std::array<uint64_t, 5> drained_touch{};
  bool full_pop = false;  // a pop came back full: items may have been dropped unseen
  uint64_t runs = 0, lost_runs = 0;  // runs that ended without a stats line

  void drain() {
    static thread_local std::vector<CMotorStatusData> motor_out(kQueueLimit);
    size_t got = 0;
    if (motor_buffer_pop_all(motor, motor_out.data(), kQueueLimit, &got) == 0) {
      drained_motor += got;
      full_pop = full_pop || got >= kQueueLimit;
    }
    if (touch == nullptr) return;
    static thread_local std::vector<CTouchFingerItem> touch_out(5 * kQueueLimit);
    CTouchFingerItem* outs[5];
    size_t max[5], counts[5];
    for (size_t f = 0; f < 5; ++f) {
      outs[f] = touch_out.data() + f * kQueueLimit;
      max[f] = kQueueLimit;
    }
    if (touch_buffer_pop_all(touch, outs, max, counts) == 0) {
      for (size_t f = 0; f < 5; ++f) {
        drained_touch[f] += counts[f];
        full_pop = full_pop || counts[f] >= kQueueLimit;
      }
    }
  }
};

// Collector stops are serialised so that the one stats line logged while a
// capture is open belongs to the collector being stopped.
std::mutex g_stop_mu;

void stop_and_book(Collector& c) {
  std::lock_guard lk(g_stop_mu);
  n::LogCapture capture;
  data_collector_stop(c.handle);
  data_collector_wait(c.handle);
  ++c.runs;
  bool seen = false;
  for (const n::LogRecord& r : capture.records()) {
    if (auto counts = parse_stats(r.message)) {
      c.pushed_motor += counts->motor;
      c.pushed_touch += counts->touch;
      seen = true;
      break;
    }
  }
  if (!seen) ++c.lost_runs;
}

// One handle on one link, with its operation counts.
struct Link {
  std::string name;
  DeviceHandler* handle = nullptr;
  uint8_t protocol = PROTOCOL_MODBUS;
  uint8_t slave = kBasicSlave;
  std::unique_ptr<Collector> collector;
  std::atomic<uint64_t> getters{0}, setters{0}, failed_getters{0};
};

struct Run {
  std::vector<std::unique_ptr<Link>> links;
  std::function<void()> housekeeping;  // forgets what the simulated devices recorded
};

void worker(Link& link, bool owns_collector, size_t index, const std::atomic<bool>& stop) {
  uint32_t rng = 0x9E3779B9u * static_cast<uint32_t>(index + 1);
  auto next_restart = Clock::now() + kRestartEvery;
  uint16_t position = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    rng = rng * 1664525u + 1013904223u;
    const uint32_t pick = (rng >> 16) % 10;
    if (pick < 6) {
      CMotorStatusData* s = nimbal_get_motor_status(link.handle, link.slave);
      if (s == nullptr) link.failed_getters.fetch_add(1, std::memory_order_relaxed);
      free_motor_status_data(s);
      link.getters.fetch_add(1, std::memory_order_relaxed);
    } else if (pick < 8) {
      (void)nimbal_get_voltage(link.handle, link.slave);
      link.getters.fetch_add(1, std::memory_order_relaxed);
    } else {
      // A spawned setter, then a getter behind it in the handle's order, so
      // the setters never pile up faster than the link carries them.
      position = static_cast<uint16_t>((position + 97) % 1000);
      nimbal_set_finger_position(link.handle, link.slave, static_cast<Finger>((rng >> 8) % 5), position);
      link.setters.fetch_add(1, std::memory_order_relaxed);
      CMotorStatusData* s = nimbal_get_motor_status(link.handle, link.slave);
      if (s == nullptr) link.failed_getters.fetch_add(1, std::memory_order_relaxed);
      free_motor_status_data(s);
      link.getters.fetch_add(1, std::memory_order_relaxed);
    }
    if (owns_collector && link.collector) {
      Collector& c = *link.collector;
      c.drain();
      if (Clock::now() >= next_restart) {
        stop_and_book(c);
        c.drain();
        data_collector_start(c.handle);
        next_restart = Clock::now() + kRestartEvery;
      }
    }
  }
}

std::unique_ptr<Collector> basic_collector(DeviceHandler* h, uint8_t slave, uint32_t hz) {
  auto c = std::make_unique<Collector>();
  c->motor = motor_buffer_new(kQueueLimit);
  c->handle = data_collector_new_basic(h, c->motor, slave, hz, 0);
  return c;
}

std::unique_ptr<Collector> touch_collector(DeviceHandler* h, uint8_t slave, uint32_t hz, uint32_t touch_hz) {
  auto c = std::make_unique<Collector>();
  c->motor = motor_buffer_new(kQueueLimit);
  c->touch = touch_buffer_new(kQueueLimit);
  c->handle = data_collector_new_capacitive(h, c->motor, c->touch, slave, hz, touch_hz, 0);
  return c;
}

// The soak of one process over its links; true when every check passed.
bool soak(const char* label, Run& run, seconds length) {
  for (auto& l : run.links) {
    if (l->handle == nullptr) {
      std::printf("[%s] %s: the handle did not open\n", label, l->name.c_str());
      return false;
    }
    if (l->collector && (l->collector->handle == nullptr || data_collector_start(l->collector->handle) != 0)) {
      std::printf("[%s] %s: the collector did not start\n", label, l->name.c_str());
      return false;
    }
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<size_t> finished{0};
  for (size_t i = 0; i < kThreads; ++i) {
    Link& link = *run.links[i % run.links.size()];
    const bool owner = i < run.links.size();
    threads.emplace_back([&, i, owner] {
      worker(link, owner, i, stop);
      finished.fetch_add(1);
    });
  }

  // Warm-up: a third of the run, at most 10 s.
  const auto start = Clock::now();
  const auto warm = std::min<Clock::duration>(length / 3, seconds(10));
  const auto end = start + length;
  auto next_housekeeping = start + seconds(1);
  std::optional<size_t> rss_warm;
  const size_t rss_start = rss_bytes();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(50));
    if (Clock::now() >= next_housekeeping) {
      run.housekeeping();
      next_housekeeping += seconds(1);
    }
    if (!rss_warm && Clock::now() >= start + warm) {
      run.housekeeping();
      rss_warm = rss_bytes();
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  // Stop; a watchdog ends the process when a thread does not finish in time.
  stop.store(true);
  const auto stopped_at = Clock::now();
  std::mutex wd_mu;
  std::condition_variable wd_cv;
  bool joined = false;
  std::thread watchdog([&] {
    std::unique_lock lk(wd_mu);
    if (!wd_cv.wait_for(lk, kStopBound, [&] { return joined; })) {
      std::printf("[%s] FAIL deadlock: %zu of %zu threads finished %lld ms after the stop\n", label,
                  finished.load(), kThreads, static_cast<long long>(kStopBound.count()));
      std::fflush(stdout);
      _exit(3);
    }
  });
  for (auto& t : threads) t.join();
  for (auto& l : run.links) {
    if (l->collector) stop_and_book(*l->collector);
  }
  {
    std::lock_guard lk(wd_mu);
    joined = true;
  }
  wd_cv.notify_all();
  watchdog.join();
  const double ended_ms = std::chrono::duration<double, std::milli>(Clock::now() - stopped_at).count();

  run.housekeeping();
  const size_t rss_end = rss_bytes();
  const size_t rss_base = rss_warm.value_or(rss_start);
  const bool rss_ok = rss_end <= rss_base + kRssToleranceBytes;

  bool books_ok = true;
  std::printf("[%s] %.1f s, %zu threads and the collectors all ended %.1f ms after the stop (bound %lld ms)\n",
              label, elapsed, kThreads, ended_ms, static_cast<long long>(kStopBound.count()));
  for (auto& l : run.links) {
    const double g = static_cast<double>(l->getters.load()), s = static_cast<double>(l->setters.load());
    std::printf("[%s] %-22s getters %8.0f/s  setters %7.0f/s  total %8.0f/s  failed getters %llu\n", label,
                l->name.c_str(), g / elapsed, s / elapsed, (g + s) / elapsed,
                static_cast<unsigned long long>(l->failed_getters.load()));
    if (!l->collector) continue;
    Collector& c = *l->collector;
    const uint64_t left_motor = motor_buffer_len(c.motor);
    const bool motor_ok = c.pushed_motor == c.drained_motor + left_motor;
    std::printf("[%s] %-22s collector: %llu runs, motor pushed %llu = drained %llu + dropped 0 + left %llu: %s\n",
                label, l->name.c_str(), static_cast<unsigned long long>(c.runs),
                static_cast<unsigned long long>(c.pushed_motor), static_cast<unsigned long long>(c.drained_motor),
                static_cast<unsigned long long>(left_motor), motor_ok ? "ok" : "FAIL");
    books_ok = books_ok && motor_ok;
    if (c.touch != nullptr) {
      size_t left[5] = {};
      touch_buffer_len_all(c.touch, left);
      for (size_t f = 0; f < 5; ++f) {
        const bool ok = c.pushed_touch == c.drained_touch[f] + left[f];
        books_ok = books_ok && ok;
        std::printf("[%s] %-22s   touch finger %zu pushed %llu = drained %llu + dropped 0 + left %zu: %s\n", label,
                    l->name.c_str(), f, static_cast<unsigned long long>(c.pushed_touch),
                    static_cast<unsigned long long>(c.drained_touch[f]), left[f], ok ? "ok" : "FAIL");
      }
    }
    if (c.full_pop) {
      // A queue reached its limit between two drains: drops cannot be ruled out.
      std::printf("[%s] %-22s FAIL a queue reached its limit between drains\n", label, l->name.c_str());
      books_ok = false;
    }
    if (c.lost_runs != 0) {
      std::printf("[%s] %-22s FAIL %llu collector runs ended without their statistics\n", label, l->name.c_str(),
                  static_cast<unsigned long long>(c.lost_runs));
      books_ok = false;
    }
  }
  std::printf("[%s] resident memory: start %.2f MiB, after warm-up %.2f MiB, end %.2f MiB; growth %+.2f MiB "
              "(tolerance %.2f MiB): %s\n",
              label, mib(rss_start), mib(rss_base), mib(rss_end),
              (static_cast<double>(rss_end) - static_cast<double>(rss_base)) / (1024.0 * 1024.0),
              mib(kRssToleranceBytes), rss_ok ? "ok" : "FAIL");
  std::printf("[%s] items accounted for: %s\n", label, books_ok ? "ok" : "FAIL");
  std::fflush(stdout);

  for (auto& l : run.links) {
    if (l->collector) {
      data_collector_free(l->collector->handle);
      motor_buffer_free(l->collector->motor);
      touch_buffer_free(l->collector->touch);
    }
    close_device_handler(l->handle, static_cast<ProtocolType>(l->protocol));
    l->handle = nullptr;
  }
  return rss_ok && books_ok;
}

std::unique_ptr<Link> link_of(std::string name, DeviceHandler* h, uint8_t protocol, uint8_t slave) {
  auto l = std::make_unique<Link>();
  l->name = std::move(name);
  l->handle = h;
  l->protocol = protocol;
  l->slave = slave;
  return l;
}

// RTU over a pseudo-terminal, CAN FD through the host CAN callbacks, protobuf.
bool serial_links(seconds length) {
  sim::SimModbusHand rtu_hand({{kBasicSlave, n::HardwareType::Tesso2Basic}, {kTouchSlave, n::HardwareType::Tesso2Touch}});
  sim::ModbusHandModel fd_model;
  fd_model.add_slave(kBasicSlave, n::HardwareType::Tesso2Basic);
  sim::CanFdHand fd_hand(fd_model);
  sim::CanHostBus host_bus(fd_hand);
  sim::ProtobufHand pb_hand;

  Run run;
  auto rtu = link_of("RTU", modbus_open(rtu_hand.path().c_str(), 115200), PROTOCOL_MODBUS, kBasicSlave);
  if (rtu->handle != nullptr) {
    nimbal_set_hardware_type(rtu->handle, kTouchSlave, static_cast<CHardwareType>(11));
    rtu->collector = touch_collector(rtu->handle, kTouchSlave, 200, 50);
  }
  auto fd = link_of("CAN FD host callbacks", init_device_handler(PROTOCOL_CAN_FD, 1), PROTOCOL_CAN_FD, kBasicSlave);
  if (fd->handle != nullptr) fd->collector = basic_collector(fd->handle, kBasicSlave, 200);
  auto pb = link_of("protobuf", protobuf_open(pb_hand.path().c_str(), kProtobufSlave, 115200), PROTOCOL_PROTOBUF,
                    kProtobufSlave);
  run.links.push_back(std::move(rtu));
  run.links.push_back(std::move(fd));
  run.links.push_back(std::move(pb));
  run.housekeeping = [&] {
    rtu_hand.model().clear_requests();
    rtu_hand.front().clear_frames();
    rtu_hand.pty().clear_received();
    fd_model.clear_requests();
    fd_hand.clear_received();
    host_bus.clear_sent();
    pb_hand.clear_requests();
  };
  return soak("serial", run, length);
}

// The host Modbus callbacks, and CAN FD through the simulated ZQWL adapter.
bool callback_links(seconds length) {
  sim::SimModbusHand modbus_hand;
  sim::ModbusHostFront front(modbus_hand.model(), sim::ModbusHostFront::Mode::ReadWriteCallbacks);
  sim::ModbusHandModel fd_model;
  fd_model.add_slave(kBasicSlave, n::HardwareType::Tesso2Basic);
  sim::SimCanBus bus;
  sim::CanFdHand fd_hand(fd_model);
  fd_hand.attach(bus);
  sim::ZqwlAdapterSim zqwl(bus);

  Run run;
  // With the callbacks set, the handle's traffic goes through them, not the port.
  auto host = link_of("host Modbus callbacks", modbus_open(modbus_hand.path().c_str(), 115200), PROTOCOL_MODBUS,
                      kBasicSlave);
  if (host->handle != nullptr) host->collector = basic_collector(host->handle, kBasicSlave, 200);
  CDetectedDevice rec{};
  rec.protocol = PROTOCOL_CAN_FD;
  rec.port_name = const_cast<char*>(zqwl.path().c_str());
  rec.slave_id = kBasicSlave;
  rec.hardware_type = 10;
  rec.sku_type = SKU_MEDIUM_RIGHT;
  auto z = link_of("ZQWL CAN FD", init_from_detected(&rec), PROTOCOL_CAN_FD, kBasicSlave);
  if (z->handle != nullptr) z->collector = basic_collector(z->handle, kBasicSlave, 200);
  run.links.push_back(std::move(host));
  run.links.push_back(std::move(z));
  run.housekeeping = [&] {
    modbus_hand.model().clear_requests();
    fd_model.clear_requests();
    fd_hand.clear_received();
    bus.clear_transmitted();
    zqwl.clear_received();
  };
  const bool ok = soak("callbacks", run, length);
  close_zqwl();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  long secs = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      secs = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N]   (60 by default)\n", argv[0]);
      return 2;
    }
  }
  if (secs < 1) secs = 1;
  const seconds length(secs);
  std::fflush(stdout);
  // The callback link gets a process of its own (see the top of the file).
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    const bool ok = callback_links(length);
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  const bool ok = serial_links(length);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return 2;
  const bool child_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!child_ok) std::printf("[callbacks] FAIL (exit status %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::printf("soak: %s\n", ok && child_ok ? "passed" : "FAILED");
  return ok && child_ok ? 0 : 1;
}
