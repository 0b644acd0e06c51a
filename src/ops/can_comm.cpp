/*
 * Runs request-and-reply exchanges over CAN 2.0 and builds the parameter, command and multi-frame
 * reads on top of them. Each exchange first asks the owed-reply table whether its identifier's
 * previous request went unanswered. If it did, stale frames of that identifier are drained before
 * sending. After receiving, an empty or failed reply marks the identifier owed and an answered one
 * clears it. The table belongs to the current CAN generation and is emptied when a newer
 * generation records an entry.
 */
#include "ops/can_comm.h"

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/ranges.h>

#include "foundation/can_registry.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"

namespace nimbal::ops {

namespace {

// The pause before receiving a multi-frame reply, giving the hand time to send its chunks.
constexpr auto kMultiFrameSettle = std::chrono::milliseconds(50);
// Passed as expected_frames to receive_can_frame: 1 for single-frame replies, 0 for multi-frame
// replies.
constexpr uint8_t kSingleReply = 1;
constexpr uint8_t kMultiReply = 0;
// The upper bound on receives while draining: four non-empty receives in a row fail the exchange.
constexpr int kDrainCalls = 4;

std::vector<uint8_t> to_vector(const can2::Payload& p) { return {p.begin(), p.end()}; }

// The identifiers whose last request went out and got no reply, on the link
// of `generation`. Process-wide like the link itself; never destroyed.
struct OwedReplies {
  std::mutex mu;
  uint64_t generation = 0;
  // The identifiers that still owe a reply. They count only while generation equals the current
  // CAN generation.
  std::set<uint32_t> ids;
};

OwedReplies& owed_replies() {
  static OwedReplies* const o = new OwedReplies;
  return *o;
}

// Frames of an earlier link are not ours to drain.
bool reply_owed(uint32_t id) {
  OwedReplies& o = owed_replies();
  std::lock_guard l(o.mu);
  return o.ids.contains(id) && o.generation == current_can_generation();
}

void note_reply_owed(uint32_t id, bool owed) {
  const uint64_t generation = current_can_generation();
  OwedReplies& o = owed_replies();
  std::lock_guard l(o.mu);
  // A newer link generation discards every entry of the old one before this update is applied.
  if (generation != o.generation) {
    o.generation = generation;
    o.ids.clear();
  }
  if (owed) {
    o.ids.insert(id);
  } else {
    o.ids.erase(id);
  }
}

// Receives and drops the frames of `id` through the path replies take, until
// none comes. A receive error ends it too: some hosts report an empty queue
// that way, and a lasting fault fails the request that follows.
void drain_stale(uint8_t slave_id, uint32_t id, uint8_t expected_frames) {
  for (int call = 0; call < kDrainCalls; ++call) {
    try {
      if (receive_can_frame(slave_id, id, expected_frames).data.empty()) return;
    } catch (const Error&) {
      return;
    }
  }
  // Reached only when each of the four receives returned frames.
  fail("CAN receive queue did not become idle after draining stale responses");
}

}  // namespace

CanFrame can_exchange(uint8_t slave_id, uint32_t id, std::vector<uint8_t> data, uint8_t expected_frames,
                      std::chrono::milliseconds settle) {
  // Read once before sending; the same value later decides whether the table needs updating.
  const bool owed = reply_owed(id);
  if (owed) drain_stale(slave_id, id, expected_frames);
  // Sent outside the try block, so a send failure propagates without marking a reply owed.
  send_can_frame(slave_id, id, std::move(data));
  CanFrame reply;
  try {
    if (settle.count() > 0) std::this_thread::sleep_for(settle);
    reply = receive_can_frame(slave_id, id, expected_frames);
  } catch (...) {
    note_reply_owed(id, true);  // the reply may still come
    throw;
  }
  const bool unanswered = reply.data.empty();
  // Touches the table only when there is something to record. An owed id that is answered now is
  // erased, an empty reply is inserted, and an answered id that was never owed leaves the table
  // and its lock alone. Example: a request times out empty, so its id is inserted. The next
  // request with that id drains first and, if answered, erases the id.
  if (owed || unanswered) note_reply_owed(id, unanswered);
  return reply;
}

std::vector<uint8_t> send_can_cmd(uint8_t slave_id, CanCommand command, can2::Channel channel) {
  const uint32_t id = can2::identifier(slave_id, command, channel);
  CanFrame reply = can_exchange(slave_id, id, {}, kSingleReply);
  // An empty reply means no frame arrived; can_exchange has already recorded the id as owed.
  if (reply.data.empty()) {
    fail("send_can_cmd, no response data\uff0ccan_id: {:X}, cmd: {}", reply.id, command);
  }
  log_debug(targets::kApiCanComm, "send_can_cmd, cmd: {}, resp_can_id: 0x{:X}, data: {}", command, reply.id,
            reply.data);
  return std::move(reply.data);
}

std::vector<uint8_t> get_can_params(uint8_t slave_id, CanParamAddress address) {
  const uint32_t id = can2::identifier(slave_id, CanCommand::ParamRead, can2::Channel::All);
  CanFrame reply = can_exchange(slave_id, id, to_vector(can2::param_read_request(address)), kSingleReply);
  if (reply.data.empty()) {
    fail("get_can_params: no response data, can_id: {:X}, address: {}", reply.id, address);
  }
  log_debug(targets::kApiCanComm, "get_can_params, resp_can_id: 0x{:X}, {}, data: {}", reply.id,
            can_param_address_from_u8(reply.data[0]), reply.data);
  return can2::param_read_value(address, reply.data);
}

void set_can_params(uint8_t slave_id, CanParamAddress address, std::span<const uint8_t> value) {
  // The payload is built first, so a value over seven bytes fails before the identifier is
  // computed or anything is sent.
  const can2::Payload payload = can2::param_write_request(address, value);
  log_debug(targets::kApiCanComm, "set_can_params, slave_id: {}, address: {}, data: {}", slave_id, address,
            payload);
  const uint32_t id = can2::identifier(slave_id, CanCommand::ParamConfig, can2::Channel::All);
  CanFrame reply = can_exchange(slave_id, id, to_vector(payload), kSingleReply);
  if (reply.data.empty()) {
    fail("set_can_params: no response data, can_id: {:X}, address: {}", reply.id, address);
  }
  log_debug(targets::kApiCanComm, "set_can_params, resp_can_id: 0x{:X}, data: {}", reply.id, reply.data);
}

void set_can_param_byte(uint8_t slave_id, CanParamAddress address, uint8_t value) {
  const uint8_t one[1] = {value};
  set_can_params(slave_id, address, one);
}

std::vector<uint8_t> get_can_multi_frames(uint8_t slave_id, MultiFrameReadType type) {
  const uint32_t id = can2::identifier(slave_id, CanCommand::MultiRead, can2::Channel::All);
  // Receives with the multi-frame expectation after the 50 ms settle; the collected bytes then go
  // to reassemble_multi_frame.
  CanFrame reply = can_exchange(slave_id, id, to_vector(can2::multi_read_request(type)), kMultiReply,
                                kMultiFrameSettle);
  if (reply.data.empty()) {
    fail("get_can_multi_frames: no response data, can_id: {:X}, read_type: {}", reply.id, type);
  }
  log_debug(targets::kApiCanComm, "get_can_multi_frames, resp_can_id: 0x{:X}, data: {}", reply.id, reply.data);
  return can2::reassemble_multi_frame(type, reply.data);
}

void send_can_command_frame(uint8_t slave_id, CanCommand command, can2::Channel channel,
                            const can2::Payload& payload) {
  // Goes around can_exchange, so it neither drains nor updates the owed-reply table.
  send_can_frame(slave_id, can2::identifier(slave_id, command, channel), to_vector(payload));
}

}  // namespace nimbal::ops
