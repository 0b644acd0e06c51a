// The one place where a device operation's wire form is chosen. Each
// operation hands over the forms it has as callables (kNoForm for a form it
// lacks); the tests run in a fixed order and the first form that applies is
// run: a protobuf serial context, then the CAN 2.0 link, then the register
// operations (a Modbus RTU client or a CAN FD context).
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "device/device_context.h"

namespace nimbal::ops {

enum class WireForm : uint8_t { Protobuf, Can2, Registers };

struct NoForm {};
inline constexpr NoForm kNoForm{};

// The forms an operation offers.
struct FormSet {
  bool protobuf = false;
  bool can2 = false;
  bool registers = false;
  // The register form is taken on any context without a protobuf serial
  // context; the register operation then picks its transport itself.
  bool registers_on_any_link = false;
};

// The form to use, or the error "Operation requires Modbus or CAN FD protocol".
WireForm select_wire_form(const DeviceContext& ctx, FormSet forms);

// True when register operations have a transport of their own to choose
// among: a Modbus RTU client or a CAN FD context.
bool has_register_link(const DeviceContext& ctx);

// True when the slave uses the Tesso1 register layout (hardware type below
// 3); fails for a slave id above 247.
bool uses_tesso1_layout(const DeviceContext& ctx, uint8_t slave_id);

// Whether host motor values of this slave are divided by 10 on this context:
// Normalized unit mode and either the Tesso1 layout on a Modbus RTU client or
// the CAN 2.0 link. Fails for a slave id above 247.
bool scales_motor_values(const DeviceContext& ctx, uint8_t slave_id);

template <typename F>
inline constexpr bool kHasForm = !std::is_same_v<std::decay_t<F>, NoForm>;

template <typename P, typename C, typename R>
decltype(auto) dispatch(DeviceContext& ctx, P&& protobuf, C&& can2, R&& registers, bool registers_on_any_link = false) {
  const WireForm form = select_wire_form(ctx, {kHasForm<P>, kHasForm<C>, kHasForm<R>, registers_on_any_link});
  if constexpr (kHasForm<P>) {
    if (form == WireForm::Protobuf) return std::forward<P>(protobuf)();
  }
  if constexpr (kHasForm<C>) {
    if (form == WireForm::Can2) return std::forward<C>(can2)();
  }
  if constexpr (kHasForm<R>) {
    if (form == WireForm::Registers) return std::forward<R>(registers)();
  }
  // select_wire_form only returns a form that was offered.
  __builtin_unreachable();
}

// The same for an operation without CAN 2.0 form whose register form runs on
// any link but the protobuf one.
template <typename P, typename R>
decltype(auto) dispatch_registers_on_any_link(DeviceContext& ctx, P&& protobuf, R&& registers) {
  return dispatch(ctx, std::forward<P>(protobuf), kNoForm, std::forward<R>(registers), true);
}

}  // namespace nimbal::ops
