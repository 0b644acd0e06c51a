/*
 * Tests the schema tables built from the nimbal_proto descriptors. It checks that same-named
 * nested types are listed separately, that each MessageInfo keeps its fields in declaration order
 * while field(number) and by_number look them up by number, and that per-field data (kind,
 * repeated, packed, linked message or enum, oneof) is correct. Asking for a descriptor outside the
 * schema throws nimbal::Error.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "foundation/error.h"
#include "proto/schema.h"

using namespace nimbal::proto;
namespace np = nimbal_proto;

TEST(Schema, TypesAndNames) {
  EXPECT_EQ(schema_enums().size(), 33u);
  std::multiset<std::string> names;
  for (const MessageInfo* m : schema_messages()) names.insert(std::string(m->name));
  // A nested and a top-level type both named BuildInfo appear as separate entries, so a multiset
  // is used to count both.
  EXPECT_EQ(names.count("BuildInfo"), 2u);
  EXPECT_EQ(names.count("FingerFault"), 2u);
  EXPECT_EQ(names.count("CtrlMode"), 0u);  // enumeration scopes are no messages
  for (const char* n : {"GenericReq", "MtrFactoryOpReq", "HandInfoResp", "LrParamStd", "OtaResetMain", "Data"}) {
    EXPECT_EQ(names.count(n), 1u) << n;
  }
  EXPECT_EQ(message_info(np::DeprecatedDevInfoFeedback::BuildInfo::descriptor()).name, "BuildInfo");
  EXPECT_EQ(enum_info<np::OtaCmd::Value>().name, "OtaCmd");
  // A protobuf library type is not part of this schema, so the lookup throws instead of building
  // an entry.
  EXPECT_THROW(message_info(google::protobuf::FileDescriptorProto::descriptor()), nimbal::Error);
}

TEST(Schema, FieldsInDeclarationOrderAndByNumber) {
  const MessageInfo& req = message_info(np::MtrFactoryOpReq::descriptor());
  ASSERT_EQ(req.fields.size(), 8u);
  // Index 6 holds field number 126, so positions in fields are declaration order, not field
  // numbers.
  EXPECT_EQ(req.fields[6].name, "get_build_info");
  EXPECT_EQ(req.fields[6].number, 126u);
  EXPECT_EQ(req.fields[6].kind, FieldKind::Bool);
  EXPECT_EQ(req.field(127)->name, "set_debug_level");
  // Numbers that are not declared, including ones between declared numbers, return nullptr rather
  // than throwing.
  EXPECT_EQ(req.field(7), nullptr);
  EXPECT_EQ(req.field(128), nullptr);
  EXPECT_EQ(req.field(5)->kind, FieldKind::Message);
  EXPECT_TRUE(req.field(5)->repeated);
  EXPECT_FALSE(req.field(5)->packed);
  EXPECT_EQ(req.field(5)->message->name, "SetPidCmd");

  const MessageInfo& moves = message_info(np::MtrMovementResp::descriptor());
  EXPECT_EQ(moves.field(1), nullptr);
  EXPECT_TRUE(moves.field(6)->packed);
  EXPECT_EQ(moves.field(6)->enumeration->name, "MotorMovementState");

  const MessageInfo& extra = message_info(np::ExtraInfo::descriptor());
  ASSERT_EQ(extra.fields.size(), 2u);
  // Oneof members have CamelCase member names, which text_form prints as Some(Member(value)).
  EXPECT_EQ(extra.fields[0].member_name, "NextOffsetExpected");
  EXPECT_EQ(extra.fields[1].member_name, "FirmwareInfoErrcode");
  EXPECT_EQ(std::string(extra.fields[1].oneof->name()), "extra");

  const MessageInfo& info = message_info(np::BuildInfo::descriptor());
  EXPECT_EQ(info.fields[0].kind, FieldKind::UInt64);
  const MessageInfo& gears = message_info(np::MotorGearsDef::descriptor());
  EXPECT_EQ(gears.field(5)->kind, FieldKind::Int32);
  EXPECT_EQ(gears.field(11)->kind, FieldKind::UInt32);
  EXPECT_TRUE(gears.field(11)->packed);
}

TEST(Schema, EveryMessageWalksInDeclarationOrder) {
  for (const MessageInfo* m : schema_messages()) {
    ASSERT_EQ(m->fields.size(), static_cast<size_t>(m->descriptor->field_count())) << m->name;
    for (size_t i = 0; i < m->fields.size(); ++i) {
      EXPECT_EQ(m->fields[i].descriptor, m->descriptor->field(static_cast<int>(i)));
      EXPECT_EQ(m->field(m->fields[i].number), &m->fields[i]);
    }
    // A strictly increasing by_number list also means no two fields share a number.
    for (size_t i = 1; i < m->by_number.size(); ++i) EXPECT_LT(m->by_number[i - 1]->number, m->by_number[i]->number);
  }
}
