// The CAN registry: routing between the host's callbacks and an adapter's
// handlers, the generation counter and the safe removal of an adapter.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "foundation/can_registry.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "qz_nimbal_sdk.h"

using namespace nimbal;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

std::atomic<int> host_tx_calls{0};
std::atomic<int> host_rx_calls{0};
std::vector<uint8_t> host_tx_last;  // written only by single-threaded tests

int host_tx(uint8_t, uint32_t, const uint8_t* data, size_t len) {
  ++host_tx_calls;
  host_tx_last.assign(data, data + len);
  return 0;
}
int host_tx_quiet(uint8_t, uint32_t, const uint8_t*, size_t) {
  ++host_tx_calls;
  return 0;
}
int host_tx_other(uint8_t, uint32_t, const uint8_t*, size_t) {
  ++host_tx_calls;
  return 0;
}
int host_rx(uint8_t, uint32_t expected, uint8_t, uint32_t* id, uint8_t* out, size_t* len) {
  ++host_rx_calls;
  *id = expected;
  out[0] = 0xC0;
  *len = 1;
  return 0;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// A fake adapter: counts the traffic that reaches its handlers.
struct FakeAdapter {
  CanOwner tag;
  std::shared_ptr<std::atomic<int>> tx_calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> rx_calls = std::make_shared<std::atomic<int>>(0);

  void open() {
    auto guard = unregister_can_adapter(tag);
    set_can_owner(tag);
    install_can_tx_handler([c = tx_calls](uint8_t, uint32_t, std::vector<uint8_t>) { ++*c; });
    install_can_rx_handler([c = rx_calls, tag = tag](uint8_t, uint32_t expected, uint8_t) {
      ++*c;
      return CanFrame{expected, {static_cast<uint8_t>(tag)}};
    });
  }
  void close() { unregister_can_adapter(tag); }
};

class CanRegistry : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    unregister_can_adapter(CanOwner::Zqwl);
    unregister_can_adapter(CanOwner::Halvex);
    set_can_tx_callback(nullptr);
    set_can_rx_callback(nullptr);
    host_tx_calls = 0;
    host_rx_calls = 0;
    host_tx_last.clear();
  }
};

}  // namespace

TEST_F(CanRegistry, WithoutAdapterOrCallbacksCallsFail) {
  EXPECT_EQ(error_of([] { send_can_frame(1, 0x100, {1}); }), "CAN TX callback not set");
  EXPECT_EQ(error_of([] { receive_can_frame(1, 0x100, 1); }), "CAN FD read callback not set");
}

TEST_F(CanRegistry, SendCopiesPayloadAndLogsIt) {
  set_can_tx_callback(host_tx);
  LogCapture cap;
  send_can_frame(0x1A, 0x1FF, {0x01, 0x0A, 0xFF});
  EXPECT_THAT(host_tx_last, ElementsAre(0x01, 0x0A, 0xFF));
  send_can_frame(0x05, 0x0, {});
  EXPECT_THAT(host_tx_last, ElementsAre(0x00));  // empty data goes out as one byte 0
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, Level::Debug);
  EXPECT_EQ(recs[0].target, targets::kCallback);
  EXPECT_EQ(recs[0].message, "CAN write: slave_id=0x1A, can_id=0x1FF, data=[01, 0A, FF]");
  EXPECT_EQ(recs[1].message, "CAN write: slave_id=0x5, can_id=0x0, data=[00]");
}

