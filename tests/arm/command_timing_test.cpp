// The client's time rules: dt_us of MIT and gripper commands on constructed time points, and
// the session time-out taken from the configuration.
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

TEST(SessionTimeout, MillisecondsReachTheSessionAsNanosecondsWithoutOverflow) {
  using std::chrono::milliseconds;
  const auto longest = std::chrono::duration_cast<milliseconds>(nanoseconds::max());
  const auto shortest = std::chrono::duration_cast<milliseconds>(nanoseconds::min());
  struct Case {
    milliseconds configured;
    nanoseconds expected;
  };
  const Case cases[] = {
      {milliseconds(500), nanoseconds(500'000'000)},
      {milliseconds(0), nanoseconds(0)},
      {milliseconds(-1), nanoseconds(-1'000'000)},
      {longest, longest},
      {milliseconds::max(), longest},  // a timedelta of millennia from Python
      {milliseconds::min(), shortest},
  };
  for (const Case& c : cases) {
    Arm::Config config;
    config.session_timeout_ms = c.configured;
    EXPECT_EQ(session_timeout(config), c.expected) << c.configured.count() << " ms";
  }
}

}  // namespace
}  // namespace movrek::usb
