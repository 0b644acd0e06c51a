/*
 * Encodes and decodes schema messages through protobuf reflection, driven by the MessageInfo and
 * FieldInfo tables that message_info returns. Encoding walks the fields twice. message_len and
 * field_len compute the exact size, encode_to grows the output once, and Writer fills it through
 * write_message and write_field, so both walks must pick the same fields with the same sizes.
 * Decoding runs merge_fields over a Reader whose input end stays fixed, while each nesting level
 * carries its own limit pointer and a budget that shrinks inward. A DecodeError is thrown at the
 * innermost failure and gains one (message, field) pair from each enclosing merge_fields as it
 * unwinds.
 */
#include "proto/wire.h"

#include <bit>
#include <cstring>

namespace nimbal::proto {

// Bases are initialized before members, so Error receives the full description before description_
// takes it by move. Rendering here gives what() its text even when no path is ever pushed.
DecodeError::DecodeError(std::string description) : Error(description), description_(std::move(description)) {
  render();
}

// The pair holds views, not copies, so the strings passed in must outlive the error. The whole
// text is rebuilt after each push.
void DecodeError::push(std::string_view message, std::string_view field) {
  path_.emplace_back(message, field);
  render();
}

// Pairs print in stored order, innermost first, each as Message.field followed by a colon, and the
// description comes last.
void DecodeError::render() {
  text_ = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path_) {
    text_.append(message).append(".").append(field).append(": ");
  }
  text_ += description_;
}