TEST_F(CanRegistry, TrafficFollowsTheOwner) {
  set_can_tx_callback(host_tx);
  set_can_rx_callback(host_rx);
  send_can_frame(1, 0x10, {1});
  EXPECT_EQ(receive_can_frame(1, 0x11, 1), (CanFrame{0x11, {0xC0}}));
  EXPECT_EQ(host_tx_calls, 1);
  EXPECT_EQ(host_rx_calls, 1);

  FakeAdapter zqwl{CanOwner::Zqwl};
  zqwl.open();
  send_can_frame(1, 0x10, {1});
  send_can_frame(1, 0x10, {2});
  EXPECT_EQ(receive_can_frame(1, 0x22, 1), (CanFrame{0x22, {static_cast<uint8_t>(CanOwner::Zqwl)}}));
  EXPECT_EQ(*zqwl.tx_calls, 2);
  EXPECT_EQ(*zqwl.rx_calls, 1);
  EXPECT_EQ(host_tx_calls, 1);
  EXPECT_EQ(host_rx_calls, 1);

  // Clearing the host's callbacks does not change the path.
  set_can_tx_callback(nullptr);
  send_can_frame(1, 0x10, {1});
  EXPECT_EQ(*zqwl.tx_calls, 3);
  set_can_tx_callback(host_tx);

  // Another adapter simply takes over.
  FakeAdapter halvex{CanOwner::Halvex};
  halvex.open();
  EXPECT_EQ(receive_can_frame(1, 0x33, 1), (CanFrame{0x33, {static_cast<uint8_t>(CanOwner::Halvex)}}));
  EXPECT_EQ(*zqwl.rx_calls, 1);

  // Closing the owner hands the link back to the host.
  halvex.close();
  send_can_frame(1, 0x10, {1});
  EXPECT_EQ(receive_can_frame(1, 0x44, 1), (CanFrame{0x44, {0xC0}}));
  EXPECT_EQ(host_tx_calls, 2);
  EXPECT_EQ(host_rx_calls, 2);
  EXPECT_EQ(*halvex.tx_calls, 0);
}

TEST_F(CanRegistry, HandlerErrorsPassUnchanged) {
  unregister_can_adapter(CanOwner::Halvex);
  set_can_owner(CanOwner::Halvex);
  install_can_tx_handler([](uint8_t, uint32_t, std::vector<uint8_t>) { fail("Halvex send error: {}", "pipe"); });
  install_can_rx_handler([](uint8_t, uint32_t, uint8_t) -> CanFrame { throw NoCanFdResponse(); });
  EXPECT_EQ(error_of([] { send_can_frame(1, 1, {1}); }), "Halvex send error: pipe");
  EXPECT_THROW(receive_can_frame(1, 1, 1), NoCanFdResponse);
  // Failed calls left nothing in flight: removal does not wait.
  EXPECT_TRUE(unregister_can_adapter(CanOwner::Halvex).has_value());
}

TEST_F(CanRegistry, GenerationRules) {
  uint64_t g = current_can_generation();
  set_can_tx_callback(host_tx);
  EXPECT_EQ(current_can_generation(), g + 1);
  set_can_rx_callback(nullptr);  // clearing counts too
  EXPECT_EQ(current_can_generation(), g + 2);
  set_modbus_write_callback(nullptr);  // other slots do not
  EXPECT_EQ(current_can_generation(), g + 2);

  uint64_t captured = current_can_generation();
  enter_can_callback(captured);
  leave_can_callback();

  FakeAdapter zqwl{CanOwner::Zqwl};
  zqwl.open();  // owner + two handlers
  EXPECT_EQ(current_can_generation(), captured + 3);
  EXPECT_EQ(error_of([&] { enter_can_callback(captured); }),
            "CAN connection changed while the transaction was pending");
  EXPECT_EQ(error_of([&] { CanCallScope scope(captured); }),
            "CAN connection changed while the transaction was pending");

  // While an adapter owns the link, the host's registrations change nothing.
  g = current_can_generation();
  set_can_tx_callback(nullptr);
  set_can_rx_callback(host_rx);
  EXPECT_EQ(current_can_generation(), g);

  zqwl.close();
  EXPECT_EQ(current_can_generation(), g + 1);
  // A non-matching removal changes nothing.
  zqwl.close();
  EXPECT_EQ(current_can_generation(), g + 1);
}

