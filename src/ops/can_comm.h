// CAN 2.0 exchanges with the hand: one request through send_can_frame, then
// its reply through receive_can_frame. Run by operations that hold the
// context's lock; no lock, retry or time limit of their own. The one state
// they keep is process-wide: which identifiers still owe a reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/can_frame.h"
#include "foundation/enums.h"
#include "ops/can_frames.h"

namespace nimbal::ops {

// Sends one request with identifier `id`, waits `settle`, and receives its
// reply (`expected_frames` as for receive_can_frame). When the last request
// with this identifier got no reply, the frames of this identifier received
// since are dropped first, so that a late reply is not taken for this one's.
CanFrame can_exchange(uint8_t slave_id, uint32_t id, std::vector<uint8_t> data, uint8_t expected_frames,
                      std::chrono::milliseconds settle = std::chrono::milliseconds(0));

// A read command answered by one frame: its data bytes as they came.
std::vector<uint8_t> send_can_cmd(uint8_t slave_id, CanCommand command, can2::Channel channel);

// Reads one parameter: the reply bytes after the echoed address.
std::vector<uint8_t> get_can_params(uint8_t slave_id, CanParamAddress address);

// Writes one parameter (at most 7 value bytes); any non-empty reply counts.
void set_can_params(uint8_t slave_id, CanParamAddress address, std::span<const uint8_t> value);
void set_can_param_byte(uint8_t slave_id, CanParamAddress address, uint8_t value);

// A read answered by several frames: the reassembled data bytes.
std::vector<uint8_t> get_can_multi_frames(uint8_t slave_id, MultiFrameReadType type);

// Sends one command frame without awaiting a reply.
void send_can_command_frame(uint8_t slave_id, CanCommand command, can2::Channel channel,
                            const can2::Payload& payload);

}  // namespace nimbal::ops