namespace {

// Only the double quote and the backslash are escaped; every other byte, control characters
// included, is copied as it is.
void append_debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

std::string DecodeError::debug() const {
  std::string out = "DecodeError { description: ";
  append_debug_quoted(out, description_);
  out += ", path: [";
  for (size_t i = 0; i < path_.size(); ++i) {
    if (i != 0) out += ", ";
    out.push_back('(');
    append_debug_quoted(out, path_[i].first);
    out += ", ";
    append_debug_quoted(out, path_[i].second);
    out.push_back(')');
  }
  out += "] }";
  return out;
}

namespace {

// ------------------------------------------------------------------ encoding

size_t varint_len(uint64_t v) { return v < 0x80 ? 1 : (static_cast<size_t>(std::bit_width(v)) + 6) / 7; }

// A key is the varint of number << 3, widened to 64 bits first so the shift cannot overflow.
// varint_len carries seven bits per byte, (bit_width + 6) / 7, with values below 0x80 taking one
// byte so that zero is not sized as empty. Field 15 gives 120 and one byte; field 16 gives 128 and
// two bytes.
size_t key_len(uint32_t number) { return varint_len(static_cast<uint64_t>(number) << 3); }

// The wire type sits in the low three bits below the number, the layout that read_key takes apart.
uint64_t key_of(uint32_t number, WireType w) { return static_cast<uint64_t>(number) << 3 | static_cast<uint64_t>(w); }

// An int32 or enumeration is sign-extended: a negative one takes ten bytes.
uint64_t widen(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Gives the wire value of a singular varint-kind field. Int32 and Enum values go through widen, so
// -1 becomes 0xFFFFFFFFFFFFFFFF and takes ten bytes.
uint64_t varint_of(const pb::Message& m, const pb::Reflection* r, const FieldInfo& f) {
  switch (f.kind) {
    case FieldKind::UInt32: return r->GetUInt32(m, f.descriptor);
    case FieldKind::Int32: return widen(r->GetInt32(m, f.descriptor));
    case FieldKind::Enum: return widen(r->GetEnumValue(m, f.descriptor));
    case FieldKind::UInt64: return r->GetUInt64(m, f.descriptor);
    case FieldKind::Bool: return r->GetBool(m, f.descriptor) ? 1 : 0;
    default: return 0;
  }
}

// Same as varint_of for element i of a repeated field; the packed size and the packed write both
// use it.
uint64_t varint_at(const pb::Message& m, const pb::Reflection* r, const FieldInfo& f, int i) {
  switch (f.kind) {
    case FieldKind::UInt32: return r->GetRepeatedUInt32(m, f.descriptor, i);
    case FieldKind::Int32: return widen(r->GetRepeatedInt32(m, f.descriptor, i));
    case FieldKind::Enum: return widen(r->GetRepeatedEnumValue(m, f.descriptor, i));
    case FieldKind::UInt64: return r->GetRepeatedUInt64(m, f.descriptor, i);
    case FieldKind::Bool: return r->GetRepeatedBool(m, f.descriptor, i) ? 1 : 0;
    default: return 0;
  }
}

// Whether a singular field goes on the wire: a set oneof member always,
// others when they differ from their default (a float -0.0 counts as 0.0).
bool is_written(const pb::Message& m, const pb::Reflection* r, const FieldInfo& f) {
  // Oneof members and sub-messages go by presence. A oneof member set to zero is still written,
  // and a present but empty sub-message is written with length 0.
  if (f.oneof != nullptr || f.kind == FieldKind::Message) return r->HasField(m, f.descriptor);
  switch (f.kind) {
    // -0.0f compares equal to 0.0f, so it is left out; NaN compares unequal, so it is written.
    case FieldKind::Float: return r->GetFloat(m, f.descriptor) != 0.0f;
    case FieldKind::String:
    case FieldKind::Bytes: {
      // GetStringReference may return a reference into scratch, so scratch must live while the
      // result is used.
      std::string scratch;
      return !r->GetStringReference(m, f.descriptor, &scratch).empty();
    }
    default: return varint_of(m, r, f) != 0;
  }
}

// Floats take four bytes each; varint kinds are summed element by element. Int32 elements 1, 300
// and -1 give 1 + 2 + 10 = 13.
size_t packed_payload_len(const pb::Message& m, const pb::Reflection* r, const FieldInfo& f, int n) {
  if (f.kind == FieldKind::Float) return 4 * static_cast<size_t>(n);
  size_t len = 0;
  for (int i = 0; i < n; ++i) len += varint_len(varint_at(m, r, f, i));
  return len;
}

// Declared ahead because field_len and message_len call each other through sub-messages.
size_t message_len(const pb::Message& m, const MessageInfo& info);

// Returns the byte count of one field, key included. encode_to sizes its buffer from this, so each
// branch must match write_field exactly.
size_t field_len(const pb::Message& m, const pb::Reflection* r, const FieldInfo& f) {
  size_t key = key_len(f.number);
  if (f.repeated) {
    int n = r->FieldSize(m, f.descriptor);
    // An empty repeated field writes nothing, not even an empty packed run.
    if (n == 0) return 0;
    if (f.packed) {
      size_t payload = packed_payload_len(m, r, f, n);
      // A packed run takes one key and one length for the whole run: three one-byte varints in
      // field 4 take 1 + 1 + 3 = 5 bytes.
      return key + varint_len(payload) + payload;
    }
    size_t len = 0;
    std::string scratch;
    for (int i = 0; i < n; ++i) {
      // Unpacked repeated fields here are sub-messages, strings or bytes, and each element carries
      // its own key and length prefix.
      size_t elem = f.kind == FieldKind::Message
                        ? message_len(r->GetRepeatedMessage(m, f.descriptor, i), *f.message)
                        : r->GetRepeatedStringReference(m, f.descriptor, i, &scratch).size();
      len += key + varint_len(elem) + elem;
    }
    return len;
  }
  if (!is_written(m, r, f)) return 0;
  switch (f.kind) {
    case FieldKind::Float: return key + 4;
    case FieldKind::String:
    case FieldKind::Bytes: {
      std::string scratch;
      size_t n = r->GetStringReference(m, f.descriptor, &scratch).size();
      return key + varint_len(n) + n;
    }
    case FieldKind::Message: {
      size_t n = message_len(r->GetMessage(m, f.descriptor), *f.message);
      return key + varint_len(n) + n;
    }
    default: return key + varint_len(varint_of(m, r, f));
  }
}

// Walks the same by_number list as write_message. Nothing is cached: write_nested sizes each
// sub-message again, so a message nested d levels deep is sized d + 1 times during encode_to.
size_t message_len(const pb::Message& m, const MessageInfo& info) {
  const pb::Reflection* r = m.GetReflection();
  size_t len = 0;
  for (const FieldInfo* f : info.by_number) len += field_len(m, r, *f);
  return len;
}

// A bare output cursor with no bound. It relies on the caller having made room for exactly what
// message_len reported.
struct Writer {
  uint8_t* p;

  // Writes seven bits at a time, lowest first, with the high bit set while more bytes follow: 300
  // becomes 0xAC 0x02.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
  }
  void key(uint32_t number, WireType w) { varint(key_of(number, w)); }
  void raw(const void* data, size_t n) {
    if (n != 0) std::memcpy(p, data, n);
    p += n;
  }
  // The float's bit pattern goes out least significant byte first whatever the host's byte order,
  // so -0.0 and NaN bits are kept.
  void fixed32(float f) {
    uint32_t bits = std::bit_cast<uint32_t>(f);
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(bits >> (8 * i));
  }
  void delimited(const std::string& s) {
    varint(s.size());
    raw(s.data(), s.size());
  }
};

void write_message(Writer& w, const pb::Message& m, const MessageInfo& info);

// The length prefix comes from a fresh message_len call and must equal the byte count that
// write_message then emits.
void write_nested(Writer& w, const pb::Message& sub, const MessageInfo& info) {
  w.varint(message_len(sub, info));
  write_message(w, sub, info);
}

// Counterpart of field_len, branch for branch: it must write exactly the bytes field_len counted,
// because Writer has no bound of its own.
void write_field(Writer& w, const pb::Message& m, const pb::Reflection* r, const FieldInfo& f) {
  if (f.repeated) {
    int n = r->FieldSize(m, f.descriptor);
    if (n == 0) return;
    if (f.packed) {
      // A packed run always takes a length-delimited key, whatever f.wire_type says.
      w.key(f.number, WireType::LengthDelimited);
      w.varint(packed_payload_len(m, r, f, n));
      for (int i = 0; i < n; ++i) {
        if (f.kind == FieldKind::Float) {
          w.fixed32(r->GetRepeatedFloat(m, f.descriptor, i));
        } else {
          w.varint(varint_at(m, r, f, i));
        }
      }
      return;
    }
    std::string scratch;
    for (int i = 0; i < n; ++i) {
      w.key(f.number, WireType::LengthDelimited);
      if (f.kind == FieldKind::Message) {
        write_nested(w, r->GetRepeatedMessage(m, f.descriptor, i), *f.message);
      } else {
        w.delimited(r->GetRepeatedStringReference(m, f.descriptor, i, &scratch));
      }
    }
    return;
  }
  if (!is_written(m, r, f)) return;
  // Singular fields take the wire type recorded in the table.
  w.key(f.number, f.wire_type);
  switch (f.kind) {
    case FieldKind::Float: w.fixed32(r->GetFloat(m, f.descriptor)); break;
    case FieldKind::String:
    case FieldKind::Bytes: {
      std::string scratch;
      w.delimited(r->GetStringReference(m, f.descriptor, &scratch));
      break;
    }
    case FieldKind::Message: write_nested(w, r->GetMessage(m, f.descriptor), *f.message); break;
    default: w.varint(varint_of(m, r, f)); break;
  }
}

void write_message(Writer& w, const pb::Message& m, const MessageInfo& info) {
  const pb::Reflection* r = m.GetReflection();
  for (const FieldInfo* f : info.by_number) write_field(w, m, r, *f);
}

// ------------------------------------------------------------------ decoding

struct Reader {
  // The next byte to read. Every read checks against end, the end of the whole input, never
  // against a nested limit.
  const uint8_t* p;
  const uint8_t* end;  // end of the whole input

