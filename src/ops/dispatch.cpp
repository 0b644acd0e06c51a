#include "ops/dispatch.h"

#include "device/value_conversion.h"
#include "foundation/error.h"
#include "ops/register_map.h"

namespace nimbal::ops {

bool has_register_link(const DeviceContext& ctx) {
  return ctx.has_modbus_client() || ctx.canfd_master_id().has_value();
}

WireForm select_wire_form(const DeviceContext& ctx, FormSet forms) {
  if (forms.protobuf && ctx.has_protobuf_ctx()) return WireForm::Protobuf;
  if (forms.can2 && ctx.protocol() == ProtocolType::Can) return WireForm::Can2;
  // A protobuf hand has no registers: an operation without a protobuf form
  // must not fall through to the host's Modbus callbacks there.
  const bool any_link = forms.registers_on_any_link && !ctx.has_protobuf_ctx();
  if (forms.registers && (any_link || has_register_link(ctx))) return WireForm::Registers;
  fail("Operation requires Modbus or CAN FD protocol");
}

bool uses_tesso1_layout(const DeviceContext& ctx, uint8_t slave_id) {
  return reg::uses_tesso1_motor_api(ctx.get_hw_type(slave_id));
}

bool scales_motor_values(const DeviceContext& ctx, uint8_t slave_id) {
  return ctx.get_unit_mode(slave_id) == FingerUnitMode::Normalized && scales_by_ten(ctx, slave_id);
}

}  // namespace nimbal::ops
