// The adapter shared by several threads, and closed under a running receive.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "foundation/can_registry.h"
#include "links/zqwl_fixture.h"

using namespace nimbal;
using namespace nimbal::testing;
using std::chrono::milliseconds;

namespace {

class ZqwlConcurrency : public ZqwlSimTest {};

TEST_F(ZqwlConcurrency, ParallelSendersAndReadersEachGetTheirOwnFrames) {
  open(false);
  // Node i answers identifier 0x100 + i on 0x200 + i.
  for (uint32_t i = 0; i < 4; ++i) {
    bus.add_node(0x100 + i, [i](const sim::SimCanFrame& req) {
      return std::vector<sim::SimCanFrame>{{0x200 + i, req.data}};
    });
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint8_t n = 0; n < 25; ++n) {
        std::vector<uint8_t> data = {static_cast<uint8_t>(t), n, 0xA5, 0x5A};
        send_can_frame(1, 0x100 + t, data);
        // Several readers poll at once; five attempts each.
        if (receive_can_frame(1, 0x200 + t, 2) == CanFrame{0x200 + t, data}) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 100);
  // Every packet reached the adapter whole.
  EXPECT_EQ(adapter.host_frames().size(), 100u);
  EXPECT_EQ(adapter.stray_bytes(), 0u);
}

TEST_F(ZqwlConcurrency, CloseWaitsForAReceiveInProgress) {
  open(false);
  std::atomic<bool> started{false};
  auto reader = std::async(std::launch::async, [&] {
    started = true;
    return receive_can_frame(1, 0, 0);  // up to 200 attempts
  });
  while (!started) std::this_thread::yield();
  // Close only once the receive is counted in flight.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (can_calls_in_flight() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_GT(can_calls_in_flight(), 0u);
  adapter.deliver({0x7E1, {1}}, milliseconds(100));
  close_zqwl_device();
  // The receive ran to its end on an open port before the close went ahead.
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(reader.get(), (CanFrame{0x7E1, {1}}));
  EXPECT_TRUE(log.contains(Level::Info, "ZQWL CAN device closed"));
}

TEST_F(ZqwlConcurrency, ReopenWhileSendersRun) {
  open(true);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    while (!stop) {
      try {
        send_can_frame(1, 0x00010100, {1, 2, 3});
        ++sent;
      } catch (const std::exception&) {
        // "CAN callbacks are stopping" or the host's missing callback.
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  for (int i = 0; i < 3; ++i) {
    init_zqwl_device(adapter.path(), 1'000'000, 5'000'000, true);  // reuse
    std::this_thread::sleep_for(milliseconds(20));
    close_zqwl_device();
    init_zqwl_device(adapter.path(), 1'000'000, 5'000'000, true);  // fresh open
    std::this_thread::sleep_for(milliseconds(20));
  }
  stop = true;
  sender.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(adapter.stray_bytes(), 0u);
}

}  // namespace