  size_t remaining() const { return static_cast<size_t>(end - p); }

  // Reads at most ten bytes, lowest seven bits first. Running out of input reports invalid varint
  // rather than an underflow. Overlong but in-range forms such as 0x80 0x00 are read as 0.
  uint64_t varint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p == end) throw DecodeError("invalid varint");
      uint8_t b = *p++;
      // The tenth byte holds the 64th bit only.
      if (i == 9 && b > 1) throw DecodeError("invalid varint");
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) return v;
    }
    throw DecodeError("invalid varint");
  }

  // The comparison stays in 64 bits, so a huge length read from a varint is refused instead of
  // wrapping.
  void need(uint64_t n) const {
    if (n > remaining()) throw DecodeError("buffer underflow");
  }

  // Little-endian, matching Writer::fixed32.
  float fixed32() {
    need(4);
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(p[i]) << (8 * i);
    p += 4;
    return std::bit_cast<float>(bits);
  }

  // Length of a delimited value, checked against the input.
  size_t length() {
    // Once need succeeds, n is at most remaining(), so the cast to size_t keeps it whole.
    uint64_t n = varint();
    need(n);
    return static_cast<size_t>(n);
  }

  std::string bytes() {
    size_t n = length();
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
};

struct Key {
  uint32_t number;
  WireType wire_type;
};

// Refuses keys above 32 bits, wire types 6 and 7, and field number 0, so field numbers run from 1
// to 2^29 - 1. For example, 0x0A yields number 1 with wire type 2.
Key read_key(Reader& in) {
  uint64_t key = in.varint();
  if (key > UINT32_MAX) throw DecodeError(fmt::format("invalid key value: {}", key));
  uint64_t w = key & 7;
  if (w > 5) throw DecodeError(fmt::format("invalid wire type value: {}", w));
  auto number = static_cast<uint32_t>(key >> 3);
  if (number == 0) throw DecodeError("invalid tag value: 0");
  return {number, static_cast<WireType>(w)};
}

