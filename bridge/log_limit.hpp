// The bridge's log under a flood: a publisher of bad messages must not make a line of each. Lines
// come with their kind (as "joint_command refused"); the first of a kind goes out at once, the
// rest are counted, and once a period has passed the latest goes out with how many came since the
// last line of its kind. Time is given, not read.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movrek::bridge {

class LogLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimit(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}

  // The line to log now, if any.
  std::optional<std::string> take(std::string_view kind, const std::string& line, Clock::time_point now);
  // The held-back lines whose period is over (call it now and then, so that the end of a flood is
  // told too); kinds quiet for a period are forgotten.
  std::vector<std::string> due(Clock::time_point now);

 private:
  struct Kind {
    Clock::time_point logged;
    std::string latest;  // held back, not logged yet
    std::size_t held = 0;
  };
  std::string counted(const Kind& kind) const;

  Clock::duration period_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace movrek::bridge
