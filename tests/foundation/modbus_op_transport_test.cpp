// Modbus requests carried by the host's operation callback.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/callbacks.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/modbus_op_transport.h"
#include "qz_nimbal_sdk.h"

using namespace nimbal;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Bitwise CRC-16/MODBUS, written apart from the library's table version.
Bytes with_crc(Bytes b) {
  // The register starts at 0xFFFF and takes each byte into its low end, shifting out eight bits
  // per byte, so the two pushes below append the result low byte first; for 01 03 00 00 00 0A that
  // gives C5 CD, as the first test checks.
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : b) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  b.push_back(static_cast<uint8_t>(crc & 0xFF));
  b.push_back(static_cast<uint8_t>(crc >> 8));
  return b;
}

// How the test host answers.
enum class Mode { Inline, InlineTwice, Thread, ThreadTwice, Refuse, RefuseThenComplete };

// State shared by the test body, operation_cb and the threads it spawns; mu guards it because
// callers and completer threads can run at once.
struct Host {
  std::mutex mu;
  Mode mode = Mode::Inline;
  Bytes reply;
  Bytes second_reply;
  int32_t status = 0;
  int refuse_code = 0;
  Bytes last_request;
  int calls = 0;
  // Pending count as seen from inside the host call, kept for CompletionPaths.
  size_t pending_seen = 0;
  std::vector<std::thread> threads;
};
// The callback is a plain function whose ctx belongs to the transport, so it reaches the fixture's
// Host through this global, set in SetUp and cleared in TearDown.
Host* host;

// Records the request and copies reply, second reply and status under the lock, then completes,
// refuses or hands completion to a thread according to mode. A return of 0 accepts the request;
// refuse_code is returned as is.
int operation_cb(const uint8_t* req, uint32_t len, ModbusCompletionFn complete, void* ctx) {
  Host& h = *host;
  std::lock_guard l(h.mu);
  ++h.calls;
  h.last_request.assign(req, req + len);
  // Read during the host call, so a request that counts as pending while the host holds it shows
  // up here as 1.
  h.pending_seen = pending_modbus_operation_count();
  const Bytes reply = h.reply;
  const Bytes second = h.second_reply;
  const int32_t status = h.status;
  // Captures by value, so a thread that completes after operation_cb has returned uses the reply
  // and status of this call even if the test has changed h since.
  auto send = [=](const Bytes& r) { complete(r.data(), static_cast<int32_t>(r.size()), status, ctx); };
  switch (h.mode) {
    case Mode::Inline:
      send(reply);
      return 0;
    case Mode::InlineTwice:
      send(reply);
      send(second);
      return 0;
    case Mode::Thread:
      h.threads.emplace_back([=] {
        // The short delay lets the caller most often reach its wait before the reply arrives.
        std::this_thread::sleep_for(1ms);
        send(reply);
      });
      return 0;
    case Mode::ThreadTwice:
      h.threads.emplace_back([=] {
        send(reply);
        std::this_thread::sleep_for(5ms);  // most often after the caller has returned
        send(second);
      });
      return 0;
    case Mode::Refuse:
      return h.refuse_code;
    case Mode::RefuseThenComplete:
      // Completes a request the callback has already refused, so a completion arrives for a caller
      // that has already got its error.
      h.threads.emplace_back([=] {
        std::this_thread::sleep_for(2ms);
        send(reply);
      });
      return h.refuse_code;
  }
  return -1;
}

class ModbusOperation : public ::testing::Test {
 protected:
  // The global points at this Host before the callback is installed, so the callback never runs
  // with no Host.
  void SetUp() override {
    host = &h;
    set_modbus_operation_callback(operation_cb);
  }
  // Host threads are joined first so late completions have finished; every test must then leave no
  // request pending.
  void TearDown() override {
    join_host_threads();
    set_modbus_operation_callback(nullptr);
    EXPECT_EQ(pending_modbus_operation_count(), 0u);
    host = nullptr;
  }
  // The threads are moved out under the lock and joined outside it, so the lock is not held while
  // waiting on them.
  void join_host_threads() {
    std::vector<std::thread> ts;
    {
      std::lock_guard l(h.mu);
      ts.swap(h.threads);
    }
    for (auto& t : ts) t.join();
  }
  // Returns the exact Error text, or "<no error>" when the call succeeds, so cases can compare
  // messages.
  std::string error_of(Bytes request) {
    try {
      call_modbus_operation_callback(std::move(request));
    } catch (const Error& e) {
      return e.what();
    }
    return "<no error>";
  }
  Host h;
};

