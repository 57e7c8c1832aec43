// The dt_us rule of MIT and gripper commands, on constructed time points.
#include <gtest/gtest.h>

#include "arm/arm_impl.hpp"

namespace movrek::usb {
namespace {

using std::chrono::nanoseconds;

TEST(CommandDtUs, FirstCommandHasNoPredecessor) {
  EXPECT_EQ(command_dt_us(ArmClock::time_point(std::chrono::hours(5)), ArmClock::time_point{}), 1000u);
}

TEST(CommandDtUs, GapBetweenCommands) {
  struct Case {
    nanoseconds gap;
    uint32_t dt_us;
  };
  const Case cases[] = {
      {nanoseconds(500'000), 1000},       // under 1 ms: the nominal period
      {nanoseconds(999'999), 1000},       //
      {nanoseconds(1'000'000), 1000},     // from 1 ms on: the measured gap
      {nanoseconds(1'999'999), 1999},     // whole microseconds, remainder dropped
      {nanoseconds(20'000'000), 20000},   //
      {nanoseconds(50'000'000), 50000},   //
      {nanoseconds(120'000'000), 50000},  // 50 ms to 200 ms: capped
      {nanoseconds(200'000'000), 50000},  //
      {nanoseconds(200'000'001), 1000},   // a pause: start over
      {nanoseconds(250'000'000), 1000},   //
      {nanoseconds(-3'000'000), 1000},    // clock went backwards between two callers
  };
  const ArmClock::time_point last(std::chrono::hours(1));
  for (const Case& c : cases) EXPECT_EQ(command_dt_us(last + c.gap, last), c.dt_us) << c.gap.count() << " ns";
}

}  // namespace
}  // namespace movrek::usb
