/*
 * Builds lookup tables over the generated descriptors of the schema file that declares GenericReq,
 * once and on first use, and answers lookups from them. A first pass registers every enumeration
 * and message. A second pass links each message's fields to the entries of their types, so a field
 * may name a type declared after it. The name helpers derive the JSON keys, enumeration text names
 * and oneof member names stored in the tables.
 */
#include "proto/schema.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <unordered_map>

#include "foundation/error.h"

namespace nimbal::proto {

std::string_view wire_type_name(WireType w) {
  switch (w) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

const EnumValueInfo* EnumInfo::find(int32_t number) const {
  // Negative numbers and numbers past the highest declared one fall outside the dense table and
  // count as undeclared.
  if (number < 0 || static_cast<size_t>(number) >= index_by_number.size()) return nullptr;
  int16_t i = index_by_number[static_cast<size_t>(number)];
  return i < 0 ? nullptr : &values[static_cast<size_t>(i)];
}

std::optional<std::string_view> EnumInfo::upper_name(int32_t number) const {
  const EnumValueInfo* v = find(number);
  if (v == nullptr || v->upper_name.empty()) return std::nullopt;
  return v->upper_name;
}

std::optional<std::string_view> EnumInfo::text_name(int32_t number) const {
  const EnumValueInfo* v = find(number);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v->text_name);
}

const FieldInfo* MessageInfo::field(uint32_t number) const {
  if (number >= index_by_number.size()) return nullptr;
  int16_t i = index_by_number[number];
  return i < 0 ? nullptr : &fields[static_cast<size_t>(i)];
}

std::string text_name_of(std::string_view upper_name, std::string_view prefix) {
  std::string_view s = upper_name;
  // The prefix goes only when something follows it that does not start with a digit. With prefix
  // "RATE_", "RATE_FAST" becomes "Fast", but "RATE_100HZ" keeps the prefix and becomes
  // "Rate100hz".
  if (!prefix.empty() && s.size() > prefix.size() && s.substr(0, prefix.size()) == prefix &&
      !std::isdigit(static_cast<unsigned char>(s[prefix.size()]))) {
    s.remove_prefix(prefix.size());
  }
  std::string out;
  bool first_of_piece = true;
  for (char c : s) {
    if (c == '_') {
      first_of_piece = true;
      continue;
    }
    // Each piece keeps its first character as it is, without upper-casing it. With no prefix,
    // "OTACMD_ENTER_OTA" splits into "Otacmd", "Enter" and "Ota", giving "OtacmdEnterOta".
    out.push_back(first_of_piece ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    first_of_piece = false;
  }
  return out;
}

std::string json_key_of(std::string_view field_name) {
  std::string out;
  bool up = false;
  for (char c : field_name) {
    if (c == '_') {
      up = true;
      continue;
    }
    // A trailing underscore is dropped with nothing upper-cased, and a run of underscores
    // upper-cases only the one character after it.
    out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    up = false;
  }
  return out;
}

namespace {

// Works like json_key_of, except the first character is upper-cased too; it names the oneof
// members that the text form prints.
std::string upper_camel(std::string_view snake) {
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    up = false;
  }
  return out;
}

FieldKind kind_of(const pb::FieldDescriptor* f) {
  using T = pb::FieldDescriptor;
  switch (f->type()) {
    case T::TYPE_UINT32: return FieldKind::UInt32;
    case T::TYPE_INT32: return FieldKind::Int32;
    case T::TYPE_UINT64: return FieldKind::UInt64;
    case T::TYPE_BOOL: return FieldKind::Bool;
    case T::TYPE_FLOAT: return FieldKind::Float;
    case T::TYPE_STRING: return FieldKind::String;
    case T::TYPE_BYTES: return FieldKind::Bytes;
    case T::TYPE_ENUM: return FieldKind::Enum;
    case T::TYPE_MESSAGE: return FieldKind::Message;
    default: break;
  }
  // Kinds such as double, sint32 or the fixed-width integers land here. The throw happens while
  // link runs inside tables(), so it escapes the first lookup.
  throw Error(fmt::format("field {} has a type outside the schema's kinds", f->full_name()));
}

WireType wire_type_of(FieldKind k) {
  switch (k) {
    case FieldKind::Float: return WireType::ThirtyTwoBit;
    case FieldKind::String:
    case FieldKind::Bytes:
    case FieldKind::Message: return WireType::LengthDelimited;
    // Enum, Bool and every integer kind are varints; no kind maps to SixtyFourBit.
    default: return WireType::Varint;
  }
}

bool is_enum_scope(const pb::Descriptor* d) {
  // A message holding nothing but one enumeration only scopes it: the enumeration is registered,
  // and the message gets no entry of its own.
  return d->field_count() == 0 && d->nested_type_count() == 0 && d->enum_type_count() == 1;
}

// Built once, never destroyed: other threads may still render at exit.
struct Tables {
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessageInfo>> messages;
  std::unordered_map<const pb::EnumDescriptor*, std::unique_ptr<EnumInfo>> enums;
  std::vector<const MessageInfo*> message_list;
  std::vector<const EnumInfo*> enum_list;

  void add_enum(const pb::EnumDescriptor* e) {
    auto info = std::make_unique<EnumInfo>();
    info->descriptor = e;
    // Enumerations sit in a scope of their own name.
    info->name = e->containing_type() != nullptr ? e->containing_type()->name() : e->name();
    std::string_view prefix = e->options().GetExtension(nimbal_proto::text_prefix);
    int32_t max = -1;
    for (int i = 0; i < e->value_count(); ++i) {
      const pb::EnumValueDescriptor* v = e->value(i);
      if (v->number() < 0 || v->number() > 0x7fff) throw Error("enumeration numbers must lie in 0..32767");
      bool unnamed = v->options().GetExtension(nimbal_proto::no_upper_name);
      info->values.push_back({v->number(), unnamed ? std::string_view() : std::string_view(v->name()),
                              text_name_of(v->name(), prefix)});
      max = std::max(max, v->number());
    }
    info->index_by_number.assign(static_cast<size_t>(max + 1), -1);
    for (size_t i = 0; i < info->values.size(); ++i) {
      // When two values share a number, the later one overwrites the slot, so find returns the
      // last one declared.
      info->index_by_number[static_cast<size_t>(info->values[i].number)] = static_cast<int16_t>(i);
    }
    enum_list.push_back(info.get());
    enums.emplace(e, std::move(info));
  }

  void add_message(const pb::Descriptor* d) {
    // Nested types are registered before the message itself, so message_list lists them ahead of
    // the message that holds them.
    for (int i = 0; i < d->enum_type_count(); ++i) add_enum(d->enum_type(i));
    for (int i = 0; i < d->nested_type_count(); ++i) add_message(d->nested_type(i));
    if (is_enum_scope(d)) return;
    auto info = std::make_unique<MessageInfo>();
    info->descriptor = d;
    info->name = d->name();
    message_list.push_back(info.get());
    messages.emplace(d, std::move(info));
  }

  // Second pass, once every type has its entry: fields and their links.
  void link(MessageInfo& m) {
    const pb::Descriptor* d = m.descriptor;
    uint32_t max = 0;
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* fd = d->field(i);
      FieldInfo f;
      f.descriptor = fd;
      f.name = fd->name();
      f.json_key = json_key_of(f.name);
      f.number = static_cast<uint32_t>(fd->number());
      f.kind = kind_of(fd);
      f.repeated = fd->is_repeated();
      f.packed = fd->is_packed();
      f.wire_type = wire_type_of(f.kind);
      f.oneof = fd->real_containing_oneof();
      if (f.oneof != nullptr) f.member_name = upper_camel(fd->name());
      // These lookups throw for a field whose type lies outside the schema. That includes a field
      // typed with an enumeration-scope message, which has no entry.
      if (f.kind == FieldKind::Enum) f.enumeration = &enum_info(fd->enum_type());
      if (f.kind == FieldKind::Message) f.message = &message_info(fd->message_type());
      max = std::max(max, f.number);
      m.fields.push_back(std::move(f));
    }
    // The table is sized by the highest field number, so a message without fields gets a single
    // slot holding -1.
    m.index_by_number.assign(max + 1, -1);
    for (size_t i = 0; i < m.fields.size(); ++i) {
      m.index_by_number[m.fields[i].number] = static_cast<int16_t>(i);
      // The pointers are taken only after every push_back, once fields can no longer reallocate
      // and move them.
      m.by_number.push_back(&m.fields[i]);
    }
    std::sort(m.by_number.begin(), m.by_number.end(),
              [](const FieldInfo* a, const FieldInfo* b) { return a->number < b->number; });
  }

  const MessageInfo& message_info(const pb::Descriptor* d) const {
    auto it = messages.find(d);
    if (it == messages.end()) throw Error(fmt::format("{} is not a message of the schema", d->full_name()));
    // Entries live behind unique_ptr, so the returned reference stays valid as the maps grow.
    return *it->second;
  }
  const EnumInfo& enum_info(const pb::EnumDescriptor* e) const {
    auto it = enums.find(e);
    if (it == enums.end()) throw Error(fmt::format("{} is not an enumeration of the schema", e->full_name()));
    return *it->second;
  }
};

const Tables& tables() {
  // The static initializer runs once even under concurrent first calls. The link pass waits until
  // every entry exists so cross references resolve, and the maps' iteration order does not matter
  // to it.
  static const Tables* t = [] {
    auto* built = new Tables();
    const pb::FileDescriptor* file = nimbal_proto::GenericReq::descriptor()->file();
    for (int i = 0; i < file->enum_type_count(); ++i) built->add_enum(file->enum_type(i));
    for (int i = 0; i < file->message_type_count(); ++i) built->add_message(file->message_type(i));
    for (auto& entry : built->messages) built->link(*entry.second);
    return built;
  }();
  return *t;
}

}  // namespace

const MessageInfo& message_info(const pb::Descriptor* d) { return tables().message_info(d); }

const EnumInfo& enum_info(const pb::EnumDescriptor* e) { return tables().enum_info(e); }

std::span<const MessageInfo* const> schema_messages() { return tables().message_list; }

std::span<const EnumInfo* const> schema_enums() { return tables().enum_list; }

}  // namespace nimbal::proto
