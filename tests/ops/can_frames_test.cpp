/*
 * Tests the CAN 2.0 frame helpers as pure functions: identifier packing, parameter read and write
 * payloads, multi-frame text reassembly and the motion payload layouts. No bus or device takes
 * part. Each helper is called directly and its bytes are compared with gmock matchers. Failures
 * are checked by their message text through error_of, so those texts are part of what the tests
 * hold fixed. The chunk and concat helpers build multi-frame replies out of 8-byte chunks for the
 * reassembly tests.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <vector>

#include "foundation/error.h"
#include "ops/can_frames.h"

using namespace nimbal;
using namespace nimbal::can2;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Runs f and returns the message of a nimbal Error it throws, or "<no error>" when it returns
// normally; exceptions of any other type are not caught here and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(CanIdentifier, FieldsPackAsSlaveCommandChannel) {
  struct Case {
    uint8_t slave;
    CanCommand cmd;
    Channel ch;
    uint32_t id;
  };
  // Every row fits slave << 7 | command << 3 | channel. For example, slave 1, Position 1 and
  // Middle 3 give 0x80 | 0x08 | 0x03 = 0x8B, and slave 15 fills the top bits of an 11-bit
  // identifier with 0x7EF.
  const Case cases[] = {
      {1, CanCommand::ParamRead, Channel::All, 0xD6},
      {1, CanCommand::ParamConfig, Channel::All, 0xCE},
      {1, CanCommand::StateRead, Channel::All, 0xC6},
      {1, CanCommand::Position, Channel::Middle, 0x8B},
      {0, CanCommand::Position, Channel::Thumb, 0x08},
      {15, CanCommand::TouchSensorRead, Channel::Reserved, 0x7EF},
      {3, CanCommand::PositionWithDuration, Channel::All, 0x1E6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identifier(c.slave, c.cmd, c.ch), c.id) << int(c.slave) << " " << to_u8(c.cmd);
  }
}

TEST(CanIdentifier, SlaveIdsAboveFifteenAreRefused) {
  // Four bits of slave id: 19 would otherwise address slave 3.
  for (uint8_t slave : {16, 17, 19, 247, 255}) {
    // The error text quotes the rejected id, so each value builds its own expected message.
    EXPECT_EQ(error_of([&] { identifier(slave, CanCommand::Position, Channel::All); }),
              fmt::format("slave id {} is out of range for CAN 2.0 (0-15)", slave));
  }
}

TEST(CanIdentifier, FingerChannelsAreFingerMinusOne) {
  EXPECT_EQ(finger_channel(Finger::Thumb), Channel::Thumb);
  EXPECT_EQ(finger_channel(Finger::Middle), Channel::Middle);
  EXPECT_EQ(finger_channel(Finger::Pinky), Channel::Pinky);
}

TEST(CanParamFrames, RequestsAreAddressValueThenZeros) {
  // The address byte leads, UnitMode being 13 and LockCurrentThumbAux 12; data follows, and zeros
  // fill the frame to eight bytes.
  EXPECT_THAT(param_read_request(CanParamAddress::UnitMode), ElementsAre(13, 0, 0, 0, 0, 0, 0, 0));
  const std::vector<uint8_t> seven = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_THAT(param_write_request(CanParamAddress::LockCurrentThumbAux, seven),
              ElementsAre(12, 1, 2, 3, 4, 5, 6, 7));
  // Empty data gives the same frame as a read request for that address.
  EXPECT_THAT(param_write_request(CanParamAddress::UnitMode, {}), ElementsAre(13, 0, 0, 0, 0, 0, 0, 0));
  const std::vector<uint8_t> two = {0xE8, 0x03};
  EXPECT_THAT(param_write_request(CanParamAddress::LockCurrentThumbAux, two),
              ElementsAre(12, 0xE8, 0x03, 0, 0, 0, 0, 0));
  const std::vector<uint8_t> eight(8, 1);
  // The address byte plus eight data bytes would not fit an 8-byte frame, so more than seven data
  // bytes is refused.
  EXPECT_EQ(error_of([&] { param_write_request(CanParamAddress::UnitMode, eight); }), "data length must be <= 7");
  // The read type is the first byte: 1 firmware version, 2 serial number.
  EXPECT_THAT(multi_read_request(MultiFrameReadType::FirmwareVersion), ElementsAre(1, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(multi_read_request(MultiFrameReadType::SerialNumber), ElementsAre(2, 0, 0, 0, 0, 0, 0, 0));
}

TEST(CanParamFrames, ReadReplyIsCheckedAgainstTheAddress) {
  const std::vector<uint8_t> just_address = {13};
  EXPECT_TRUE(param_read_value(CanParamAddress::UnitMode, just_address).empty());
  const std::vector<uint8_t> reply = {13, 1, 0, 0, 0, 0, 0, 0};
  // The value is everything after the echoed address, so an 8-byte reply gives seven bytes, while
  // a reply of the address alone gives an empty value and no error.
  EXPECT_THAT(param_read_value(CanParamAddress::UnitMode, reply), ElementsAre(1, 0, 0, 0, 0, 0, 0));
  const std::vector<uint8_t> other = {12, 1};
  EXPECT_EQ(error_of([&] { param_read_value(CanParamAddress::UnitMode, other); }),
            "get_can_params: address mismatch, expected: 13, got: 12");
}

// Builds one 8-byte chunk: the address, the length field, then six data bytes padded with 0xEE, so
// any padding that leaks into a result shows up as 0xEE rather than zero.
std::vector<uint8_t> chunk(uint8_t addr, uint8_t len_field, std::vector<uint8_t> data) {
  std::vector<uint8_t> c = {addr, len_field};
  data.resize(6, 0xEE);
  c.insert(c.end(), data.begin(), data.end());
  return c;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CanMultiFrame, ReassemblesChunksUpToTheLastMark) {
  constexpr auto SN = MultiFrameReadType::SerialNumber;
  constexpr auto FW = MultiFrameReadType::FirmwareVersion;
  // The first chunk is marked last: the second is neither copied nor checked.
  auto first_last = concat({chunk(2, 0x80 | 3, {'A', 'B', 'C'}), chunk(9, 0x7F, {})});
  // 0x80 | 3 marks the chunk as last and takes its first three bytes; the 0xEE padding after them
  // is dropped.
  EXPECT_THAT(reassemble_multi_frame(SN, first_last), ElementsAre('A', 'B', 'C'));

  // Unmarked chunks contribute all six bytes each, so two full chunks plus three bytes give
  // fifteen, in order.
  auto fifteen = concat({chunk(1, 6, {1, 2, 3, 4, 5, 6}), chunk(1, 6, {7, 8, 9, 10, 11, 12}),
                         chunk(1, 0x80 | 3, {13, 14, 15})});
  EXPECT_THAT(reassemble_multi_frame(FW, fifteen), ElementsAreArray({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));

  // A last chunk without data ends an empty text.
  EXPECT_TRUE(reassemble_multi_frame(SN, chunk(2, 0x80, {})).empty());
}

TEST(CanMultiFrame, MalformedRepliesFailWithTheirTexts) {
  constexpr auto SN = MultiFrameReadType::SerialNumber;
  std::vector<uint8_t> twelve(12, 0);
  // Twelve bytes is not a whole number of 8-byte chunks, so the length check fails before any
  // chunk is read.
  EXPECT_EQ(error_of([&] { reassemble_multi_frame(SN, twelve); }), "Invalid data length for multi-frame read");
  auto bad_len = chunk(2, 7, {});
  // A count of 7 exceeds the six data bytes a chunk can carry.
  EXPECT_EQ(error_of([&] { reassemble_multi_frame(SN, bad_len); }), "Invalid length field in chunk: 7");
  auto bad_addr = concat({chunk(2, 1, {1}), chunk(3, 0x81, {2})});
  // The expected address is the read type, 2 for SerialNumber, so the second chunk's 3 fails even
  // after a good first chunk.
  EXPECT_EQ(error_of([&] { reassemble_multi_frame(SN, bad_addr); }), "Unexpected address in chunk: 3, expected: 2");
}

TEST(CanMultiFrame, IncompleteOrForeignRepliesFail) {
  constexpr auto SN = MultiFrameReadType::SerialNumber;
  constexpr auto FW = MultiFrameReadType::FirmwareVersion;
  // No chunk marked last: the text may be cut short.
  auto unmarked = concat({chunk(2, 2, {1, 2}), chunk(2, 1, {3}), chunk(2, 2, {4, 5})});
  // The count in the message is the bytes consumed, three chunks of eight making 24, not the five
  // data bytes gathered.
  EXPECT_EQ(error_of([&] { reassemble_multi_frame(SN, unmarked); }),
            "Incomplete multi-frame read: no last chunk after 24 bytes");
  // An empty reply reaches the same check with a count of 0.
  EXPECT_EQ(error_of([&] { reassemble_multi_frame(SN, {}); }),
            "Incomplete multi-frame read: no last chunk after 0 bytes");
  // A complete firmware reply handed to a serial-number read.
  auto firmware = chunk(1, 0x80 | 3, {'V', '2', '0'});
  EXPECT_EQ(error_of([&] { reassemble_multi_frame(SN, firmware); }), "Unexpected address in chunk: 1, expected: 2");
  // The same bytes succeed once the read type matches the chunk address 1.
  EXPECT_THAT(reassemble_multi_frame(FW, firmware), ElementsAre('V', '2', '0'));
}

TEST(CanMultiFrame, ReadTypesOnTheWire) {
  EXPECT_EQ(to_u8(MultiFrameReadType::FirmwareVersion), 1);
  EXPECT_EQ(to_u8(MultiFrameReadType::SerialNumber), 2);
}

TEST(CanMotionFrames, PayloadLayouts) {
  // A single value goes in byte 2 and six values fill bytes 2 to 7, leaving the first two bytes
  // zero.
  EXPECT_THAT(single_value_payload(70), ElementsAre(0, 0, 70, 0, 0, 0, 0, 0));
  EXPECT_THAT(six_values_payload({1, 2, 3, 4, 5, 6}), ElementsAre(0, 0, 1, 2, 3, 4, 5, 6));
  // Position with duration starts with the 0x11 header, followed by the position byte and the
  // duration byte.
  EXPECT_THAT(position_with_duration_payload(50, 100), ElementsAre(0x11, 50, 100, 0, 0, 0, 0, 0));
  // kFirstOfTwo and kSecondOfTwo put 0x12 and 0x22 in byte 0, with byte 1 zero before the six
  // values.
  EXPECT_THAT(six_with_header_payload(kFirstOfTwo, {10, 20, 30, 40, 50, 60}),
              ElementsAre(0x12, 0, 10, 20, 30, 40, 50, 60));
  EXPECT_THAT(six_with_header_payload(kSecondOfTwo, {1, 1, 1, 1, 1, 1}), ElementsAre(0x22, 0, 1, 1, 1, 1, 1, 1));
}

}  // namespace