void expect_wire_type(WireType expected, WireType actual) {
  if (expected != actual) {
    throw DecodeError(
        fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
  }
}

// A budget of zero or less fails. With kRecursionLimit 100, merge_nested admits 100 levels of
// sub-messages and refuses the 101st, since each level checks its budget and passes budget - 1
// inward.
void check_budget(int budget) {
  if (budget <= 0) throw DecodeError("recursion limit reached");
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong two-byte forms, and continuation bytes or F5 and above
    // start nothing valid, so all of these fall through to the else.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      // After E0 the second byte must be at least A0, which rules out overlong three-byte forms.
      // After ED it must be at most 9F, which rules out the surrogates U+D800 to U+DFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      // After F0, a second byte of at least 90 rules out overlong four-byte forms. After F4, a
      // second byte of at most 8F keeps the code point at or below U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // n continuation bytes must follow the lead. A three-byte lead (n = 2) with only one byte
    // after it has end - p = 2 and fails.
    if (static_cast<size_t>(end - p) <= n) return false;
    // Only the second byte has the narrowed range; the later ones just need the 10xxxxxx form.
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += n + 1;
  }
  return true;
}

// Unknown fields are read past and dropped, not kept in the message. The budget is checked even
// for scalars, so on a level whose budget has reached zero, any unknown field fails.
void skip_field(Reader& in, Key key, int budget) {
  check_budget(budget);
  switch (key.wire_type) {
    case WireType::Varint: in.varint(); return;
    case WireType::ThirtyTwoBit: in.need(4); in.p += 4; return;
    case WireType::SixtyFourBit: in.need(8); in.p += 8; return;
    case WireType::LengthDelimited: {
      size_t n = in.length();
      in.p += n;
      return;
    }
    case WireType::StartGroup:
      // Fields inside a group are skipped until an end-group tag with the group's own number;
      // nested groups recurse with budget - 1.
      for (;;) {
        Key inner = read_key(in);
        if (inner.wire_type == WireType::EndGroup) {
          if (inner.number != key.number) throw DecodeError("unexpected end group tag");
          return;
        }
        skip_field(in, inner, budget - 1);
      }
    // An end-group tag with no open group is an error.
    case WireType::EndGroup: throw DecodeError("unexpected end group tag");
  }
}

void merge_fields(pb::Message& m, const MessageInfo& info, Reader& in, const uint8_t* limit, int budget);

// A delimited sub-message: its fields read until its declared end.
void merge_nested(pb::Message& sub, const MessageInfo& info, Reader& in, int budget) {
  check_budget(budget);
  size_t n = in.length();
  // limit cannot lie past end, since length() has already checked n.
  const uint8_t* limit = in.p + n;
  merge_fields(sub, info, in, limit, budget - 1);
  // Fields inside were read against the whole input, so one can cross limit. A sub-message
  // declared 3 bytes long whose first field is a key, a length of 5 and five bytes stops four
  // bytes past limit and fails here.
  if (in.p != limit) throw DecodeError("delimited length exceeded");
}

// A ten-byte -1 arrives as 0xFFFFFFFFFFFFFFFF, keeps 0xFFFFFFFF and reads back as Int32 -1. An
// Enum number goes to SetEnumValue without a check against the schema, and any nonzero value sets
// a Bool to true.
void set_varint(pb::Message& m, const pb::Reflection* r, const FieldInfo& f, uint64_t v) {
  // 32-bit kinds keep the low 32 bits.
  switch (f.kind) {
    case FieldKind::UInt32: r->SetUInt32(&m, f.descriptor, static_cast<uint32_t>(v)); break;
    case FieldKind::Int32: r->SetInt32(&m, f.descriptor, static_cast<int32_t>(static_cast<uint32_t>(v))); break;
    case FieldKind::Enum: r->SetEnumValue(&m, f.descriptor, static_cast<int32_t>(static_cast<uint32_t>(v))); break;
    case FieldKind::UInt64: r->SetUInt64(&m, f.descriptor, v); break;
    case FieldKind::Bool: r->SetBool(&m, f.descriptor, v != 0); break;
    default: break;
  }
}

