/*
 * Turns the command line into an Options value, or prints the reason and the usage and gives
 * nothing. parse_options() walks the arguments once, a flag and its value at a time, and lets the
 * small checkers above it judge numbers, gains and names. A value is stored before its verdict is
 * looked at, which does no harm because a bad one discards the whole Options. Defaults that depend
 * on another flag are settled after the walk.
 */
#include "options.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace movrek::bridge {

// The defaults and limits told here are plain text, so a change to those in Options or in
// parse_options() has to be made here too.
const char* const kUsage =
    "usage: movrek-bridge --device PATH [--namespace NAME] [--joint-prefix P] [--domain N]\n"
    "                     [--kp K[,K...]] [--kd D[,D...]] [--gripper-kp K] [--gripper-kd D]\n"
    "                     [--command-timeout-ms N] [--joint-command servo|raw]\n"
    "                     [--urdf PATH] [--tf-rate HZ] [--no-tf]\n"
    "                     [--contact-thresholds FILE] [--reflex hold|brake|limp|off] [--no-contact]\n"
    "Puts one arm on DDS with ROS 2's types and topic names (rt/NAME/..., or at the root with\n"
    "--namespace ''); runs until SIGINT or SIGTERM. Joints are named P joint_0 ... P gripper.\n"
    "--kp and --kd take one gain for all six joints or six comma-separated gains.\n"
    "Defaults: namespace movrek, no joint prefix, domain 0, kp 20, kd 1, gripper kp 5, gripper kd\n"
    "0.2, joint command servo, command timeout 200 ms (100 ms with raw).\n"
    "--joint-command servo: each joint_command (and each one-point joint_trajectory due within\n"
    "0.1 s) is a target the arm moves to within the motion limits, at whatever rate they come;\n"
    "without one for the command timeout it brakes to rest and holds. raw: each joint_command is\n"
    "an MIT set-point passed on as it is, for a caller that streams 1 kHz set-points itself; without\n"
    "one for the command timeout the joints hold where they are measured.\n"
    "A device not there yet is waited for (the arm plugged in later); one that is there but cannot\n"
    "be opened exits 1 with the reason; bad arguments exit 2.\n"
    "The arm's model: robot_description (transient local) from --urdf (default the virtual arm's),\n"
    "its fixed frames on /tf_static (transient local) and its moving links on /tf at most --tf-rate\n"
    "times a second (default 100), frames named P link; --no-tf publishes none of the three.\n"
    "Contact detection (docs/contact.md) runs on the arm unless --no-contact: thresholds from\n"
    "--contact-thresholds (default the user's own for the URDF, else the virtual arm's shipped ones;\n"
    "a user's URDF without a file: off, saying so); a collision ends the trajectory or servo running\n"
    "through --reflex (default hold).\n";

namespace {

// The firmware's own clamps on MIT gains.
constexpr double kMaxKp = 500;
constexpr double kMaxKd = 50;

// The whole text must be one number within low and high, both included.
std::optional<double> parse_number(std::string_view text, double low, double high) {
  // strtod() needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  // "5x" fails because the end is not reached, "1e999" through errno. The range test is written as
  // a negation so that "nan", which compares false with everything, is refused as well.
  if (errno != 0 || copy.empty() || *end != '\0' || !(value >= low && value <= high)) return std::nullopt;
  return value;
}

// One value for every joint, or one per joint.
bool parse_gains(std::string_view text, double high, JointGains& gains) {
  // Filled apart from gains, which stays as it was unless the whole list is good.
  JointGains parsed{};
  size_t count = 0;
  // The bound includes text.size() so that a trailing comma counts: "20," leaves start at 3, the
  // size, and the empty rest is refused as a number. Plain "20" moves start to 3, past its size of
  // 2, and ends the loop.
  for (size_t start = 0; start <= text.size(); ++count) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const auto value = parse_number(text.substr(start, comma - start), 0, high);
    // The count is tested before the store, so a value too many never lands beyond the array.
    if (!value || count == parsed.size()) return false;
    parsed[count] = float(*value);
    start = comma + 1;
  }
  if (count == 1) parsed.fill(parsed[0]);
  // With six joints, two to five gains are refused rather than padded.
  if (count != 1 && count != parsed.size()) return false;
  gains = parsed;
  return true;
}

