/*
 * Fills a protobuf message with random contents by walking its descriptor through reflection. fill
 * visits each plain field, then picks at most one member of each real oneof. fill_field generates
 * a value for each field type and recurses into sub-messages until max_depth. The scalar
 * generators mix hand-picked edge values with uniform draws and shifted random bits, all from the
 * caller's generator, so one seed gives the same message within one build.
 */
#include "support/proto_random.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include <google/protobuf/descriptor.h>

namespace nimbal::testing {

namespace {

namespace pb = google::protobuf;

// Holds references only, so it must not outlive the generator and options passed to fill_random.
struct Filler {
  std::mt19937_64& rng;
  const RandomFillOptions& opt;

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  uint64_t any() { return rng(); }
  template <typename T>
  T pick(std::initializer_list<T> v) {
    return v.begin()[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  }

  uint32_t u32() {
    switch (any() % 4) {
      // 127/128 and 16383/16384 sit on either side of the 1-, 2- and 3-byte varint boundaries.
      case 0: return pick<uint32_t>({1, 127, 128, 16383, 16384, std::numeric_limits<uint32_t>::max()});
      case 1: return static_cast<uint32_t>(any() % 300);
      // Shifting a 64-bit draw right by 0 to 63 spreads magnitudes over all widths; the cast keeps
      // the low 32 bits, so a shift of 40 leaves at most 24 significant bits.
      default: return static_cast<uint32_t>(any() >> std::uniform_int_distribution<int>(0, 63)(rng));
    }
  }
  int32_t i32() {
    switch (any() % 4) {
      case 0: return pick<int32_t>({-1, 1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()});
      // Yields -300 to 299.
      case 1: return static_cast<int32_t>(any() % 600) - 300;
      // Reinterprets 32 random bits, so negative values are as likely as positive ones.
      default: return static_cast<int32_t>(static_cast<uint32_t>(any()));
    }
  }
  uint64_t u64() {
    // In 30 percent of draws the value is 1, the maximum or the top bit alone.
    if (chance(0.3)) return pick<uint64_t>({1, std::numeric_limits<uint64_t>::max(), uint64_t{1} << 63});
    return any() >> std::uniform_int_distribution<int>(0, 63)(rng);
  }
  float f32() {
    float v;
    switch (any() % 3) {
      case 0: v = pick<float>({0.5f, 1.0f, -3.75f, 1e16f, 1e-5f, 3.4028235e38f, 1e-45f,
                               std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()});
        break;
      case 1: v = std::uniform_real_distribution<float>(-1000, 1000)(rng); break;
      // Reinterpreted random bits can also give NaNs, infinities and denormals.
      default: v = std::bit_cast<float>(static_cast<uint32_t>(any())); break;
    }
    // Any zero, including -0.0 (which compares equal), becomes 0.25, so no -0.0 comes out without
    // the option.
    if (!opt.negative_zero && v == 0.0f) v = 0.25f;
    // With negative_zero, one draw in ten is replaced by -0.0 whatever was drawn.
    if (opt.negative_zero && chance(0.1)) v = -0.0f;
    return v;
  }
  int32_t enum_value(const pb::EnumDescriptor* e) {
    // Declared numbers come three times in four, or always under declared_enums_only; otherwise
    // any int32, which may be undeclared.
    if (opt.declared_enums_only || chance(0.75)) return e->value(std::uniform_int_distribution<int>(0, e->value_count() - 1)(rng))->number();
    return i32();
  }
  // Encodes one code point in 1 to 4 UTF-8 bytes; e.g. 0xE9 becomes 0xC3 0xA9.
  void append_utf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  std::string text() {
    std::string s;
    int n = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < n; ++i) {
      uint32_t cp;
      // Each character draws equally from the 1-, 2-, 3- and 4-byte UTF-8 ranges.
      switch (any() % 4) {
        case 0: cp = static_cast<uint32_t>(any() % 0x80); break;
        case 1: cp = 0x80 + static_cast<uint32_t>(any() % (0x800 - 0x80)); break;
        case 2:
          cp = 0x800 + static_cast<uint32_t>(any() % (0x10000 - 0x800));
          // Surrogates are not valid in UTF-8, so they become U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          break;
        default: cp = 0x10000 + static_cast<uint32_t>(any() % (0x110000 - 0x10000)); break;
      }
      append_utf8(s, cp);
    }
    return s;
  }
  std::string bytes() {
    // 1 to 10 arbitrary bytes, possibly including zero bytes and invalid UTF-8.
    std::string s(std::uniform_int_distribution<size_t>(1, 10)(rng), '\0');
    for (char& c : s) c = static_cast<char>(any());
    return s;
  }