// Holding read of two registers from 0x0010, single write of 0x1234 to 0x0020, and multiple write
// of values 1 and 2 to 0x0020 with byte count 4, all for slave 1.
const Bytes kReadHolding = with_crc({0x01, 0x03, 0x00, 0x10, 0x00, 0x02});
const Bytes kWriteSingle = with_crc({0x01, 0x06, 0x00, 0x20, 0x12, 0x34});
const Bytes kWriteMultiple = with_crc({0x01, 0x10, 0x00, 0x20, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02});

}  // namespace

TEST_F(ModbusOperation, TestCrcMatchesKnownFrames) {
  EXPECT_EQ(with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  EXPECT_EQ(with_crc({0x01, 0x06, 0x00, 0x01, 0x00, 0x03}), (Bytes{0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B}));
}

// Each case sets the reply and status, then expects either the register values or the exact error
// text, plus exactly the one warning given, or none.
TEST_F(ModbusOperation, RepliesGiveValuesOrExactErrors) {
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
    int32_t status;
    std::vector<uint16_t> values;  // when error is empty
    std::string error;
    std::string warning;  // the warning logged, if any
  };
  const Bytes good_read = with_crc({0x01, 0x03, 0x04, 0x00, 0x0A, 0xFF, 0xFF});
  Bytes bad_crc = good_read;
  // Flipping the low bit of the last byte changes only the high CRC byte, so the message shows two
  // different CRCs.
  bad_crc.back() ^= 0x01;
  // Both CRCs are combined low byte first and printed in decimal, as the warning text gives them.
  const unsigned good_crc = good_read[7] | good_read[8] << 8;
  const unsigned sent_crc = bad_crc[7] | bad_crc[8] << 8;
  // Byte count 3 with three data bytes passes the count check but fails the even-length one.
  const Bytes odd = with_crc({0x01, 0x03, 0x03, 0x00, 0x0A, 0x0B});
  const unsigned write_crc = kWriteSingle[6] | kWriteSingle[7] << 8;
  // Registers are read big-endian, so 00 0A FF FF gives 10 and 65535. In "byte count larger than
  // data" the reply is 7 bytes, so 7 - 5 = 2 data bytes are expected against a count of 4. The
  // five-byte exception reply fails the length check before its function code is looked at, while
  // the longer one reaches the function check and reports 131.
  const std::vector<Case> cases = {
      {"good read", kReadHolding, with_crc({0x01, 0x03, 0x04, 0x00, 0x0A, 0xFF, 0xFF}), 0, {10, 65535}, "", ""},
      {"good read input", with_crc({0x07, 0x04, 0x01, 0x00, 0x00, 0x03}),
       with_crc({0x07, 0x04, 0x06, 0x12, 0x34, 0x00, 0x00, 0x80, 0x01}), 0, {0x1234, 0, 0x8001}, "", ""},
      {"good write echo", kWriteSingle, kWriteSingle, 0, {}, "", ""},
      {"good multiple write echo", kWriteMultiple, with_crc({0x01, 0x10, 0x00, 0x20, 0x00, 0x02}), 0, {}, "", ""},
      {"status", kReadHolding, with_crc({0x01, 0x03, 0x04, 0x00, 0x0A, 0xFF, 0xFF}), 3, {},
       "Modbus operation failed with status: 3", ""},
      {"negative status", kWriteSingle, {}, -7, {}, "Modbus operation failed with status: -7", ""},
      {"short", kReadHolding, {0x01, 0x03, 0x02, 0x00, 0x64}, 0, {}, "Received data length is less than 6 bytes",
       "Received data length is less than 6 bytes, expected at least 6 bytes, data: [1, 3, 2, 0, 64]"},
      {"exception reply", kReadHolding, with_crc({0x01, 0x83, 0x02}), 0, {},
       "Received data length is less than 6 bytes",
       "Received data length is less than 6 bytes, expected at least 6 bytes, data: [1, 83, 2, c0, f1]"},
      {"wrong slave", kReadHolding, with_crc({0x02, 0x03, 0x02, 0x00, 0x01}), 0, {}, "Slave ID mismatch: expected 1, got 2",
       "Received data slave ID 2 does not match expected slave ID 1"},
      {"wrong function", kReadHolding, with_crc({0x01, 0x04, 0x02, 0x00, 0x01}), 0, {},
       "Function code mismatch: expected 3, got 4", "Received data function code 4 does not match expected function code 3"},
      {"exception function code", kReadHolding, with_crc({0x01, 0x83, 0x02, 0x00}), 0, {},
       "Function code mismatch: expected 3, got 131",
       "Received data function code 131 does not match expected function code 3"},
      {"byte count larger than data", kReadHolding, with_crc({0x01, 0x03, 0x04, 0x00, 0x0A}), 0, {},
       "Byte count mismatch: expected 2, got 4", "Received data byte count 4 does not match expected length 2"},
      {"odd byte count", kReadHolding, odd, 0, {}, "Received data length is not even",
       fmt::format("Received data length is not even: [1, 3, 3, 0, a, b, {:x}, {:x}]", odd[6], odd[7])},
      {"bad crc", kReadHolding, bad_crc, 0, {}, "CRC mismatch",
       fmt::format("CRC mismatch: expected {}, got {}", good_crc, sent_crc)},
      {"write value differs", kWriteSingle, with_crc({0x01, 0x06, 0x00, 0x20, 0x12, 0x35}), 0, {},
       "Modbus write response does not echo the request", ""},
      {"write too long", kWriteSingle, with_crc({0x01, 0x06, 0x00, 0x20, 0x12, 0x34, 0x00}), 0, {},
       "Modbus write response does not echo the request", ""},
      {"write too short", kWriteMultiple, with_crc({0x01, 0x10, 0x00, 0x20, 0x00}), 0, {},
       "Modbus write response does not echo the request", ""},
      {"write bad crc", kWriteSingle, Bytes{0x01, 0x06, 0x00, 0x20, 0x12, 0x34, 0x00, 0x00}, 0, {}, "CRC mismatch",
       fmt::format("CRC mismatch: expected {}, got 0", write_crc)},
      {"unknown function", with_crc({0x01, 0x05, 0x00, 0x01, 0xFF, 0x00}),
       with_crc({0x01, 0x05, 0x00, 0x01, 0xFF, 0x00}), 0, {}, "Unknown function code: 5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.reply = c.reply;
    h.status = c.status;
    // A fresh capture per case keeps one case's warnings out of the next.
    LogCapture cap;
    if (c.error.empty()) {
      EXPECT_EQ(call_modbus_operation_callback(c.request), c.values);
    } else {
      EXPECT_EQ(error_of(c.request), c.error);
    }
    EXPECT_EQ(h.last_request, c.request);
    std::vector<std::string> warnings;
    for (const auto& r : cap.records()) {
      // Every record, at any level, must use the connection-callbacks target.
      EXPECT_EQ(r.target, targets::kConnectionCallbacks);
      if (r.level == Level::Warn) warnings.push_back(r.message);
    }
    if (c.warning.empty()) {
      EXPECT_THAT(warnings, IsEmpty());
    } else {
      EXPECT_THAT(warnings, ElementsAre(c.warning));
    }
  }
}

TEST_F(ModbusOperation, DebugLinesDescribeTheReply) {
  h.reply = with_crc({0x01, 0x03, 0x04, 0x00, 0x0A, 0xFF, 0xFF});
  LogCapture cap;
  call_modbus_operation_callback(kReadHolding);
  std::vector<std::string> debug;
  for (const auto& r : cap.records())
    if (r.level == Level::Debug) debug.push_back(r.message);
  // The first line prints the whole reply in hex, its two CRC bytes included; the second
  // summarizes the header.
  EXPECT_THAT(debug, ElementsAre(fmt::format("Received data: [1, 3, 4, 0, a, ff, ff, {:x}, {:x}]", h.reply[7], h.reply[8]),
                                 "Response slave ID: 1, function code: 3, byte count: 4"));
  // A failed status logs nothing.
  cap.clear();
  // With a nonzero status the call fails before anything about the reply is logged.
  h.status = 1;
  error_of(kReadHolding);
  EXPECT_THAT(cap.messages(), IsEmpty());
}

TEST_F(ModbusOperation, RequestsTheHostCannotTake) {
  // A five-byte request is rejected before the host is called, so calls stays 0.
  EXPECT_EQ(error_of({0x01, 0x03, 0x00, 0x10, 0x00}), "Modbus operation values must have at least 6 elements");
  EXPECT_EQ(h.calls, 0);
  h.mode = Mode::Refuse;
  h.refuse_code = -2;
  EXPECT_EQ(error_of(kReadHolding), "Modbus write operation failed with code: -2");
  EXPECT_EQ(h.calls, 1);
  // With no callback installed the host is not reached, so calls stays at 1.
  set_modbus_operation_callback(nullptr);
  EXPECT_EQ(error_of(kReadHolding), "Modbus write callback not set");
  EXPECT_EQ(h.calls, 1);
}

// Null data with length 8 and a valid pointer with length -1 both count as zero bytes received, so
// the warning lists empty data.
TEST_F(ModbusOperation, NullOrNegativeLengthCountsAsEmpty) {
  struct Completer {
    static int null_reply(const uint8_t*, uint32_t, ModbusCompletionFn complete, void* ctx) {
      complete(nullptr, 8, 0, ctx);
      return 0;
    }
    static int negative_len(const uint8_t* req, uint32_t, ModbusCompletionFn complete, void* ctx) {
      complete(req, -1, 0, ctx);
      return 0;
    }
  };
  for (ModbusOperationCallback cb : {&Completer::null_reply, &Completer::negative_len}) {
    set_modbus_operation_callback(cb);
    LogCapture cap;
    EXPECT_EQ(error_of(kReadHolding), "Received data length is less than 6 bytes");
    EXPECT_TRUE(cap.contains(Level::Warn, "Received data length is less than 6 bytes, expected at least 6 bytes, data: []"));
  }
}

// Every path here must give the first reply's values 1 and 2; the second reply would give 3 and 4.
TEST_F(ModbusOperation, CompletionPaths) {
  const Bytes first = with_crc({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02});
  const Bytes second = with_crc({0x01, 0x03, 0x04, 0x00, 0x03, 0x00, 0x04});
  h.reply = first;
  h.second_reply = second;

  h.mode = Mode::Inline;
  EXPECT_THAT(call_modbus_operation_callback(kReadHolding), ElementsAre(1, 2));
  EXPECT_EQ(h.pending_seen, 1u);  // the request is pending while the host holds it

  h.mode = Mode::Thread;
  EXPECT_THAT(call_modbus_operation_callback(kReadHolding), ElementsAre(1, 2));

  // The first completion decides; later ones are ignored.
  h.mode = Mode::InlineTwice;
  EXPECT_THAT(call_modbus_operation_callback(kReadHolding), ElementsAre(1, 2));
  h.mode = Mode::ThreadTwice;
  EXPECT_THAT(call_modbus_operation_callback(kReadHolding), ElementsAre(1, 2));
  // Joined before the next mode, so the late second completion has run and been ignored.
  join_host_threads();

  // A refused request completed anyway.
  h.mode = Mode::RefuseThenComplete;
  h.refuse_code = 9;
  // The refusal decides the error; the completion that follows must leave nothing pending.
  EXPECT_EQ(error_of(kReadHolding), "Modbus write operation failed with code: 9");
  join_host_threads();

  // Ids that were never handed out.
  complete_modbus_operation(first.data(), static_cast<int32_t>(first.size()), 0, nullptr);
  complete_modbus_operation(first.data(), static_cast<int32_t>(first.size()), 0,
                            reinterpret_cast<void*>(uintptr_t{0xDEADBEEF}));
  complete_modbus_operation(nullptr, -5, 1, reinterpret_cast<void*>(~uintptr_t{0}));
  EXPECT_EQ(pending_modbus_operation_count(), 0u);

  // The transport still works afterwards.
  h.mode = Mode::Inline;
  EXPECT_THAT(call_modbus_operation_callback(kReadHolding), ElementsAre(1, 2));
}

namespace {
// Stores the completion for a later call: the caller stays blocked until then.
std::atomic<ModbusCompletionFn> held_fn{nullptr};
// Atomics, because the callback runs on the caller thread while the test thread reads them; ctx is
// stored before fn, so once fn is seen ctx is set.
std::atomic<void*> held_ctx{nullptr};
int holding_cb(const uint8_t*, uint32_t, ModbusCompletionFn complete, void* ctx) {
  held_ctx = ctx;
  held_fn = complete;
  return 0;
}
}  // namespace

TEST_F(ModbusOperation, CallerWaitsWithoutTimeLimitUntilCompleted) {
  set_modbus_operation_callback(holding_cb);
  // Reset because these globals outlive each test.
  held_fn = nullptr;
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    EXPECT_THAT(call_modbus_operation_callback(kWriteSingle), IsEmpty());
    returned = true;
  });
  while (!held_fn.load()) std::this_thread::yield();
  // After 50 ms the caller must still be blocked and its request still pending.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(pending_modbus_operation_count(), 1u);
  void* ctx = held_ctx.load();
  // Completing with an echo of the single write gives the caller an empty value list.
  held_fn.load()(kWriteSingle.data(), static_cast<int32_t>(kWriteSingle.size()), 0, ctx);
  caller.join();
  EXPECT_TRUE(returned.load());
  // After the caller has gone, its id is dead.
  held_fn.load()(kWriteSingle.data(), static_cast<int32_t>(kWriteSingle.size()), 0, ctx);
  EXPECT_EQ(pending_modbus_operation_count(), 0u);
}

