// The response handler of a second-generation update over the serial port,
// driven directly: once the update has ended, a response sends nothing.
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

}  // namespace
}  // namespace nimbal
