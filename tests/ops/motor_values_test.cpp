/*
 * Checks the value helpers that motor commands are built from. These are count and finger checks
 * that throw Error with fixed messages, clamping of positions and signed values, division to
 * percent with truncation toward zero, duration steps, packing two percent positions into one
 * register, and interleaving two six-value lists. Each test calls the helpers directly, with no
 * link or device context.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <vector>

#include "foundation/error.h"
#include "ops/motor_values.h"

using namespace nimbal;
using namespace nimbal::ops;
using ::testing::ElementsAre;

namespace {

// Catches only Error, so any other exception type fails the test. A call that throws nothing
// yields <no error>, which no expected message equals.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(MotorValues, ListsMustHoldSixValues) {
  // Five and seven values sit on either side of the required six. check_six takes only a count, so
  // zero can be tested without a list.
  const std::vector<uint16_t> five(5, 1);
  const std::vector<int16_t> seven(7, 1);
  EXPECT_EQ(error_of([&] { six_values<uint16_t>("positions", five); }),
            "positions must contain exactly 6 values, got 5");
  EXPECT_EQ(error_of([&] { six_values<int16_t>("speeds", seven); }), "speeds must contain exactly 6 values, got 7");
  EXPECT_EQ(error_of([&] { check_six("durations", 0); }), "durations must contain exactly 6 values, got 0");
  const std::vector<uint16_t> six = {1, 2, 3, 4, 5, 6};
  EXPECT_THAT(six_values<uint16_t>("positions", six), ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST(MotorValues, FingersOutsideOneToSixAreRefused) {
  // Thumb and Pinky are the ends of the accepted range; the casts go one past each end.
  EXPECT_NO_THROW(check_finger(Finger::Thumb));
  EXPECT_NO_THROW(check_finger(Finger::Pinky));
  EXPECT_EQ(error_of([] { check_finger(static_cast<Finger>(0)); }), "invalid finger: 0 (must be 1-6)");
  EXPECT_EQ(error_of([] { check_finger(static_cast<Finger>(7)); }), "invalid finger: 7 (must be 1-6)");
}

TEST(MotorValues, ClampThenScaleTowardZero) {
  struct Case {
    int16_t in;
    bool divide;
    int16_t out;
  };
  // Values are clamped to ±1000 first, then divided by ten with truncation toward zero when divide
  // is set. -30000 becomes -1000 then -100, -15 becomes -1, -995 becomes -99, -5 becomes 0, and
  // 1500 becomes 1000 then 100.
  const Case signed_cases[] = {{-30000, false, -1000}, {-30000, true, -100}, {30000, false, 1000},
                               {-15, true, -1},        {-995, true, -99},    {995, true, 99},
                               {-5, true, 0},          {1500, true, 100},    {-1000, false, -1000},
                               {123, false, 123}};
  for (const auto& c : signed_cases) EXPECT_EQ(scale_signed(c.in, c.divide), c.out) << c.in << " " << c.divide;
  // Positions only have an upper cap: both 65535 and 5000 become 1000.
  EXPECT_EQ(clamp_position(5000), 1000);
  EXPECT_EQ(clamp_position(65535), 1000);
  EXPECT_EQ(clamp_position(999), 999);
}

TEST(MotorValues, PercentAndDurationSteps) {
  // percent_position clamps then truncates, so 4000 gives 100 and 999 gives 99. duration_steps
  // likewise caps at 100 and truncates: 999 gives 99, and 0 stays 0.
  EXPECT_EQ(percent_position(4000), 100);
  EXPECT_EQ(percent_position(999), 99);
  EXPECT_EQ(duration_steps(3000), 100);
  EXPECT_EQ(duration_steps(1000), 100);
  EXPECT_EQ(duration_steps(999), 99);
  EXPECT_EQ(duration_steps(0), 0);
}

TEST(MotorValues, Tesso2PackedPositionsAreTwoPercentsPerRegister) {
  // Fingers pair up as low byte then high byte: 500 and 500 pack to 50 + 50*256, and 10 and 20
  // pack to 1 + 2*256. In the second list, 4000 and 65535 both clamp to 100.
  EXPECT_THAT(packed_percent_positions({1000, 0, 500, 500, 10, 20}), ElementsAre(100, 50 + 50 * 256, 1 + 2 * 256));
  EXPECT_THAT(packed_percent_positions({4000, 65535, 0, 9, 999, 1000}), ElementsAre(100 + 100 * 256, 0, 99 + 100 * 256));
}

TEST(MotorValues, InterleavePairsFingerByFinger) {
  // The output alternates between first-list and second-list values, finger by finger.
  EXPECT_THAT(interleave({1, 2, 3, 4, 5, 6}, {10, 20, 30, 40, 50, 60}),
              ElementsAre(1, 10, 2, 20, 3, 30, 4, 40, 5, 50, 6, 60));
}

}  // namespace
