#include "ops/dispatch.h"

#include "foundation/error.h"
#include "ops/register_map.h"

namespace nimbal::ops {

bool has_register_link(const DeviceContext& ctx) {
  return ctx.has_modbus_client() || ctx.canfd_master_id().has_value();
}

WireForm select_wire_form(const DeviceContext& ctx, FormSet forms) {
  if (forms.protobuf && ctx.has_protobuf_ctx()) return WireForm::Protobuf;
  if (forms.can2 && ctx.protocol() == ProtocolType::Can) return WireForm::Can2;
  if (forms.registers && (forms.registers_on_any_link || has_register_link(ctx))) return WireForm::Registers;
  fail("Operation requires Modbus or CAN FD protocol");
}

bool uses_tesso1_layout(const DeviceContext& ctx, uint8_t slave_id) {
  return reg::uses_tesso1_motor_api(ctx.get_hw_type(slave_id));
}

bool scales_motor_values(const DeviceContext& ctx, uint8_t slave_id) {
  const SlaveInfo& s = ctx.slave(slave_id);
  if (s.unit_mode != FingerUnitMode::Normalized) return false;
  return (reg::uses_tesso1_motor_api(s.hardware_type) && ctx.has_modbus_client()) ||
         ctx.protocol() == ProtocolType::Can;
}

}  // namespace nimbal::ops
