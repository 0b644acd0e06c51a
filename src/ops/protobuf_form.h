// The protobuf forms' shared steps: the link of a protobuf context, the
// percent bytes of motor commands, and the request-and-reply exchanges whose
// replies an operation reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "device/device_context.h"
#include "ops/motor_values.h"
#include "proto/envelope.h"
#include "proto/protobuf_serial_context.h"

namespace nimbal::ops::pb_form {

namespace np = proto::np;

// Reply time limits of the exchanges.
inline constexpr uint64_t kStatusLimitMs = 300;    // finger status, hand type, voltage, button
inline constexpr uint64_t kHandInfoLimitMs = 500;  // hand information

// The context's protobuf link; only called once the dispatch chose it.
ProtobufSerialContext& link(DeviceContext& ctx);

// Motor values as percent bytes: positions 0..100, signed values -100..100.
PerFinger<uint8_t> position_percents(const PerFinger<uint16_t>& positions);
PerFinger<uint8_t> signed_percents(const PerFinger<int16_t>& values);

// Frames and writes a command; no reply is read.
void send_main(DeviceContext& ctx, uint8_t slave_id, np::UMainToMtr message);
void send_app(DeviceContext& ctx, uint8_t slave_id, np::UAppToMtr message);

// One exchange; the exchange's own errors pass up. The reply decoded, or
// nothing when it does not decode.
std::optional<np::UMtrToMain> ask_main(DeviceContext& ctx, uint8_t slave_id, np::UMainToMtr request,
                                       uint64_t limit_ms);
std::optional<np::UMtrToApp> ask_app(DeviceContext& ctx, uint8_t slave_id, np::UAppToMtr request,
                                     uint64_t limit_ms);

// A UMainToMtr carrying only a GenericReq (req true) in the named field.
np::UMainToMtr hand_type_request();
np::UMainToMtr finger_status_request();
np::UMainToMtr bat_volt_request();
np::UMainToMtr button_request();
// A UAppToMtr carrying only hand_info_req (req true).
np::UAppToMtr hand_info_request();

}  // namespace nimbal::ops::pb_form
