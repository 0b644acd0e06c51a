// Times a second-generation update of a 256 KiB image over each link against
// the simulated bootloader, beside the time its frames would take on the wire
// (the simulated links add none) and the update's fixed pauses (there are
// none on these paths). Goal: within 1.2 x (wire time + pauses).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "device/device_context.h"
#include "dfu/dfu_tesso2.h"
#include "sim/tesso2_hands.h"

using namespace nimbal;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kImage = 256 * 1024;

struct End {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  DfuState last = DfuState::Idle;
  DfuStateObserver observer() {
    return [this](DfuState s) {
      std::lock_guard l(mu);
      last = s;
      if (s == DfuState::Completed || s == DfuState::Aborted) done = true;
      cv.notify_all();
    };
  }
  DfuState wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done; });
    return last;
  }
};

std::string write_image() {
  char tmpl[] = "/tmp/nimbal_bench_fw_XXXXXX";
  int fd = mkstemp(tmpl);
  std::vector<uint8_t> bytes(kImage);
  std::mt19937 rng(1);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::perror("write");
  ::close(fd);
  return tmpl;
}

size_t chunks(size_t per) { return (kImage + per - 1) / per; }

// Serial at 460800 bit/s, ten bits a byte: each chunk is a 68-byte command
// (0xA5 frame around code, offset and 60 bytes) and an 8-byte answer.
double serial_wire_s() { return chunks(60) * (68.0 + 8.0) * 10.0 / 460800.0; }

// CAN FD, 1 Mbit/s arbitration and 5 Mbit/s data: about 30 bits at the
// arbitration rate per frame, and data plus 21-bit CRC and 10 bits of
// delimiters at the data rate. A chunk is a 64-byte command and a 4-byte reply.
double canfd_frame_s(size_t data) { return 30.0 / 1e6 + (data * 8.0 + 31.0) / 5e6; }
double canfd_wire_s() { return chunks(60) * (canfd_frame_s(64) + canfd_frame_s(4)); }

// CAN 2.0 at 1 Mbit/s: 47 + 8 x data bits a standard frame, before stuffing.
// A chunk is an 8-byte command and a 4-byte reply.
double can2_frame_s(size_t data) { return (47.0 + 8.0 * data) / 1e6; }
double can2_wire_s() { return chunks(4) * (can2_frame_s(8) + can2_frame_s(4)); }

void report(const char* link, double took, double wire, DfuState end) {
  std::printf("%-8s %9.3f s  wire %7.3f s  pauses 0  ratio %5.2f  goal 1.20  end %s\n", link, took, wire,
              took / wire, end == DfuState::Completed ? "Completed" : "not completed");
}

}  // namespace

int main() {
  const std::string path = write_image();
  {
    sim::Tesso2SerialHand hand(1);
    hand.model().set(1, sim::RegisterKind::Holding, 1001, 3);  // 460800
    DeviceContext ctx = DeviceContext::open(hand.path(), 460800);
    End end;
    const auto t0 = Clock::now();
    start_dfu_tesso2(ctx, 1, path, end.observer(), [](float) {});
    const DfuState s = end.wait();
    report("serial", std::chrono::duration<double>(Clock::now() - t0).count(), serial_wire_s(), s);
  }
  for (bool fd : {true, false}) {
    sim::Tesso2CanHand hand(fd, 2);
    DeviceContext ctx = DeviceContext::create(fd ? ProtocolType::CanFd : ProtocolType::Can, 1);
    End end;
    const auto t0 = Clock::now();
    start_dfu_tesso2(ctx, 2, path, end.observer(), [](float) {});
    const DfuState s = end.wait();
    report(fd ? "can-fd" : "can-2.0", std::chrono::duration<double>(Clock::now() - t0).count(),
           fd ? canfd_wire_s() : can2_wire_s(), s);
  }
  ::unlink(path.c_str());
  return 0;
}