TEST_F(CanRegistry, TagMismatchChangesNothing) {
  FakeAdapter zqwl{CanOwner::Zqwl};
  zqwl.open();
  uint64_t g = current_can_generation();
  EXPECT_FALSE(unregister_can_adapter(CanOwner::Halvex).has_value());
  EXPECT_EQ(current_can_generation(), g);
  send_can_frame(1, 1, {1});  // not stopping, still the adapter's
  receive_can_frame(1, 1, 1);
  EXPECT_EQ(*zqwl.tx_calls, 1);
  EXPECT_EQ(*zqwl.rx_calls, 1);
  EXPECT_EQ(host_tx_calls, 0);
}

TEST_F(CanRegistry, UnregisterWaitsForCallInFlight) {
  set_can_tx_callback(host_tx_quiet);
  set_can_rx_callback(host_rx);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  set_can_owner(CanOwner::Halvex);
  install_can_tx_handler([](uint8_t, uint32_t, std::vector<uint8_t>) {});
  install_can_rx_handler([&entered, released](uint8_t, uint32_t expected, uint8_t) {
    entered.set_value();
    released.wait();
    return CanFrame{expected, {1, 2, 3}};
  });

  std::future<CanFrame> rx = std::async(std::launch::async, [] { return receive_can_frame(2, 0x77, 1); });
  entered.get_future().wait();

  uint64_t g = current_can_generation();
  std::atomic<bool> unregistered{false};
  std::optional<CanStopGuard> guard;
  std::thread remover([&] {
    guard = unregister_can_adapter(CanOwner::Halvex);
    unregistered = true;
  });
  // Removal has begun once the generation moves.
  while (current_can_generation() == g) std::this_thread::yield();
  EXPECT_EQ(error_of([] { send_can_frame(1, 1, {1}); }), "CAN callbacks are stopping");
  EXPECT_EQ(error_of([] { receive_can_frame(1, 1, 1); }), "CAN callbacks are stopping");
  EXPECT_EQ(error_of([] { enter_can_callback(); }), "CAN callbacks are stopping");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(unregistered.load());

  release.set_value();
  EXPECT_EQ(rx.get(), (CanFrame{0x77, {1, 2, 3}}));
  remover.join();
  ASSERT_TRUE(guard.has_value());
  // Still stopping until the guard goes.
  EXPECT_EQ(error_of([] { send_can_frame(1, 1, {1}); }), "CAN callbacks are stopping");

  // A second removal waits for the registration lock held by the guard.
  std::atomic<bool> second_done{false};
  std::optional<CanStopGuard> second;
  std::thread other([&] {
    second = unregister_can_adapter(CanOwner::Halvex);
    second_done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_done.load());
  // The guard may be released on any thread.
  std::thread([&] { guard.reset(); }).join();
  other.join();
  EXPECT_FALSE(second.has_value());  // the host owns the link again

  // Handlers are gone: traffic reaches the host's callbacks.
  send_can_frame(1, 1, {1});
  EXPECT_EQ(receive_can_frame(1, 0x55, 1), (CanFrame{0x55, {0xC0}}));
  EXPECT_EQ(host_tx_calls, 1);
  EXPECT_EQ(host_rx_calls, 1);
}

TEST_F(CanRegistry, NestedCallsCountSeparately) {
  set_can_owner(CanOwner::Zqwl);
  std::optional<CanCallScope> outer;
  outer.emplace();
  enter_can_callback();
  std::atomic<bool> removed{false};
  const uint64_t g = current_can_generation();
  std::thread remover([&] {
    unregister_can_adapter(CanOwner::Zqwl);
    removed = true;
  });
  while (current_can_generation() == g) std::this_thread::yield();
  leave_can_callback();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(removed.load());  // the outer call is still in flight
  outer.reset();
  remover.join();
  EXPECT_TRUE(removed.load());
}

// Removing the owner from inside a CAN call on the same thread would wait for
// that call: it is refused and nothing changes.
TEST_F(CanRegistry, RemovalFromInsideACallOnTheSameThreadIsRefused) {
  const char* refusal = "Cannot remove the zqwl CAN adapter from inside a CAN call";
  FakeAdapter zqwl{CanOwner::Zqwl};
  zqwl.open();
  auto removal_error = std::make_shared<std::string>();
  install_can_tx_handler([removal_error](uint8_t, uint32_t, std::vector<uint8_t>) {
    *removal_error = error_of([] { unregister_can_adapter(CanOwner::Zqwl); });
    // Another adapter's tag does not own the link: nothing to wait for.
    if (unregister_can_adapter(CanOwner::Halvex).has_value()) *removal_error += " + halvex guard";
  });
  send_can_frame(1, 0x10, {1});
  EXPECT_EQ(*removal_error, refusal);

  {
    CanCallScope outer;
    EXPECT_EQ(error_of([] { unregister_can_adapter(CanOwner::Zqwl); }), refusal);
  }
  EXPECT_EQ(can_calls_in_flight(), 0u);

  // Still the adapter's link, not stopping, and removable from outside a call.
  EXPECT_EQ(receive_can_frame(1, 0x22, 1), (CanFrame{0x22, {static_cast<uint8_t>(CanOwner::Zqwl)}}));
  EXPECT_EQ(*zqwl.rx_calls, 1);
  EXPECT_TRUE(unregister_can_adapter(CanOwner::Zqwl).has_value());
}

TEST_F(CanRegistry, RunningCallKeepsReplacedHandlerAlive) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto marker = std::make_shared<std::vector<uint8_t>>(64, 0xAB);
  std::weak_ptr<std::vector<uint8_t>> watch = marker;
  set_can_owner(CanOwner::Zqwl);
  install_can_tx_handler([&entered, released, m = std::move(marker)](uint8_t, uint32_t, std::vector<uint8_t> d) {
    entered.set_value();
    released.wait();
    if (m->at(63) != 0xAB || d.size() != 2) fail("handler state lost");
  });
  std::future<void> tx = std::async(std::launch::async, [] { send_can_frame(1, 1, {1, 2}); });
  entered.get_future().wait();
  install_can_tx_handler([](uint8_t, uint32_t, std::vector<uint8_t>) {});
  EXPECT_FALSE(watch.expired());  // the running call still holds the old handler
  release.set_value();
  EXPECT_NO_THROW(tx.get());
  EXPECT_TRUE(watch.expired());
}

