// Tables over the generated descriptors of the hand's message schema: the
// fields of every message in declaration order with their kinds, the lookup
// by field number, and the names of every enumeration value.
//
// A writer walks a message through them (declaration order, field names and
// kinds, enumeration names), reading values through the message's reflection:
//
//   const MessageInfo& info = message_info(msg.GetDescriptor());
//   const pb::Reflection* refl = msg.GetReflection();
//   for (const FieldInfo& f : info.fields) {
//     if (f.oneof && refl->GetOneofFieldDescriptor(msg, f.oneof) != f.descriptor) continue;  // member not set
//     if (f.kind == FieldKind::Enum && !f.repeated) {
//       int32_t n = refl->GetEnumValue(msg, f.descriptor);
//       if (!f.enumeration->declares(n)) ...;  // f.enumeration->upper_name(n) otherwise
//     }
//     if (f.kind == FieldKind::Message && refl->HasField(msg, f.descriptor)) {
//       ... recurse into refl->GetMessage(msg, f.descriptor) with *f.message ...
//     }
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include "proto/nimbal_schema.pb.h"

namespace nimbal::proto {

namespace pb = ::google::protobuf;

enum class FieldKind : uint8_t { UInt32, Int32, UInt64, Bool, Float, String, Bytes, Enum, Message };

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType w);

struct EnumValueInfo {
  int32_t number;
  std::string_view upper_name;  // empty when the value has no upper-case name
  std::string text_name;
};

struct EnumInfo {
  const pb::EnumDescriptor* descriptor = nullptr;
  std::string_view name;  // the enumeration's name, e.g. "OtaCmd"
  std::vector<EnumValueInfo> values;  // declaration order

  // The declared value with this number, or null. Constant time.
  const EnumValueInfo* find(int32_t number) const;
  bool declares(int32_t number) const { return find(number) != nullptr; }
  // "OTACMD_ENTER_OTA"; nothing for undeclared numbers and unnamed values.
  std::optional<std::string_view> upper_name(int32_t number) const;
  // "OtacmdEnterOta"; nothing for undeclared numbers.
  std::optional<std::string_view> text_name(int32_t number) const;

  std::vector<int16_t> index_by_number;  // number -> values index, -1 when undeclared
};

struct MessageInfo;

struct FieldInfo {
  const pb::FieldDescriptor* descriptor = nullptr;
  std::string_view name;  // "set_debug_level"
  std::string json_key;   // "setDebugLevel"
  uint32_t number = 0;
  FieldKind kind = FieldKind::UInt32;
  bool repeated = false;
  bool packed = false;  // repeated number: written as one length-delimited run
  WireType wire_type = WireType::Varint;  // of one element
  const pb::OneofDescriptor* oneof = nullptr;  // set for members of a oneof
  std::string member_name;  // oneof members: "NextOffsetExpected"
  const EnumInfo* enumeration = nullptr;  // kind Enum
  const MessageInfo* message = nullptr;   // kind Message
};

struct MessageInfo {
  const pb::Descriptor* descriptor = nullptr;
  std::string_view name;  // the message's own name, also for nested ones
  std::vector<FieldInfo> fields;  // declaration order
  std::vector<const FieldInfo*> by_number;  // ascending field number (wire order)

  // The field with this number, or null.
  const FieldInfo* field(uint32_t number) const;

  std::vector<int16_t> index_by_number;  // number -> fields index, -1 when unknown
};

// Tables of a message or enumeration of the schema; fails with Error for a
// type from elsewhere.
const MessageInfo& message_info(const pb::Descriptor* d);
const EnumInfo& enum_info(const pb::EnumDescriptor* d);

template <typename E>
  requires pb::is_proto_enum<E>::value
const EnumInfo& enum_info() {
  return enum_info(pb::GetEnumDescriptor<E>());
}

// Every message and every enumeration of the schema (enumeration scopes left out).
std::span<const MessageInfo* const> schema_messages();
std::span<const EnumInfo* const> schema_enums();

// The JSON key of a field name: each underscore dropped and the character
// after it upper-cased ("max_current_m_a" -> "maxCurrentMA").
std::string json_key_of(std::string_view field_name);

// The text name of an upper-case value name: pieces split at underscores,
// each with its first character kept and the rest lower-cased; `prefix` is
// dropped first unless a digit would then lead.
std::string text_name_of(std::string_view upper_name, std::string_view prefix);

}  // namespace nimbal::proto
