/*
 * Keeps one entry per kind of line: take() opens its period, and take() or due(), whichever first
 * finds the period over, reports what was held through counted() and starts the next period at the
 * given time.
 */
#include "log_limit.hpp"

#include <iomanip>
#include <sstream>

namespace movrek::bridge {

std::string LogLimit::counted(const Kind& kind) const {
  std::ostringstream line;
  line << kind.latest << " (" << kind.held << (kind.held == 1 ? " line" : " lines") << " like it in the last "
       << std::fixed << std::setprecision(1) << std::chrono::duration<double>(period_).count() << " s)";
  return line.str();
}

std::optional<std::string> LogLimit::take(std::string_view name, const std::string& line,
                                          Clock::time_point now) {
  auto found = kinds_.find(name);
  if (found == kinds_.end()) {
    kinds_.emplace(std::string(name), Kind{now, {}, 0});
    return line;
  }
  Kind& kind = found->second;
  kind.latest = line;
  ++kind.held;
  // With a period of 1 s, lines at 0, 0.3, 0.6 and 1.2 s give the first as it is, nothing twice,
  // then the fourth with a count of 3, itself included.
  if (now - kind.logged < period_) return std::nullopt;
  std::string out = counted(kind);
  kind = Kind{now, {}, 0};
  return out;
}

std::vector<std::string> LogLimit::due(Clock::time_point now) {
  std::vector<std::string> lines;
  for (auto kind = kinds_.begin(); kind != kinds_.end();) {
    if (now - kind->second.logged < period_) {
      ++kind;
    } else if (kind->second.held == 0) {
      kind = kinds_.erase(kind);
    } else {
      lines.push_back(counted(kind->second));
      kind->second = Kind{now, {}, 0};
      ++kind;
    }
  }
  return lines;
}

}  // namespace movrek::bridge
