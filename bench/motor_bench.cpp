// Motor status over each link that runs on a pseudo-terminal, against the
// simulated devices in a process of their own (so the CPU time measured here
// is the library's and the floor client's alone). Per link, with the devices
// answering at once and with them pacing their replies at the line's rate:
//  - the median round trip of nimbal_get_motor_status, and of a bare floor
//    client that writes the same request bytes and reads the same number of
//    reply bytes over the same pseudo-terminal, in alternating rounds;
//  - the wire time of that exchange at the line's rate, from its bytes;
//  - CPU time (user + system of this process) per call of each.
// Then libmodbus reading the same registers (its own process) as ratios to the
// floor client and to the library, and how long a finger setter call takes.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qz_nimbal_sdk.h"
#include "sim/canfd_hand.h"
#include "sim/protobuf_hand.h"
#include "sim/sim_can_bus.h"
#include "sim/sim_modbus_hand.h"
#include "sim/zqwl_adapter_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

double since_us(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// ---- The simulated devices, in a child process, driven by line commands ----

enum Dev { kRtu = 0, kZqwl = 1, kProtobuf = 2 };

std::string hex(const Bytes& b, size_t from) {
  std::string s;
  char two[3];
  for (size_t i = from; i < b.size(); ++i) {
    std::snprintf(two, sizeof two, "%02X", b[i]);
    s += two;
  }
  return s.empty() ? "-" : s;
}

// Commands: "paths"; "pace <dev> <0|1>"; "mark <dev>" (start of a capture);
// "capture <dev>" -> "CAPTURE <bytes sent since the mark> <bytes received since
// the mark, hex>"; "rate <dev>" -> "RATE <bit/s> <bits per character>".
int serve(FILE* in, FILE* out) {
  nimbal::sim::SimModbusHand hand;
  nimbal::sim::SimCanBus bus;
  nimbal::sim::CanFdHand fd_hand(hand.model());
  fd_hand.attach(bus);
  nimbal::sim::ZqwlAdapterSim zqwl(bus);
  nimbal::sim::ProtobufHand pb;
  nimbal::sim::PtyDevice* devs[] = {&hand.pty(), &zqwl.pty(), &pb.device()};
  size_t mark_rx[3] = {}, mark_tx[3] = {};
  char line[256];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    char word[32] = {};
    int d = 0, v = 0;
    const int n = std::sscanf(line, "%31s %d %d", word, &d, &v);
    if (n >= 2 && (d < 0 || d > 2)) d = 0;
    const std::string w = word;
    if (w == "paths") {
      std::fprintf(out, "PATHS %s %s %s\n", hand.path().c_str(), zqwl.path().c_str(), pb.path().c_str());
    } else if (w == "pace" && n == 3) {
      devs[d]->set_paced(v != 0);
      std::fprintf(out, "OK\n");
    } else if (w == "mark") {
      mark_rx[d] = devs[d]->received().size();
      mark_tx[d] = devs[d]->sent_count();
      std::fprintf(out, "OK\n");
    } else if (w == "capture") {
      usleep(20'000);  // the last reply byte is counted just after it went out
      std::fprintf(out, "CAPTURE %zu %s\n", devs[d]->sent_count() - mark_tx[d],
                   hex(devs[d]->received(), mark_rx[d]).c_str());
    } else if (w == "rate") {
      const auto s = devs[d]->line_settings();
      const int bits = 1 + s.data_bits + (s.parity ? 1 : 0) + (s.two_stop_bits ? 2 : 1);
      std::fprintf(out, "RATE %u %d\n", s.output_rate, bits);
    } else {
      std::fprintf(out, "ERROR\n");
    }
    std::fflush(out);
  }
  return 0;
}

class Sims {
 public:
  Sims() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      std::_Exit(serve(fdopen(down[0], "r"), fdopen(up[1], "w")));
    }
    close(down[0]);
    close(up[1]);
    to_ = fdopen(down[1], "w");
    from_ = fdopen(up[0], "r");
    char a[256], b[256], c[256];
    if (std::sscanf(ask("paths").c_str(), "PATHS %255s %255s %255s", a, b, c) != 3) std::exit(1);
    paths_[kRtu] = a;
    paths_[kZqwl] = b;
    paths_[kProtobuf] = c;
  }
  ~Sims() {
    std::fclose(to_);
    std::fclose(from_);
    waitpid(pid_, nullptr, 0);
  }

  std::string ask(const std::string& command) {
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
    char line[8192] = {};
    if (std::fgets(line, sizeof line, from_) == nullptr) return {};
    return line;
  }
  const std::string& path(Dev d) const { return paths_[d]; }
  void pace(Dev d, bool on) { ask("pace " + std::to_string(d) + (on ? " 1" : " 0")); }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string paths_[3];
};

