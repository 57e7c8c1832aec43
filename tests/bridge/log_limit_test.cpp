// The bridge's log under a flood of bad messages, on a clock the test moves.
#include "log_limit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace movrek::bridge {
namespace {

using namespace std::chrono_literals;

// Lines pass through a LogLimit that groups them by kind, and the tests compare what it lets out,
// at once from take() or later from due(). Time is an argument to both, so no test sleeps. The two
// joint_command texts differ but are one kind.
constexpr char kCommand[] = "joint_command refused, not sent: position has 6 entries, expected 7";
constexpr char kOtherCommand[] = "joint_command refused, not sent: joint 'x' missing from name";
constexpr char kTrajectory[] = "joint_trajectory refused, not run: no points";

struct Flood : ::testing::Test {
  LogLimit limit;
  LogLimit::Clock::time_point now{};
  std::vector<std::string> logged;

  // The clock moves before the line is offered, so the delay is the gap since the previous line.
  // The kind is the text before " refused"; lines held back add nothing to logged.
  void take(const std::string& line, LogLimit::Clock::duration after = 0ms) {
    now += after;
    const std::string kind = line.substr(0, line.find(" refused"));
    if (auto out = limit.take(kind, line, now)) logged.push_back(*out);
  }
};

TEST_F(Flood, TheFirstOfEachKindGoesOutAtOnceTheRestOnceAPeriodWithTheirCount) {
  for (int i = 0; i < 500; ++i) {  // two kinds, interleaved, a message every 3 ms for 1.5 s
    take(i % 3 == 2 ? kTrajectory : (i % 3 ? kOtherCommand : kCommand), 3ms);
  }
  EXPECT_EQ(logged, (std::vector<std::string>{
                        kCommand,
                        kTrajectory,
                        std::string(kOtherCommand) + " (223 lines like it in the last 1.0 s)",
                        std::string(kTrajectory) + " (112 lines like it in the last 1.0 s)",
                    }));
}

TEST_F(Flood, TheEndOfAFloodIsToldOnceItsPeriodIsOver) {
  take(kCommand);
  take(kCommand, 100ms);
  take(kOtherCommand, 100ms);
  EXPECT_TRUE(limit.due(now + 700ms).empty());  // the period is not over
  // The clock stands at 200 ms, so this asks at 1000 ms, exactly one period after the first line.
  // The newest text held back is the one told.
  EXPECT_EQ(limit.due(now + 800ms),
            std::vector<std::string>{std::string(kOtherCommand) + " (2 lines like it in the last 1.0 s)"});
  EXPECT_TRUE(limit.due(now + 1900ms).empty());  // told, and quiet since: forgotten
  take(kCommand, 3s);
  EXPECT_EQ(logged, (std::vector<std::string>{kCommand, kCommand}));  // a new flood starts afresh
}

TEST_F(Flood, ALineAPeriodOrRarerGoesOutEachTimeAsItIs) {
  // Lines exactly one period apart are not held back, and the count of 1 is the line itself.
  for (int i = 0; i < 3; ++i) take(kTrajectory, 1s);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        kTrajectory, kTrajectory + std::string(" (1 line like it in the last 1.0 s)"),
                        kTrajectory + std::string(" (1 line like it in the last 1.0 s)")}));
}

}  // namespace
}  // namespace movrek::bridge
