#include "options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace movrek::bridge {

const char* const kUsage =
    "usage: movrek-bridge --device PATH [--namespace NAME] [--domain N] [--kp K[,K...]] [--kd D[,D...]]\n"
    "                     [--command-timeout-ms N]\n"
    "Puts one arm on DDS with ROS 2's types and topic names (rt/NAME/...); runs until SIGINT or\n"
    "SIGTERM. --kp and --kd take one gain for all six joints or six comma-separated gains.\n"
    "Defaults: namespace movrek, domain 0, kp 20, kd 1, command timeout 100 ms.\n";

namespace {

std::optional<double> parse_number(std::string_view text, double low, double high) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (errno != 0 || copy.empty() || *end != '\0' || !(value >= low && value <= high)) return std::nullopt;
  return value;
}

// One value for every joint, or exactly six.
bool parse_gains(std::string_view text, double high, std::array<float, 6>& gains) {
  std::array<float, 6> parsed{};
  size_t count = 0;
  for (size_t start = 0; start <= text.size(); ++count) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const auto value = parse_number(text.substr(start, comma - start), 0, high);
    if (!value || count == parsed.size()) return false;
    parsed[count] = float(*value);
    start = comma + 1;
  }
  if (count == 1) parsed.fill(parsed[0]);
  if (count != 1 && count != parsed.size()) return false;
  gains = parsed;
  return true;
}

// ROS 2 name segments: a letter or underscore, then letters, digits and underscores.
bool valid_namespace(std::string_view name) {
  bool segment_start = true;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (c == '/' ? segment_start : !(letter || (digit && !segment_start))) return false;
    segment_start = c == '/';
  }
  return !name.empty() && !segment_start;
}

}  // namespace

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "movrek-bridge: unknown option or missing value: " << flag << "\n" << kUsage;
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    std::optional<double> number;
    bool ok = true;
    if (flag == "--device") {
      options.device = value;
      ok = !value.empty();
    } else if (flag == "--namespace") {
      options.name_space = value;
      ok = valid_namespace(value);
    } else if (flag == "--domain" && (number = parse_number(value, 0, 232))) {
      options.domain = uint32_t(*number);
      ok = *number == std::floor(*number);
    } else if (flag == "--kp") {
      ok = parse_gains(value, 500, options.kp);  // the firmware's own clamps
    } else if (flag == "--kd") {
      ok = parse_gains(value, 50, options.kd);
    } else if (flag == "--command-timeout-ms" && (number = parse_number(value, 1, 60'000))) {
      options.command_timeout = std::chrono::milliseconds(int64_t(*number));
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "movrek-bridge: bad option or value: " << flag << " " << value << "\n" << kUsage;
      return std::nullopt;
    }
  }
  if (options.device.empty()) {
    std::cerr << "movrek-bridge: --device is required\n" << kUsage;
    return std::nullopt;
  }
  return options;
}

}  // namespace movrek::bridge