// ---- The floor client: the same bytes, nothing else ----

class Floor {
 public:
  explicit Floor(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
  ~Floor() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  bool exchange(const Bytes& request, size_t reply_len) {
    for (size_t at = 0; at < request.size();) {
      const ssize_t n = write(fd_, request.data() + at, request.size() - at);
      if (n > 0) {
        at += static_cast<size_t>(n);
      } else if (errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    size_t got = 0;
    while (got < reply_len) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
      const ssize_t n = read(fd_, buf_, sizeof buf_);
      if (n > 0) got += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return true;
  }

 private:
  int fd_;
  uint8_t buf_[4096];
};

// ---- Links ----

struct Link {
  const char* name;
  Dev dev;
  uint32_t rate;  // the rate the library opens the port at
  uint8_t slave;
  int rounds;
  int per_round;
  std::function<DeviceHandler*(const std::string& path)> open;
  std::function<void(DeviceHandler*)> close;
};

struct Figures {
  double lib_rtt = -1, floor_rtt = -1, wire = -1, lib_cpu = -1, floor_cpu = -1;
  size_t request = 0, reply = 0;
};

bool call(DeviceHandler* h, uint8_t slave) {
  CMotorStatusData* s = nimbal_get_motor_status(h, slave);
  if (s == nullptr) return false;
  free_motor_status_data(s);
  return true;
}

Bytes unhex(const char* s) {
  Bytes b;
  for (; s[0] && s[1] && s[0] != '-'; s += 2) {
    const char two[3] = {s[0], s[1], 0};
    b.push_back(static_cast<uint8_t>(std::strtoul(two, nullptr, 16)));
  }
  return b;
}

bool measure(Sims& sims, const Link& link, bool paced, Figures& f) {
  sims.pace(link.dev, paced);
  DeviceHandler* h = link.open(sims.path(link.dev));
  if (h == nullptr) return false;
  bool fine = true;
  for (int i = 0; i < 5 && fine; ++i) fine = call(h, link.slave);

  // One exchange as it crossed the line.
  const std::string d = std::to_string(link.dev);
  sims.ask("mark " + d);
  fine = fine && call(h, link.slave);
  size_t reply_len = 0;
  char hexbuf[8192] = {};
  if (std::sscanf(sims.ask("capture " + d).c_str(), "CAPTURE %zu %8191s", &reply_len, hexbuf) != 2) fine = false;
  const Bytes request = unhex(hexbuf);
  unsigned rate = 0;
  int bits = 0;
  if (std::sscanf(sims.ask("rate " + d).c_str(), "RATE %u %d", &rate, &bits) != 2 || rate == 0) fine = false;

  Floor floor(sims.path(link.dev));
  fine = fine && floor.ok() && !request.empty() && reply_len > 0;
  for (int i = 0; i < 5 && fine; ++i) fine = floor.exchange(request, reply_len);

  std::vector<double> lib, flo;
  double lib_cpu = 0, floor_cpu = 0;
  for (int r = 0; r < link.rounds && fine; ++r) {
    double c0 = cpu_us();
    for (int i = 0; i < link.per_round && fine; ++i) {
      const auto t0 = Clock::now();
      fine = call(h, link.slave);
      lib.push_back(since_us(t0));
    }
    double c1 = cpu_us();
    for (int i = 0; i < link.per_round && fine; ++i) {
      const auto t0 = Clock::now();
      fine = floor.exchange(request, reply_len);
      flo.push_back(since_us(t0));
    }
    double c2 = cpu_us();
    lib_cpu += c1 - c0;
    floor_cpu += c2 - c1;
  }
  link.close(h);
  sims.pace(link.dev, false);
  if (!fine) return false;
  f.lib_rtt = median(lib);
  f.floor_rtt = median(flo);
  f.lib_cpu = lib_cpu / static_cast<double>(lib.size());
  f.floor_cpu = floor_cpu / static_cast<double>(flo.size());
  f.request = request.size();
  f.reply = reply_len;
  f.wire = static_cast<double>((request.size() + reply_len) * static_cast<size_t>(bits)) * 1e6 / rate;
  return true;
}

double libmodbus_median_us(const std::string& port, int count) {
#ifdef NIMBAL_LIBMODBUS_RTT
  std::string cmd = std::string(NIMBAL_LIBMODBUS_RTT) + " " + port + " 115200 " + std::to_string(count);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  double value = -1;
  if (std::fscanf(p, "MEDIAN_US %lf", &value) != 1) value = -1;
  pclose(p);
  return value;
#else
  (void)port;
  (void)count;
  return -1;
#endif
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace

int main() {
  Sims sims;  // forked before the library starts any thread

  auto modbus = [](uint32_t rate) {
    return [rate](const std::string& p) { return modbus_open(p.c_str(), rate); };
  };
  const std::vector<Link> links = {
      {"Modbus RTU 115200", kRtu, 115200, 1, 100, 10, modbus(115200), [](DeviceHandler* h) { modbus_close(h); }},
      {"Modbus RTU 1M", kRtu, 1'000'000, 1, 100, 10, modbus(1'000'000), [](DeviceHandler* h) { modbus_close(h); }},
      {"CAN FD ZQWL 6M", kZqwl, 6'000'000, 1, 100, 10,
       [](const std::string& p) -> DeviceHandler* {
         if (init_zqwl_canfd(p.c_str(), 1'000'000, 5'000'000) != 0) return nullptr;
         return init_device_handler(PROTOCOL_CAN_FD, 1);
       },
       [](DeviceHandler* h) {
         close_device_handler(h, PROTOCOL_CAN_FD);
         close_zqwl();
       }},
      {"protobuf 115200", kProtobuf, 115200, 10, 4, 5,
       [](const std::string& p) { return protobuf_open(p.c_str(), 10, 115200); },
       [](DeviceHandler* h) { protobuf_close(h); }},
  };

  std::printf("%-18s %-5s %10s %10s %7s %9s %8s %8s %8s %8s %7s %9s\n", "link", "pace", "lib rtt", "floor rtt",
              "lib/flr", "wire", "lib/wire", "flr/wire", "lib cpu", "flr cpu", "cpu l/f", "req+rep");
  std::printf("%-18s %-5s %10s %10s %7s %9s %8s %8s %8s %8s %7s %9s\n", "", "", "us", "us", "", "us", "", "", "us/call",
              "us/call", "", "bytes");
  std::vector<std::string> goals;
  double rtu_lib = -1, rtu_floor = -1, rtu_paced_lib = -1, rtu_paced_floor = -1;
  for (const Link& link : links) {
    for (bool paced : {false, true}) {
      Link l = link;
      // Paced rounds at 115200 take milliseconds each.
      if (paced && link.rate < 1'000'000 && link.dev == kRtu) l.rounds = 30;
      Figures f;
      if (!measure(sims, l, paced, f)) {
        std::printf("%-18s %-5s failed\n", link.name, paced ? "on" : "off");
        continue;
      }
      std::printf("%-18s %-5s %10.1f %10.1f %7.3f %9.1f %8.3f %8.3f %8.2f %8.2f %7.2f %4zu+%-4zu\n", link.name,
                  paced ? "on" : "off", f.lib_rtt, f.floor_rtt, f.lib_rtt / f.floor_rtt, f.wire, f.lib_rtt / f.wire,
                  f.floor_rtt / f.wire, f.lib_cpu, f.floor_cpu, f.lib_cpu / f.floor_cpu, f.request, f.reply);
      char g[256];
      if (paced && link.dev == kRtu) {
        const double goal = link.rate == 115200 ? 1.05 : 1.25;
        std::snprintf(g, sizeof g, "%s, paced: round trip %.3f x wire (goal <= %.2f): %s", link.name,
                      f.lib_rtt / f.wire, goal, verdict(f.lib_rtt / f.wire <= goal));
        goals.push_back(g);
      }
      if (paced && link.dev == kZqwl) {
        std::snprintf(g, sizeof g, "%s, paced: round trip %.3f x floor (goal <= 1.30): %s", link.name,
                      f.lib_rtt / f.floor_rtt, verdict(f.lib_rtt / f.floor_rtt <= 1.30));
        goals.push_back(g);
      }
      if (!paced) {
        std::snprintf(g, sizeof g, "%s, unpaced: round trip %.3f x floor (goal <= 1.10): %s", link.name,
                      f.lib_rtt / f.floor_rtt, verdict(f.lib_rtt / f.floor_rtt <= 1.10));
        goals.push_back(g);
        std::snprintf(g, sizeof g, "%s: CPU %.2f us per call (goal <= 20): %s; %.2f x floor's (goal <= 1.5): %s",
                      link.name, f.lib_cpu, verdict(f.lib_cpu <= 20), f.lib_cpu / f.floor_cpu,
                      verdict(f.lib_cpu / f.floor_cpu <= 1.5));
        goals.push_back(g);
      }
      if (link.dev == kRtu && link.rate == 115200) (paced ? rtu_paced_lib : rtu_lib) = f.lib_rtt;
      if (link.dev == kRtu && link.rate == 115200) (paced ? rtu_paced_floor : rtu_floor) = f.floor_rtt;
    }
  }
  std::printf("\nGoals:\n");
  for (const auto& g : goals) std::printf("  %s\n", g.c_str());

  // libmodbus on the same hand and line (its own process, our port closed).
  std::printf("\nlibmodbus reading the same 24 registers at 115200, median round trip:\n");
  for (bool paced : {false, true}) {
    sims.pace(kRtu, paced);
    const double theirs = libmodbus_median_us(sims.path(kRtu), paced ? 100 : 500);
    const double ours = paced ? rtu_paced_lib : rtu_lib;
    const double floor = paced ? rtu_paced_floor : rtu_floor;
    if (theirs < 0) {
      std::printf("  pace %-3s: libmodbus not available\n", paced ? "on" : "off");
      continue;
    }
    std::printf("  pace %-3s: libmodbus %.1f us = %.3f x floor; ours %.1f us = %.3f x floor = %.3f x libmodbus\n",
                paced ? "on" : "off", theirs, theirs / floor, ours, ours / floor, ours / theirs);
  }
  sims.pace(kRtu, false);

  // A finger setter call returns before its frame went out.
  constexpr int kSetters = 20000;
  DeviceHandler* h = modbus_open(sims.path(kRtu).c_str(), 115200);
  if (h == nullptr) return 1;
  std::vector<double> setters;
  for (int i = 0; i < kSetters; ++i) {
    const auto t0 = Clock::now();
    nimbal_set_finger_position(h, 1, FINGER_INDEX, static_cast<uint16_t>(i % 1000));
    setters.push_back(since_us(t0));
    if (i % 100 == 99) call(h, 1);  // let the queue drain now and then: one call at a time matters too
  }
  modbus_close(h);
  std::printf("\nfinger setter call return median: %.2f us (goal <= 5)\n", median(setters));
  return 0;
}
