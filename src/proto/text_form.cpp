/*
 * Renders a message as one line of text through its schema tables: "Name { field: value, ... }"
 * with fields in declaration order. Singular submessages show as Some(...) or None, repeated
 * fields as bracketed lists, bytes as decimal lists, and each oneof once, as Some(Member(value))
 * or None. Enumerations show their text name, or their number when undeclared, so messages the
 * JSON writer refuses still print.
 */
#include "proto/text_form.h"

#include "foundation/text.h"
#include "proto/float_text.h"

namespace nimbal::proto {

namespace {

void append_quoted(std::string& out, std::string_view s) { out += debug_quoted(s); }

void append_byte_list(std::string& out, std::string_view bytes) {
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    // The unsigned char cast keeps bytes above 127 positive: "\x01\xff" prints as "[1, 255]", and
    // an empty string as "[]".
    fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  out.push_back(']');
}

void append_message(std::string& out, const pb::Message& m, const MessageInfo& info);

void append_single(std::string& out, const pb::Message& m, const pb::Reflection* r, const FieldInfo& f) {
  const pb::FieldDescriptor* d = f.descriptor;
  auto it = std::back_inserter(out);
  switch (f.kind) {
    case FieldKind::UInt32: fmt::format_to(it, "{}", r->GetUInt32(m, d)); break;
    case FieldKind::Int32: fmt::format_to(it, "{}", r->GetInt32(m, d)); break;
    case FieldKind::UInt64: fmt::format_to(it, "{}", r->GetUInt64(m, d)); break;
    case FieldKind::Bool: out += r->GetBool(m, d) ? "true" : "false"; break;
    case FieldKind::Float: append_float_text(out, r->GetFloat(m, d)); break;
    case FieldKind::Enum: append_enum_text(out, *f.enumeration, r->GetEnumValue(m, d)); break;
    case FieldKind::String: {
      // GetStringReference may return a reference into scratch, so scratch has to live until the
      // text is appended.
      std::string scratch;
      append_quoted(out, r->GetStringReference(m, d, &scratch));
      break;
    }
    case FieldKind::Bytes: {
      std::string scratch;
      append_byte_list(out, r->GetStringReference(m, d, &scratch));
      break;
    }
    case FieldKind::Message:
      // HasField tells an absent submessage (None) from a present one left at its defaults, which
      // prints as Some(Name {  }).
      if (r->HasField(m, d)) {
        out += "Some(";
        append_message(out, r->GetMessage(m, d), *f.message);
        out.push_back(')');
      } else {
        out += "None";
      }
      break;
  }
}

void append_element(std::string& out, const pb::Message& m, const pb::Reflection* r, const FieldInfo& f, int i) {
  const pb::FieldDescriptor* d = f.descriptor;
  auto it = std::back_inserter(out);
  switch (f.kind) {
    case FieldKind::UInt32: fmt::format_to(it, "{}", r->GetRepeatedUInt32(m, d, i)); break;
    case FieldKind::Int32: fmt::format_to(it, "{}", r->GetRepeatedInt32(m, d, i)); break;
    case FieldKind::UInt64: fmt::format_to(it, "{}", r->GetRepeatedUInt64(m, d, i)); break;
    case FieldKind::Bool: out += r->GetRepeatedBool(m, d, i) ? "true" : "false"; break;
    case FieldKind::Float: append_float_text(out, r->GetRepeatedFloat(m, d, i)); break;
    case FieldKind::Enum: append_enum_text(out, *f.enumeration, r->GetRepeatedEnumValue(m, d, i)); break;
    case FieldKind::String: {
      std::string scratch;
      append_quoted(out, r->GetRepeatedStringReference(m, d, i, &scratch));
      break;
    }
    case FieldKind::Bytes: {
      std::string scratch;
      append_byte_list(out, r->GetRepeatedStringReference(m, d, i, &scratch));
      break;
    }
    // Repeated submessages print bare, without the Some wrapper used for singular ones.
    case FieldKind::Message: append_message(out, r->GetRepeatedMessage(m, d, i), *f.message); break;
  }
}

void append_message(std::string& out, const pb::Message& m, const MessageInfo& info) {
  const pb::Reflection* r = m.GetReflection();
  out += info.name;
  out += " { ";
  bool first = true;
  for (const FieldInfo& f : info.fields) {
    if (f.oneof != nullptr) {
      // A oneof prints once, where its first member stands, under its own name.
      if (f.descriptor->index_in_oneof() != 0) continue;
      if (!first) out += ", ";
      first = false;
      out += f.oneof->name();
      out += ": ";
      const pb::FieldDescriptor* set = r->GetOneofFieldDescriptor(m, f.oneof);
      if (set == nullptr) {
        out += "None";
        continue;
      }
      // The set member is looked up by number, so its FieldInfo and member name come from the same
      // table. A oneof "cmd" whose member next_offset_expected is set to 5 reads "cmd:
      // Some(NextOffsetExpected(5))".
      const FieldInfo& member = *info.field(static_cast<uint32_t>(set->number()));
      out += "Some(";
      out += member.member_name;
      out.push_back('(');
      // A member of message kind reads Some(Member(Some(Inner { ... }))), because append_single
      // wraps it once more.
      append_single(out, m, r, member);
      out += "))";
      continue;
    }
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    if (!f.repeated) {
      append_single(out, m, r, f);
      continue;
    }
    out.push_back('[');
    int n = r->FieldSize(m, f.descriptor);
    for (int i = 0; i < n; ++i) {
      if (i != 0) out += ", ";
      append_element(out, m, r, f, i);
    }
    out.push_back(']');
  }
  // A message with no fields comes out as "Name {  }", with two spaces.
  out += " }";
}

}  // namespace

void append_text_form(std::string& out, const pb::Message& msg) {
  // message_info throws Error here for a message outside the schema.
  append_message(out, msg, message_info(msg.GetDescriptor()));
}

std::string text_form(const pb::Message& msg) {
  std::string out;
  append_text_form(out, msg);
  return out;
}

void append_enum_text(std::string& out, const EnumInfo& e, int32_t number) {
  // Values without an upper-case name still have a text name and print it; only undeclared numbers
  // fall back to decimal.
  if (auto name = e.text_name(number)) {
    out += *name;
  } else {
    fmt::format_to(std::back_inserter(out), "{}", number);
  }
}

std::string enum_text(const EnumInfo& e, int32_t number) {
  std::string out;
  append_enum_text(out, e, number);
  return out;
}

}  // namespace nimbal::proto
