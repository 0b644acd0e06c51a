/*
 * Turns per-finger motor values into the percent bytes that protobuf commands carry, and wraps a
 * hand's protobuf link in two kinds of exchange. A command is framed with the slave id and written
 * without reading a reply. A request is framed, sent, and its reply payload decoded into the
 * matching reply message. Main-board messages use encode_mcu_to_mtr and get UMtrToMain replies;
 * app messages use encode_app_to_mtr and get UMtrToApp replies. The request builders return fresh
 * messages, which callers pass by value into the send or ask steps; those steps move them into the
 * encoder.
 */
#include "ops/protobuf_form.h"

#include <utility>
#include <vector>

#include "proto/requests.h"

namespace nimbal::ops::pb_form {

// The protobuf pointer is dereferenced as is, so this must only be reached from a dispatch branch
// that chose the protobuf link.
ProtobufSerialContext& link(DeviceContext& ctx) { return *ctx.protobuf_ctx(); }

PerFinger<uint8_t> position_percents(const PerFinger<uint16_t>& positions) {
  PerFinger<uint8_t> out{};
  for (size_t i = 0; i < kFingers; ++i) out[i] = percent_position(positions[i]);
  return out;
}

PerFinger<uint8_t> signed_percents(const PerFinger<int16_t>& values) {
  PerFinger<uint8_t> out{};
  // Each finger's scale_signed result is narrowed to one byte.
  for (size_t i = 0; i < kFingers; ++i) out[i] = static_cast<uint8_t>(scale_signed(values[i], true));
  return out;
}

void send_main(DeviceContext& ctx, uint8_t slave_id, np::UMainToMtr message) {
  link(ctx).send_without_response(proto::encode_mcu_to_mtr(std::move(message), slave_id));
}

void send_app(DeviceContext& ctx, uint8_t slave_id, np::UAppToMtr message) {
  link(ctx).send_without_response(proto::encode_app_to_mtr(std::move(message), slave_id));
}

namespace {

template <typename Reply>
std::optional<Reply> decoded(const std::vector<uint8_t>& payload) {
  // Only proto::DecodeError is caught, so a bad payload becomes an empty optional. Errors from
  // send_and_wait_response are raised in the caller before this runs, so they still propagate.
  try {
    return proto::decode_envelope<Reply>(payload);
  } catch (const proto::DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<np::UMtrToMain> ask_main(DeviceContext& ctx, uint8_t slave_id, np::UMainToMtr request,
                                       uint64_t limit_ms) {
  // The message is framed with the slave id first. The link then waits at most limit_ms for the
  // reply bytes.
  const std::vector<uint8_t> frame = proto::encode_mcu_to_mtr(std::move(request), slave_id);
  return decoded<np::UMtrToMain>(link(ctx).send_and_wait_response(frame, limit_ms));
}

std::optional<np::UMtrToApp> ask_app(DeviceContext& ctx, uint8_t slave_id, np::UAppToMtr request,
                                     uint64_t limit_ms) {
  const std::vector<uint8_t> frame = proto::encode_app_to_mtr(std::move(request), slave_id);
  return decoded<np::UMtrToApp>(link(ctx).send_and_wait_response(frame, limit_ms));
}

// Each builder sets req true in one sub-message, which marks that field as present; the rest of
// the message stays default.
np::UMainToMtr hand_type_request() {
  np::UMainToMtr m;
  m.mutable_hand_type_req()->set_req(true);
  return m;
}

np::UMainToMtr finger_status_request() {
  np::UMainToMtr m;
  m.mutable_finger_status_req()->set_req(true);
  return m;
}

np::UMainToMtr bat_volt_request() {
  np::UMainToMtr m;
  m.mutable_bat_volt_req()->set_req(true);
  return m;
}

np::UMainToMtr button_request() {
  np::UMainToMtr m;
  m.mutable_button_req()->set_req(true);
  return m;
}

np::UAppToMtr hand_info_request() {
  np::UAppToMtr m;
  m.mutable_hand_info_req()->set_req(true);
  return m;
}

}  // namespace nimbal::ops::pb_form