// Appends one element of a packed field: four bytes for a Float, otherwise a varint with the same
// 32-bit truncation as set_varint.
void add_element(pb::Message& m, const pb::Reflection* r, const FieldInfo& f, Reader& in) {
  if (f.kind == FieldKind::Float) {
    r->AddFloat(&m, f.descriptor, in.fixed32());
    return;
  }
  uint64_t v = in.varint();
  switch (f.kind) {
    case FieldKind::UInt32: r->AddUInt32(&m, f.descriptor, static_cast<uint32_t>(v)); break;
    case FieldKind::Int32: r->AddInt32(&m, f.descriptor, static_cast<int32_t>(static_cast<uint32_t>(v))); break;
    case FieldKind::Enum: r->AddEnumValue(&m, f.descriptor, static_cast<int32_t>(static_cast<uint32_t>(v))); break;
    case FieldKind::UInt64: r->AddUInt64(&m, f.descriptor, v); break;
    case FieldKind::Bool: r->AddBool(&m, f.descriptor, v != 0); break;
    default: break;
  }
}

// Only String fields are checked as UTF-8; Bytes fields take any content.
std::string checked_string(const FieldInfo& f, Reader& in) {
  std::string s = in.bytes();
  if (f.kind == FieldKind::String && !valid_utf8(s)) {
    throw DecodeError("invalid string value: data is not UTF-8 encoded");
  }
  return s;
}

void merge_field(pb::Message& m, const pb::Reflection* r, const FieldInfo& f, WireType w, Reader& in, int budget) {
  if (f.packed) {
    // Packed runs and single elements, in any mix.
    if (w == WireType::LengthDelimited) {
      size_t n = in.length();
      const uint8_t* limit = in.p + n;
      while (in.p < limit) add_element(m, r, f, in);
      // An element whose bytes cross limit leaves in.p beyond it and ends here.
      if (in.p != limit) throw DecodeError("delimited length exceeded");
      return;
    }
    expect_wire_type(f.wire_type, w);
    add_element(m, r, f, in);
    return;
  }
  // Other fields must match the table's wire type exactly; a varint under a string field's number
  // throws invalid wire type.
  expect_wire_type(f.wire_type, w);
  switch (f.kind) {
    case FieldKind::Message:
      // A singular sub-message seen twice merges the second occurrence into the first through
      // MutableMessage. A repeated one gets a new element for each occurrence.
      merge_nested(f.repeated ? *r->AddMessage(&m, f.descriptor) : *r->MutableMessage(&m, f.descriptor),
                   *f.message, in, budget);
      return;
    case FieldKind::String:
    case FieldKind::Bytes:
      if (f.repeated) {
        // Repeated strings are appended; singular ones are replaced, so the last occurrence wins.
        r->AddString(&m, f.descriptor, checked_string(f, in));
      } else {
        r->SetString(&m, f.descriptor, checked_string(f, in));
      }
      return;
    case FieldKind::Float: r->SetFloat(&m, f.descriptor, in.fixed32()); return;
    default: set_varint(m, r, f, in.varint()); return;
  }
}

// Reads keys until in.p reaches limit. An overrun past limit is left for the caller to detect.
void merge_fields(pb::Message& m, const MessageInfo& info, Reader& in, const uint8_t* limit, int budget) {
  const pb::Reflection* r = m.GetReflection();
  while (in.p < limit) {
    Key key = read_key(in);
    const FieldInfo* f = info.field(key.number);
    if (f == nullptr) {
      skip_field(in, key, budget);
      continue;
    }
    // throw; rethrows the same object, so each enclosing merge_fields adds its pair to it,
    // innermost first.
    try {
      merge_field(m, r, *f, key.wire_type, in, budget);
    } catch (DecodeError& e) {
      // A oneof member is reported by its oneof's name; other fields are reported by their own
      // name.
      e.push(info.name, f->oneof != nullptr ? std::string_view(f->oneof->name()) : f->name);
      throw;
    }
  }
}

}  // namespace

size_t encoded_len(const pb::Message& msg) { return message_len(msg, message_info(msg.GetDescriptor())); }

// Appends after whatever out already holds. The single resize zero-fills, then Writer overwrites
// exactly len bytes; its pointer stays valid because out is not resized again.
void encode_to(const pb::Message& msg, std::vector<uint8_t>& out) {
  const MessageInfo& info = message_info(msg.GetDescriptor());
  size_t len = message_len(msg, info);
  size_t start = out.size();
  out.resize(start + len);
  Writer w{out.data() + start};
  write_message(w, msg, info);
}

std::vector<uint8_t> encode(const pb::Message& msg) {
  std::vector<uint8_t> out;
  encode_to(msg, out);
  return out;
}

// Top-level fields run to the end of the input, so no length check follows.
void merge(pb::Message& msg, std::span<const uint8_t> bytes, int recursion_budget) {
  const MessageInfo& info = message_info(msg.GetDescriptor());
  Reader in{bytes.data(), bytes.data() + bytes.size()};
  merge_fields(msg, info, in, in.end, recursion_budget);
}

}  // namespace nimbal::proto
