// libprotobuf serves as an independent oracle for the codec: what it encodes
// we decode to equal messages, and what we encode it reads back equal.
#include <random>
#include <string>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/wire.h"
#include "proto_test_util.h"
#include "support/proto_random.h"

using namespace nimbal::proto;
using nimbal::testing::fill_random;
using nimbal::testing::RandomFillOptions;

namespace {

// Builds an empty, heap-allocated instance of the descriptor's type from the generated factory's
// prototype; the caller owns it through the unique_ptr.
std::unique_ptr<pb::Message> fresh(const pb::Descriptor* d) {
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Serializes with libprotobuf as the reference encoder. Deterministic mode keeps map entries in a
// stable order, so the bytes can be compared exactly with ours.
std::string oracle_bytes(const pb::Message& m) {
  std::string out;
  pb::io::StringOutputStream stream(&out);
  pb::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  // Trim shrinks out to the bytes actually written. The string stream may grow the string ahead of
  // the writes, so without this the result could end in spare bytes.
  coded.Trim();
  return out;
}

// Equal as messages; NaNs equal when their fields match.
bool same(const pb::Message& a, const pb::Message& b, std::string* report) {
  pb::util::DefaultFieldComparator cmp;
  // Random fills can produce NaN floats, and NaN never equals itself, so without this flag every
  // message holding one would be reported as different.
  cmp.set_treat_nan_as_equal(true);
  pb::util::MessageDifferencer diff;
  diff.set_field_comparator(&cmp);
  diff.ReportDifferencesToString(report);
  return diff.Compare(a, b);
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The message as it reads back when every singular -0.0 float is left out.
void zero_negative_zeros(pb::Message& m) {
  // ListFields yields only the fields that are present. Because -0.0f == 0.0f is true, the float
  // test catches negative zeros. For example, kd set to -0.0 is cleared, which matches a wire form
  // with no kd. Repeated floats keep their zeros, because list elements are written even at zero.
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->type() == pb::FieldDescriptor::TYPE_FLOAT && !f->is_repeated() && r->GetFloat(m, f) == 0.0f) {
      r->ClearField(&m, f);
    } else if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      if (f->is_repeated()) {
        // Sub-messages are rewritten in place, so the walk reaches every nesting level.
        for (int i = 0; i < r->FieldSize(m, f); ++i) zero_negative_zeros(*r->MutableRepeatedMessage(&m, f, i));
      } else {
        zero_negative_zeros(*r->MutableMessage(&m, f));
      }
    }
  }
}

void check_round_trips(const pb::Descriptor* d) {
  // Seeding from the type name gives each message type its own sequence. That sequence repeats on
  // each run with the same standard library.
  std::mt19937_64 rng(std::hash<std::string>{}(d->full_name()));
  for (int i = 0; i < 150; ++i) {
    auto original = fresh(d);
    fill_random(*original, rng);
    std::string theirs = oracle_bytes(*original);

    auto ours = fresh(d);
    // On failure, the exact input is printed as hex so the case can be replayed.
    ASSERT_NO_THROW(merge(*ours, to_bytes(theirs))) << hex(to_bytes(theirs));
    std::string report;
    ASSERT_TRUE(same(*original, *ours, &report)) << report;

    // Without -0.0 both encoders write the same bytes.
    Bytes reencoded = encode(*ours);
    // Comparing hex strings makes a failing assertion show the two byte sequences side by side.
    ASSERT_EQ(hex(reencoded), hex(to_bytes(theirs))) << original->DebugString();
    // The size prediction must agree with the encoded size to the byte.
    ASSERT_EQ(encoded_len(*ours), reencoded.size());

    auto back = fresh(d);
    ASSERT_TRUE(back->ParseFromArray(reencoded.data(), static_cast<int>(reencoded.size())));
    ASSERT_TRUE(same(*original, *back, &report)) << report;
  }
}

void check_negative_zeros(const pb::Descriptor* d) {
  // XOR with a constant gives a different sequence from the round-trip test for the same type.
  std::mt19937_64 rng(std::hash<std::string>{}(d->full_name()) ^ 0x5eed);
  RandomFillOptions opt;
  // Turns on the negative_zero fill option, which is what this test exercises.
  opt.negative_zero = true;
  for (int i = 0; i < 40; ++i) {
    auto original = fresh(d);
    fill_random(*original, rng, opt);
    Bytes ours = encode(*original);
    auto back = fresh(d);
    ASSERT_TRUE(back->ParseFromArray(ours.data(), static_cast<int>(ours.size())));
    // This runs after encode, because our bytes must come from the un-normalized message. Only the
    // comparison side is turned into the form the wire carries.
    zero_negative_zeros(*original);
    std::string report;
    ASSERT_TRUE(same(*original, *back, &report)) << report;
    // After normalization, libprotobuf encodes the message to the same bytes we produced from the
    // original.
    ASSERT_EQ(hex(ours), hex(to_bytes(oracle_bytes(*original))));
    auto again = fresh(d);
    ASSERT_NO_THROW(merge(*again, ours));
    // Our decoder and libprotobuf read our bytes into equal messages.
    ASSERT_TRUE(same(*back, *again, &report)) << report;
  }
}

}  // namespace

TEST(Differential, OracleEncodesWeDecodeAndBack) {
  for (const MessageInfo* info : schema_messages()) {
    SCOPED_TRACE(info->descriptor->full_name());
    check_round_trips(info->descriptor);
    // An ASSERT inside a helper returns only from that helper. This check stops the loop at the
    // first type that failed.
    if (HasFatalFailure()) return;
  }
}

TEST(Differential, NegativeZeroIsLeftOutAndReadsBackAsZero) {
  for (const MessageInfo* info : schema_messages()) {
    SCOPED_TRACE(info->descriptor->full_name());
    check_negative_zeros(info->descriptor);
    if (HasFatalFailure()) return;
  }
}