TEST_F(ModbusOperation, ManyRequestsLeaveNothingBehind) {
  h.reply = with_crc({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02});
  h.second_reply = h.reply;
  const Mode modes[] = {Mode::Inline, Mode::InlineTwice, Mode::Refuse};
  h.refuse_code = 1;
  // Modes cycle so every third request is refused with code 1 and throws; after each one,
  // including the doubled inline completion, nothing may stay pending.
  for (int i = 0; i < 10000; ++i) {
    h.mode = modes[i % 3];
    try {
      call_modbus_operation_callback(kReadHolding);
    } catch (const Error&) {
    }
    ASSERT_EQ(pending_modbus_operation_count(), 0u) << "after request " << i;
  }
  // Refused requests still reached the host, so all 10000 count.
  EXPECT_EQ(h.calls, 10000);
}

// Concurrent callers, each completed from a thread of its own.
namespace {
std::mutex completers_mu;
std::vector<std::thread> completers;

// The request is copied into the thread's capture so the thread never reads req after the call.
// The reply carries the request's address bytes as one register, so a caller asking at 1005
// expects {1005}; the second completion must be ignored.
int async_cb(const uint8_t* req, uint32_t len, ModbusCompletionFn complete, void* ctx) {
  Bytes request(req, req + len);
  std::lock_guard l(completers_mu);
  completers.emplace_back([request, complete, ctx] {
    // Echo the register address back as the value of one register.
    Bytes reply = with_crc({request[0], 0x03, 0x02, request[2], request[3]});
    complete(reply.data(), static_cast<int32_t>(reply.size()), 0, ctx);
    complete(reply.data(), static_cast<int32_t>(reply.size()), 0, ctx);
  });
  return 0;
}
}  // namespace

TEST_F(ModbusOperation, ConcurrentCallersGetTheirOwnReplies) {
  set_modbus_operation_callback(async_cb);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  // Thread t uses slave t + 1 and addresses t * 1000 + i; for t = 2, i = 7 that is slave 3,
  // address 2007, bytes 07 D7.
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        uint16_t addr = static_cast<uint16_t>(t * 1000 + i);
        Bytes req = with_crc({static_cast<uint8_t>(t + 1), 0x03, static_cast<uint8_t>(addr >> 8),
                              static_cast<uint8_t>(addr), 0x00, 0x01});
        if (call_modbus_operation_callback(req) != std::vector<uint16_t>{addr}) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  // All completers were spawned by the callers, so they are joined only after every caller has
  // returned.
  for (auto& c : completers) c.join();
  completers.clear();
  EXPECT_EQ(wrong.load(), 0);
}