// Many senders and receivers while adapters open and close and the host
// changes its callbacks: every call ends either on a link or with the
// stopping text, and nothing stays in flight.
TEST_F(CanRegistry, ConcurrentTrafficAndReopening) {
  set_can_tx_callback(host_tx_quiet);
  set_can_rx_callback(host_rx);
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, stopping{0}, other{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      while (!stop) {
        try {
          if (w % 2) {
            send_can_frame(1, 0x100, {1, 2, 3});
          } else {
            receive_can_frame(1, 0x100, 1);
          }
          ++ok;
        } catch (const Error& e) {
          (std::string(e.what()) == "CAN callbacks are stopping" ? stopping : other)++;
        }
      }
    });
  }
  // Let traffic start before the links change under it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ok.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  FakeAdapter adapters[2] = {{CanOwner::Zqwl}, {CanOwner::Halvex}};
  for (int i = 0; i < 200; ++i) {
    FakeAdapter& a = adapters[i % 2];
    a.open();
    set_can_tx_callback(i % 3 ? host_tx_quiet : host_tx_other);
    a.close();
    set_can_tx_callback(host_tx_quiet);
  }
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(other.load(), 0);
  // Nothing left in flight: a removal returns at once.
  set_can_owner(CanOwner::Zqwl);
  EXPECT_TRUE(unregister_can_adapter(CanOwner::Zqwl).has_value());
}
