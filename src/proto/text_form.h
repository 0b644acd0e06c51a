// Text form of the schema's messages and enumeration values, as log lines
// show them: MtrCmd { ctrl_mode: Position, expect_status: None, ... }.
#pragma once

#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "proto/schema.h"

namespace nimbal::proto {

// Every field in declaration order, defaults included; sub-messages as
// Some(...) or None, lists in brackets, bytes as decimal lists, strings
// quoted with escapes, enumeration values by their text names.
void append_text_form(std::string& out, const pb::Message& msg);
std::string text_form(const pb::Message& msg);

// An enumeration value by its text name, or its signed number when the
// enumeration does not declare it.
void append_enum_text(std::string& out, const EnumInfo& e, int32_t number);
std::string enum_text(const EnumInfo& e, int32_t number);

template <typename E>
  requires pb::is_proto_enum<E>::value
std::string enum_text(E v) {
  return enum_text(enum_info<E>(), static_cast<int32_t>(v));
}

}  // namespace nimbal::proto

// fmt prints schema messages and enumeration values in their text form.
template <typename M>
  requires std::is_base_of_v<google::protobuf::Message, M>
struct fmt::formatter<M> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const M& msg, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(nimbal::proto::text_form(msg), ctx);
  }
};

template <typename E>
  requires google::protobuf::is_proto_enum<E>::value
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(E v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(nimbal::proto::enum_text(v), ctx);
  }
};
