// Bootloader responses arriving on the serial port drive a second-generation
// update: received bytes are cut into response frames, and each response
// sends the next command, moves the state and reports progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "dfu/dfu_control.h"
#include "dfu/dfu_frames.h"
#include "dfu/dfu_image.h"
#include "foundation/cancel.h"
#include "links/serial_port.h"

namespace nimbal {

// An update over the serial port whose slave makes no progress for this long
// ends Aborted.
inline constexpr std::chrono::milliseconds kDfuInactivityLimit{5000};
// Image bytes in one transfer-data command on the serial link.
inline constexpr size_t kDfuSerialChunk = 60;

// The state owned by one update's serial listener.
struct DfuSerialContext {
  DfuImage image;
  std::mutex response_mu;
  std::vector<uint8_t> response_buffer;
  SerialWriter writer;
  std::shared_ptr<DfuControl> dfu_control;
  uint64_t image_size = 0;
  uint8_t slave_id = 0;
  // The listener's token: once cancelled, this update is over and its
  // responses are no longer acted on.
  std::shared_ptr<CancellationToken> token;
  // The last command written (an exit upgrade aside): a frame equal to it
  // is its echo on the line, not a reply. Guarded by response_mu.
  std::vector<uint8_t> last_command;
  // How far the dialogue has come (-1: nothing heard yet; guarded by
  // response_mu), and the steady-clock time it last went further.
  int64_t furthest_step = -1;
  std::atomic<int64_t> last_progress_ns{0};
  std::chrono::milliseconds inactivity_limit = kDfuInactivityLimit;

  void note_progress() noexcept;
};

// The listener's data callback: appends the bytes and handles every whole
// response frame in the buffer, in order.
void on_dfu_resp_serial_data(DfuSerialContext& state, std::vector<uint8_t> bytes);

// Acts on one response. Responses of other devices are ignored, and so is
// every response once the update has ended: nothing more is written then.
void handle_dfu_resp(const DfuResponse& response, DfuSerialContext& state);

// Runs the listener of `state` on the current thread until its token is
// cancelled or the stream ends; an update still running then ends Aborted.
void run_dfu_serial_listener(SerialReader reader, std::shared_ptr<DfuSerialContext> state);

// Waits on the token of `state`; when the update has made no progress for
// the inactivity limit while it runs, it ends Aborted.
void run_dfu_inactivity_watch(std::shared_ptr<DfuSerialContext> state);

}  // namespace nimbal
