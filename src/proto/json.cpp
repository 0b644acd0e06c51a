/*
 * Renders a protobuf message as compact JSON by walking the MessageInfo of its descriptor and
 * reading each field through protobuf reflection. append_message loops over the declared fields
 * and uses is_written to skip those left at their defaults. It then sends singular values to
 * append_single and list elements to append_element; these two share per-kind helpers and recurse
 * into sub-messages. append_json is the entry point and counts each top-level render in an atomic
 * that json_render_count reads.
 */
#include "proto/json.h"

#include <atomic>
#include <cmath>

#include "proto/float_text.h"

namespace nimbal::proto {

namespace {

// This is only a tally, so relaxed increments stay atomic without ordering any other memory.
std::atomic<uint64_t> g_renders{0};

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(std::string& out, std::string_view bytes) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  // Each whole 3-byte group becomes four 6-bit indices: bytes 0x4D 0x61 0x6E form 0x4D616E, which
  // splits into 19, 22, 5 and 46.
  for (; i + 3 <= n; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8 | p[i + 2];
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // one "=". Empty input gives just the two quotes.
  if (n - i == 1) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8;
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back('=');
  }
  out.push_back('"');
}

void append_float(std::string& out, float v) {
  if (!std::isfinite(v)) {
    // JSON has no NaN or infinity, so non-finite values become null instead of float_text's NaN
    // and inf spellings.
    out += "null";
  } else {
    append_float_text(out, v);
  }
}

void append_enum(std::string& out, const EnumInfo& e, int32_t number) {
  std::optional<std::string_view> name = e.upper_name(number);
  // A number the enumeration does not declare aborts the whole render.
  if (!name) throw JsonError(fmt::format("Invalid variant {}", number));
  out.push_back('"');
  out += *name;
  out.push_back('"');
}

void append_message(std::string& out, const pb::Message& m, const MessageInfo& info);

// Whether a field is written: oneof members when set, sub-messages when
// present, lists when not empty, other scalars when not at their default
// (a float -0.0 counts as zero; NaN does not).
bool is_written(const pb::Message& m, const pb::Reflection* r, const FieldInfo& f) {
  // A list counts as written whenever it is non-empty, whatever its elements hold.
  if (f.repeated) return r->FieldSize(m, f.descriptor) > 0;
  // Oneof members and sub-messages go by presence, so a set oneof member holding its default value
  // is still written.
  if (f.oneof != nullptr || f.kind == FieldKind::Message) return r->HasField(m, f.descriptor);
  const pb::FieldDescriptor* d = f.descriptor;
  switch (f.kind) {
    case FieldKind::UInt32: return r->GetUInt32(m, d) != 0;
    case FieldKind::Int32: return r->GetInt32(m, d) != 0;
    case FieldKind::UInt64: return r->GetUInt64(m, d) != 0;
    case FieldKind::Bool: return r->GetBool(m, d);
    // -0.0f compares equal to 0.0f and is skipped; NaN compares unequal to everything, so it is
    // written, as null.
    case FieldKind::Float: return r->GetFloat(m, d) != 0.0f;
    case FieldKind::Enum: return r->GetEnumValue(m, d) != 0;
    case FieldKind::String:
    case FieldKind::Bytes: {
      // scratch is storage that GetStringReference may return a reference into, so it must outlive
      // the use of the result.
      std::string scratch;
      return !r->GetStringReference(m, d, &scratch).empty();
    }
    // Message fields have already returned through HasField above.
    case FieldKind::Message: break;
  }
  return false;
}

void append_single(std::string& out, const pb::Message& m, const pb::Reflection* r, const FieldInfo& f) {
  const pb::FieldDescriptor* d = f.descriptor;
  auto it = std::back_inserter(out);
  switch (f.kind) {
    case FieldKind::UInt32: fmt::format_to(it, "{}", r->GetUInt32(m, d)); break;
    case FieldKind::Int32: fmt::format_to(it, "{}", r->GetInt32(m, d)); break;
    // 64-bit values are quoted, e.g. "18446744073709551615", so readers that parse numbers as
    // doubles keep every digit.
    case FieldKind::UInt64: fmt::format_to(it, "\"{}\"", r->GetUInt64(m, d)); break;
    case FieldKind::Bool: out += r->GetBool(m, d) ? "true" : "false"; break;
    case FieldKind::Float: append_float(out, r->GetFloat(m, d)); break;
    case FieldKind::Enum: append_enum(out, *f.enumeration, r->GetEnumValue(m, d)); break;
    case FieldKind::String: {
      std::string scratch;
      append_json_string(out, r->GetStringReference(m, d, &scratch));
      break;
    }
    case FieldKind::Bytes: {
      std::string scratch;
      append_base64(out, r->GetStringReference(m, d, &scratch));
      break;
    }
    case FieldKind::Message: append_message(out, r->GetMessage(m, d), *f.message); break;
  }
}

// Mirrors append_single for list element i; the formatting for each kind must stay the same in
// both.
void append_element(std::string& out, const pb::Message& m, const pb::Reflection* r, const FieldInfo& f, int i) {
  const pb::FieldDescriptor* d = f.descriptor;
  auto it = std::back_inserter(out);
  switch (f.kind) {
    case FieldKind::UInt32: fmt::format_to(it, "{}", r->GetRepeatedUInt32(m, d, i)); break;
    case FieldKind::Int32: fmt::format_to(it, "{}", r->GetRepeatedInt32(m, d, i)); break;
    case FieldKind::UInt64: fmt::format_to(it, "\"{}\"", r->GetRepeatedUInt64(m, d, i)); break;
    case FieldKind::Bool: out += r->GetRepeatedBool(m, d, i) ? "true" : "false"; break;
    case FieldKind::Float: append_float(out, r->GetRepeatedFloat(m, d, i)); break;
    case FieldKind::Enum: append_enum(out, *f.enumeration, r->GetRepeatedEnumValue(m, d, i)); break;
    case FieldKind::String: {
      std::string scratch;
      append_json_string(out, r->GetRepeatedStringReference(m, d, i, &scratch));
      break;
    }
    case FieldKind::Bytes: {
      std::string scratch;
      append_base64(out, r->GetRepeatedStringReference(m, d, i, &scratch));
      break;
    }
    case FieldKind::Message: append_message(out, r->GetRepeatedMessage(m, d, i), *f.message); break;
  }
}

void append_message(std::string& out, const pb::Message& m, const MessageInfo& info) {
  const pb::Reflection* r = m.GetReflection();
  out.push_back('{');
  bool first = true;
  for (const FieldInfo& f : info.fields) {
    if (!is_written(m, r, f)) continue;
    // The comma is placed before each written field except the first, because skipped fields make
    // the last written field unknown in advance.
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out += f.json_key;
    out += "\":";
    if (!f.repeated) {
      append_single(out, m, r, f);
      continue;
    }
    out.push_back('[');
    int n = r->FieldSize(m, f.descriptor);
    for (int i = 0; i < n; ++i) {
      if (i != 0) out.push_back(',');
      append_element(out, m, r, f, i);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace

std::string JsonError::debug() const {
  std::string out = "Error(";
  append_json_string(out, what());
  // line and column are always written as 0.
  out += ", line: 0, column: 0)";
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      // Quote and backslash are escaped with a backslash, and five control characters use their
      // short escapes.
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_json(std::string& out, const pb::Message& msg) {
  // The counter is incremented before rendering, so a render that throws JsonError is still
  // counted.
  g_renders.fetch_add(1, std::memory_order_relaxed);
  append_message(out, msg, message_info(msg.GetDescriptor()));
}

std::string to_json(const pb::Message& msg) {
  std::string out;
  // A starting capacity of 128 bytes reduces regrowth for small messages.
  out.reserve(128);
  append_json(out, msg);
  return out;
}

uint64_t json_render_count() noexcept { return g_renders.load(std::memory_order_relaxed); }

}  // namespace nimbal::proto