  void fill_field(pb::Message& m, const pb::FieldDescriptor* f, int depth) {
    const pb::Reflection* r = m.GetReflection();
    using T = pb::FieldDescriptor;
    if (f->is_repeated()) {
      int n = std::uniform_int_distribution<int>(0, opt.max_repeated)(rng);
      // At max_depth repeated message fields stay empty, which ends the recursion.
      if (f->type() == T::TYPE_MESSAGE && depth >= opt.max_depth) n = 0;
      for (int i = 0; i < n; ++i) {
        switch (f->type()) {
          case T::TYPE_UINT32: r->AddUInt32(&m, f, u32()); break;
          case T::TYPE_INT32: r->AddInt32(&m, f, i32()); break;
          case T::TYPE_UINT64: r->AddUInt64(&m, f, u64()); break;
          case T::TYPE_BOOL: r->AddBool(&m, f, chance(0.5)); break;
          case T::TYPE_FLOAT: r->AddFloat(&m, f, f32()); break;
          case T::TYPE_ENUM: r->AddEnumValue(&m, f, enum_value(f->enum_type())); break;
          case T::TYPE_STRING: r->AddString(&m, f, text()); break;
          case T::TYPE_BYTES: r->AddString(&m, f, bytes()); break;
          case T::TYPE_MESSAGE: fill(*r->AddMessage(&m, f), depth + 1); break;
          // Field types without a generator here are left untouched.
          default: break;
        }
      }
      return;
    }
    if (f->type() == T::TYPE_MESSAGE) {
      // At max_depth the sub-message is left unset rather than created empty.
      if (depth < opt.max_depth) fill(*r->MutableMessage(&m, f), depth + 1);
      return;
    }
    switch (f->type()) {
      case T::TYPE_UINT32: r->SetUInt32(&m, f, u32()); break;
      case T::TYPE_INT32: r->SetInt32(&m, f, i32()); break;
      case T::TYPE_UINT64: r->SetUInt64(&m, f, u64()); break;
      // A singular bool present here is always true, its non-default value.
      case T::TYPE_BOOL: r->SetBool(&m, f, true); break;
      case T::TYPE_FLOAT: r->SetFloat(&m, f, f32()); break;
      case T::TYPE_ENUM: r->SetEnumValue(&m, f, enum_value(f->enum_type())); break;
      case T::TYPE_STRING: r->SetString(&m, f, text()); break;
      case T::TYPE_BYTES: r->SetString(&m, f, bytes()); break;
      default: break;
    }
  }

  void fill(pb::Message& m, int depth) {
    const pb::Descriptor* d = m.GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // Oneof members are handled once per oneof below; proto3 optional fields report no real
      // oneof and are filled here as plain fields.
      if (f->real_containing_oneof() != nullptr) continue;
      // Repeated fields are always visited, though they may get zero elements; others are visited
      // with present_probability.
      if (f->is_repeated() || chance(opt.present_probability)) fill_field(m, f, depth);
    }
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* o = d->oneof_decl(i);
      if (o->is_synthetic()) continue;
      // -1 leaves the oneof unset; with three members, unset and each member each have one chance
      // in four.
      int choice = std::uniform_int_distribution<int>(-1, o->field_count() - 1)(rng);
      if (choice < 0) continue;
      const pb::FieldDescriptor* f = o->field(choice);
      // A set member may hold its default value too.
      fill_field(m, f, depth);
      // For uint32 and enum members, one time in five the value is overwritten with 0 while the
      // member stays selected.
      if (chance(0.2)) {
        const pb::Reflection* r = m.GetReflection();
        if (f->type() == pb::FieldDescriptor::TYPE_UINT32) r->SetUInt32(&m, f, 0);
        if (f->type() == pb::FieldDescriptor::TYPE_ENUM) r->SetEnumValue(&m, f, 0);
      }
    }
  }
};

}  // namespace

void fill_random(google::protobuf::Message& msg, std::mt19937_64& rng, const RandomFillOptions& options) {
  // Depth starts at 0, so sub-messages nest at most max_depth levels below msg.
  Filler{rng, options}.fill(msg, 0);
}

}  // namespace nimbal::testing