// Letters and the underscore start a ROS 2 name segment; digits may follow.
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// ROS 2 name segments separated by '/'; empty is the root.
bool valid_namespace(std::string_view name) {
  bool segment_start = true;
  for (char c : name) {
    // A slash may not open a segment, nor may a digit: "/a", "a//b" and "1a" fail here, "a/b1"
    // passes.
    if (c == '/' ? segment_start : !(is_letter(c) || (is_digit(c) && !segment_start))) return false;
    segment_start = c == '/';
  }
  // A name that ends in a slash, as "a/", still waits for a segment and is refused.
  return name.empty() || !segment_start;
}

// Joint names go into robot descriptions as they are: letters, digits and underscores only.
bool valid_joint_prefix(std::string_view prefix) {
  // An empty prefix passes, and a digit may come first, unlike in a namespace.
  return std::all_of(prefix.begin(), prefix.end(), [](char c) { return is_letter(c) || is_digit(c); });
}

}  // namespace

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // These two take no value, so they are handled before the next argument is claimed as one.
    if (flag == "--no-tf" || flag == "--no-contact") {
      (flag == "--no-tf" ? options.tf : options.contact) = false;
      continue;
    }
    // A last argument that is an unknown flag ends here too, hence the two reasons in the message.
    if (i + 1 >= argc) {
      std::cerr << "movrek-bridge: unknown option or missing value: " << flag << "\n" << kUsage;
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    // Set inside the conditions below: a number out of range makes its branch false, no later
    // branch matches the flag, and the final else refuses it.
    std::optional<double> number;
    bool ok = true;
    if (flag == "--device") {
      options.device = value;
      ok = !value.empty();
    } else if (flag == "--namespace") {
      options.name_space = value;
      ok = valid_namespace(value);
    } else if (flag == "--joint-prefix") {
      options.joint_prefix = value;
      ok = valid_joint_prefix(value);
    } else if (flag == "--domain" && (number = parse_number(value, 0, 232))) {
      options.domain = uint32_t(*number);
      // The cast above cuts 2.5 to 2; comparing with the floor refuses it instead of joining
      // another domain.
      ok = *number == std::floor(*number);
    } else if (flag == "--kp") {
      ok = parse_gains(value, kMaxKp, options.kp);
    } else if (flag == "--kd") {
      ok = parse_gains(value, kMaxKd, options.kd);
    } else if (flag == "--gripper-kp" && (number = parse_number(value, 0, kMaxKp))) {
      options.gripper_kp = float(*number);
    } else if (flag == "--gripper-kd" && (number = parse_number(value, 0, kMaxKd))) {
      options.gripper_kd = float(*number);
    } else if (flag == "--command-timeout-ms" && (number = parse_number(value, 1, 60'000))) {
      // At least 1 ms is accepted, which leaves zero free to mean that no timeout was given.
      options.command_timeout = std::chrono::milliseconds(int64_t(*number));
    } else if (flag == "--urdf") {
      options.urdf = value;
      ok = !value.empty();
    } else if (flag == "--tf-rate" && (number = parse_number(value, 0.1, 1000))) {
      options.tf_rate_hz = *number;
    } else if (flag == "--contact-thresholds") {
      options.contact_thresholds = value;
      ok = !value.empty();
    } else if (flag == "--reflex") {
      const auto reflex = motion::reflexNamed(std::string(value));
      ok = reflex.has_value();
      // Hold only fills the field for an unknown name; ok is already false, so it is not used.
      options.reflex = reflex.value_or(motion::Reflex::Hold);
    } else if (flag == "--joint-command") {
      ok = value == "servo" || value == "raw";
      options.joint_command = value == "raw" ? JointCommandMode::Raw : JointCommandMode::Servo;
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
  // Left until every flag is read, as --joint-command may come after or before the others: raw
  // gets 100 ms, servo 200 ms, and a given timeout stays.
  if (options.command_timeout.count() == 0)
    options.command_timeout =
        std::chrono::milliseconds(options.joint_command == JointCommandMode::Raw ? 100 : 200);
  return options;
}

}  // namespace movrek::bridge
