// The response handler of a second-generation update over the serial port,
// driven directly: once the update has ended, a response sends nothing; the
// echo of a command is no reply; only progress restarts the inactivity clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dfu/dfu_control.h"
#include "dfu/dfu_frames.h"
#include "dfu/dfu_serial_response.h"
#include "foundation/logging.h"
#include "links/serial_port.h"
#include "sim/pty_device.h"
#include "sim/tesso2_bootloader.h"

namespace nimbal {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kSlave = 3;

// One update's listener state on a port whose far end records what it hears.
struct SerialUpdate {
  std::shared_ptr<DfuSerialContext> s = std::make_shared<DfuSerialContext>();
  std::vector<DfuState> states;
  std::vector<float> progress;

  SerialUpdate(const SerialWriter& writer, size_t image_size) {
    s->image.data.resize(image_size);
    for (size_t i = 0; i < image_size; ++i) s->image.data[i] = static_cast<uint8_t>(i * 5 + 1);
    s->image.size = static_cast<uint32_t>(image_size);
    s->image_size = image_size;
    s->writer = writer;
    s->slave_id = kSlave;
    s->token = CancellationToken::make();
    s->dfu_control = std::make_shared<DfuControl>();
    DfuControl& c = *s->dfu_control;
    DfuControlLock lock(c.mu);
    c.serial_listener_cancel = s->token;
    EXPECT_TRUE(begin_dfu_update(
        c, [this](DfuState st) { states.push_back(st); }, [this](float p) { progress.push_back(p); }));
  }
  DfuState state() {
    DfuControlLock lock(s->dfu_control->mu);
    return s->dfu_control->state;
  }
};

TEST(DfuSerialResponse, EndedUpdateSendsNothing) {
  sim::PtyDevice far_end;
  SerialConnection conn = connect_serial_port(far_end.path(), 115200);
  LogCapture log;

  // Each of these responses sends a command while the update runs.
  const std::vector<std::pair<const char*, DfuResponse>> responses = {
      {"version info", DfuVersionInfo{"1.2.3", "4.5.6", kSlave}},
      {"start upgrade accepted", DfuStartUpgrade{kSlave, 0}},
      {"start upgrade refused", DfuStartUpgrade{kSlave, 1}},
      {"transfer data", DfuTransferData{60, kSlave}},
      {"transfer data at the end", DfuTransferData{130, kSlave}},
  };
  enum class Ended { Aborted, TakenOver, StateOnly };
  for (Ended ended : {Ended::Aborted, Ended::TakenOver, Ended::StateOnly}) {
    for (const auto& [name, response] : responses) {
      SCOPED_TRACE(fmt::format("{}, {}", name,
                               ended == Ended::Aborted     ? "aborted"
                               : ended == Ended::TakenOver ? "taken over"
                                                           : "state completed"));
      SerialUpdate u(conn.writer, 130);
      DfuState expected = DfuState::Aborted;
      {
        DfuControl& c = *u.s->dfu_control;
        DfuControlLock lock(c.mu);
        if (ended == Ended::Aborted) {
          set_dfu_state(c, DfuState::Aborted);
        } else if (ended == Ended::TakenOver) {
          // A newer update holds the control: this listener was stopped.
          u.s->token->cancel();
          c.serial_listener_cancel = CancellationToken::make();
          expected = DfuState::Starting;
        } else {
          // The state alone tells that the update is over.
          c.state = DfuState::Completed;
          expected = DfuState::Completed;
        }
      }
      const std::vector<DfuState> states_before = u.states;
      log.clear();
      handle_dfu_resp(response, *u.s);
      for (const auto& m : log.messages()) EXPECT_FALSE(m.starts_with("serial_write_spawn called")) << m;
      EXPECT_EQ(u.state(), expected);
      EXPECT_EQ(u.states, states_before);
      EXPECT_TRUE(u.progress.empty());
    }
  }

  // A running update answers the same response: its chunk is the first and
  // only thing the far end hears.
  SerialUpdate running(conn.writer, 130);
  handle_dfu_resp(DfuTransferData{60, kSlave}, *running.s);
  const std::vector<uint8_t> chunk(running.s->image.data.begin() + 60, running.s->image.data.begin() + 120);
  const std::vector<uint8_t> frame = build_transfer_data(kSlave, 60, chunk, ProtocolType::Modbus);
  ASSERT_TRUE(far_end.wait_received(frame.size(), 10s));
  EXPECT_EQ(far_end.received(), frame);
  EXPECT_EQ(running.state(), DfuState::Transfer);
  EXPECT_EQ(running.progress, std::vector<float>{120.0f / 130.0f});
}

// Bytes fed to the listener one step after another: a bootloader reply, or
// the echo of the command the far end heard last. Each step says what the
// update is then, whether the inactivity clock restarted, and the length of
// the command it wrote (0: nothing written).
TEST(DfuSerialResponse, EchoIsNoReplyAndOnlyProgressRestartsTheClock) {
  sim::PtyDevice far_end;
  SerialConnection conn = connect_serial_port(far_end.path(), 115200);
  LogCapture log;
  SerialUpdate u(conn.writer, 130);
  auto reply = [](std::vector<uint8_t> payload) { return sim::Tesso2Bootloader::frame(kSlave, payload); };
  const std::vector<uint8_t> kEcho;  // empty: the echo of the last command heard
  struct Step {
    const char* name;
    std::vector<uint8_t> bytes;
    DfuState state;
    bool clock_restarts;
    size_t written;  // start upgrade 11, a chunk of n bytes n + 8, transfer done 9
  };
  const std::vector<Step> steps = {
      {"device info", reply({0xF0, 1, 2, 3, 4, 5, 6}), DfuState::Starting, true, 11},
      {"device info again", reply({0xF0, 1, 2, 3, 4, 5, 6}), DfuState::Starting, false, 11},
      {"echo of start upgrade", kEcho, DfuState::Starting, false, 0},
      {"start accepted", reply({0xF1, 0}), DfuState::Started, true, 68},
      {"echo of chunk 0", kEcho, DfuState::Started, false, 0},
      {"offset 60", reply({0xF2, 0, 0, 60}), DfuState::Transfer, true, 68},
      {"echo of chunk 60", kEcho, DfuState::Transfer, false, 0},
      {"offset 60 again", reply({0xF2, 0, 0, 60}), DfuState::Transfer, false, 68},
      {"offset 0", reply({0xF2, 0, 0, 0}), DfuState::Transfer, false, 68},
      {"offset 120", reply({0xF2, 0, 0, 120}), DfuState::Transfer, true, 18},
      {"offset 130", reply({0xF2, 0, 0, 130}), DfuState::Transfer, true, 9},
      {"echo of transfer done", kEcho, DfuState::Transfer, false, 0},
      {"transfer done", reply({0xF3, 0}), DfuState::Completed, false, 0},
  };
  std::vector<uint8_t> last_heard;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    far_end.clear_received();
    log.clear();
    u.s->last_progress_ns.store(0);
    on_dfu_resp_serial_data(*u.s, step.bytes.empty() ? last_heard : step.bytes);
    EXPECT_EQ(u.state(), step.state);
    EXPECT_EQ(u.s->last_progress_ns.load() != 0, step.clock_restarts);
    std::vector<std::string> writes;
    for (const auto& m : log.messages()) {
      if (m.starts_with("serial_write_spawn called")) writes.push_back(m);
    }
    if (step.written == 0) {
      EXPECT_EQ(writes, std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0].starts_with(fmt::format("serial_write_spawn called with {} bytes", step.written)))
        << writes[0];
    ASSERT_TRUE(far_end.wait_received(step.written, 10s));
    last_heard = far_end.received();
  }
  EXPECT_EQ(u.progress, (std::vector<float>{120.0f / 130.0f, 120.0f / 130.0f, 60.0f / 130.0f, 1.0f}));
}

}  // namespace
}  // namespace nimbal