// Repeated numbers sent one element per field: the oracle writes them so from
// a copy of the schema with packing turned off.
TEST(DifferentialUnpacked, OneElementPerFieldDecodesLikeTheOracle) {
  const pb::FileDescriptor* file = nimbal_proto::GenericReq::descriptor()->file();
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // A new file name and package let BuildFile add the copy to a pool layered over the generated
  // pool without clashing with the original names.
  proto.set_name("unpacked_copy.proto");
  proto.set_package("unpacked_copy");
  auto unpack = [](auto& self, pb::DescriptorProto& m) -> void {
    for (auto& f : *m.mutable_field()) {
      // Only repeated scalar fields can be packed. Strings, bytes and sub-messages are always one
      // element per key, so they are left unchanged.
      if (f.label() == pb::FieldDescriptorProto::LABEL_REPEATED && f.type() != pb::FieldDescriptorProto::TYPE_MESSAGE &&
          f.type() != pb::FieldDescriptorProto::TYPE_STRING && f.type() != pb::FieldDescriptorProto::TYPE_BYTES) {
        f.mutable_options()->set_packed(false);
      }
      // References are repointed at the copy's types; otherwise nested messages would keep the
      // packed originals. This assumes every referenced type is in the .nimbal_proto package.
      if (f.has_type_name()) {
        // ".nimbal_proto.X" -> ".unpacked_copy.X"
        f.set_type_name(".unpacked_copy" + f.type_name().substr(std::string(".nimbal_proto").size()));
      }
    }
    // The lambda takes itself as a parameter because a lambda cannot name itself; this lets it
    // recurse into nested types.
    for (auto& n : *m.mutable_nested_type()) self(self, n);
  };
  for (auto& m : *proto.mutable_message_type()) unpack(unpack, m);
  pb::DescriptorPool pool(pb::DescriptorPool::generated_pool());
  const pb::FileDescriptor* copy = pool.BuildFile(proto);
  ASSERT_NE(copy, nullptr);
  // The copied descriptors have no generated classes, so their messages are built dynamically.
  pb::DynamicMessageFactory factory(&pool);

  std::mt19937_64 rng(42);
  int with_repeated_numbers = 0;
  for (const MessageInfo* info : schema_messages()) {
    bool has_packed = false;
    for (const FieldInfo& f : info->fields) has_packed |= f.packed;
    // Types without packed fields would produce the same bytes in both schemas, so they are
    // skipped.
    if (!has_packed) continue;
    ++with_repeated_numbers;
    // The twin is found by swapping the package prefix. For example, nimbal_proto.ForceControl
    // becomes unpacked_copy.ForceControl.
    const pb::Descriptor* twin = pool.FindMessageTypeByName("unpacked_copy" +
                                                           info->descriptor->full_name().substr(std::string("nimbal_proto").size()));
    ASSERT_NE(twin, nullptr) << info->name;
    for (int i = 0; i < 60; ++i) {
      std::unique_ptr<pb::Message> src(factory.GetPrototype(twin)->New());
      fill_random(*src, rng);
      // With packing off, each element is written under its own key.
      std::string wire = src->SerializeAsString();
      auto theirs = fresh(info->descriptor);
      // libprotobuf reads the unpacked form into the original packed type, which gives the
      // reference result.
      ASSERT_TRUE(theirs->ParseFromString(wire));
      auto ours = fresh(info->descriptor);
      ASSERT_NO_THROW(merge(*ours, to_bytes(wire))) << hex(to_bytes(wire));
      std::string report;
      ASSERT_TRUE(same(*theirs, *ours, &report)) << report;
    }
  }
  // This guards against the test passing because too few types were covered.
  EXPECT_GE(with_repeated_numbers, 5);
}

// Corrupted encodings: whatever we accept, the oracle accepts and reads alike.
TEST(DifferentialMutations, WhatWeAcceptTheOracleReadsTheSame) {
  pb::LogSilencer quiet;  // the oracle logs invalid UTF-8
  std::mt19937_64 rng(7);
  int accepted = 0, refused = 0;
  for (const MessageInfo* info : schema_messages()) {
    for (int i = 0; i < 60; ++i) {
      auto original = fresh(info->descriptor);
      fill_random(*original, rng);
      Bytes b = to_bytes(oracle_bytes(*original));
      // Makes one to three edits per encoding.
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        // For an empty buffer, at is 0, so an insert goes at the front and a resize to 0 does
        // nothing.
        size_t at = b.empty() ? 0 : rng() % b.size();
        switch (rng() % 4) {
          case 0: if (!b.empty()) b[at] = static_cast<uint8_t>(rng()); break;
          case 1: if (!b.empty()) b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 2: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
          // Truncates the buffer at the chosen position.
          default: b.resize(at); break;
        }
      }
      auto ours = fresh(info->descriptor);
      try {
        merge(*ours, b);
      } catch (const DecodeError&) {
        ++refused;
        continue;
      }
      ++accepted;
      auto theirs = fresh(info->descriptor);
      // Whatever we accept, libprotobuf must accept too.
      ASSERT_TRUE(theirs->ParseFromArray(b.data(), static_cast<int>(b.size()))) << info->name << " " << hex(b);
      // Edits can create field numbers that the schema does not have. The differencer would
      // otherwise compare those unknown fields as well.
      theirs->DiscardUnknownFields();
      std::string report;
      ASSERT_TRUE(same(*theirs, *ours, &report)) << info->name << " " << hex(b) << "\n" << report;
    }
  }
  // Both lower bounds show that the edits produce a mix of accepted and refused inputs, so both
  // paths are exercised.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}
