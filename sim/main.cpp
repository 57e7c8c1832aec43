// movrek-sim: a virtual arm on a pseudo-terminal, for running the SDK and its
// examples without hardware. Prints the device path first, then runs until
// SIGINT or SIGTERM; SIGUSR1 pulls the cable and plugs it back in by turns.
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "hand_control.hpp"
#include "virtual_arm.hpp"

namespace {

constexpr const char* kUsage =
    "usage: movrek-sim [--status-hz N] [--gripper-hz N] [--ack-first] [--reply-delay-ms N]\n"
    "                  [--drop P] [--corrupt P] [--duplicate P] [--silent] [--seed N] [--link PATH]\n"
    "                  [--hand PATH] [--physics mujoco|simple] [--scene FILE]\n"
    "Prints the device path on the first line of standard output, then runs until SIGINT or\n"
    "SIGTERM. SIGUSR1 unplugs the device, the next SIGUSR1 plugs in a new one and prints its path.\n"
    "--hand PATH makes a FIFO at PATH for the virtual hand, one command a line:\n"
    "  hand MOTOR TARGET STIFFNESS   a spring (N·m/rad, up to 1000) pulls MOTOR towards TARGET rad\n"
    "  release MOTOR                 takes the hand away (MOTOR: 0 to 5, or gripper)\n"
    "  wall MOTOR POSITION STIFFNESS a one-sided wall at POSITION rad (STIFFNESS 0 removes it)\n"
    "  push BODY FX,FY,FZ SECONDS    a force in N on a body of the physical model for SECONDS\n"
    "--physics mujoco (the default) runs the arm as a MuJoCo chain in a world with a table and a\n"
    "cube; --physics simple runs every joint as an independent body. --scene FILE loads your own\n"
    "MuJoCo scene (MJCF or URDF) instead of the built-in world.\n";

std::optional<double> parse_number(const char* text, double low, double high) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(value >= low && value <= high)) return std::nullopt;
  return value;
}

// A telemetry rate: 0 for none, else from one per hour (a slower one would not fit the period in
// the clock's nanoseconds) to the 1 MHz ceiling.
std::optional<double> parse_rate(const char* text) {
  const auto rate = parse_number(text, 0, 1e6);
  if (rate && *rate != 0 && *rate < 1.0 / 3600) return std::nullopt;
  return rate;
}

std::optional<uint64_t> parse_seed(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || *text == '-') return std::nullopt;
  return value;
}

struct CommandLine {
  movrek::sim::SimOptions options;
  std::string link;
  std::string hand;
};

// Returns nullopt (after printing why) when the arguments are not usable.
std::optional<CommandLine> parse(int argc, char** argv) {
  CommandLine line;
  auto& o = line.options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--ack-first") {
      o.ack_first = true;
      continue;
    }
    if (flag == "--silent") {
      o.silent = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "movrek-sim: unknown option or missing value: " << flag << "\n" << kUsage;
      return std::nullopt;
    }
    const char* value = argv[++i];
    std::optional<double> number;
    std::optional<uint64_t> seed;
    if (flag == "--status-hz" && (number = parse_rate(value))) {
      o.status_hz = *number;
    } else if (flag == "--gripper-hz" && (number = parse_rate(value))) {
      o.gripper_hz = *number;
    } else if (flag == "--reply-delay-ms" && (number = parse_number(value, 0, 3.6e6))) {
      o.reply_delay_ms = int(*number);
    } else if (flag == "--drop" && (number = parse_number(value, 0, 1))) {
      o.drop = *number;
    } else if (flag == "--corrupt" && (number = parse_number(value, 0, 1))) {
      o.corrupt = *number;
    } else if (flag == "--duplicate" && (number = parse_number(value, 0, 1))) {
      o.duplicate = *number;
    } else if (flag == "--seed" && (seed = parse_seed(value))) {
      o.seed = *seed;
    } else if (flag == "--link" && *value != '\0') {
      line.link = value;
    } else if (flag == "--hand" && *value != '\0') {
      line.hand = value;
    } else if (flag == "--physics" &&
               (std::string_view(value) == "mujoco" || std::string_view(value) == "simple")) {
      o.physics = std::string_view(value) == "simple" ? movrek::sim::PhysicsModel::Simple
                                                      : movrek::sim::PhysicsModel::Mujoco;
    } else if (flag == "--scene" && *value != '\0') {
      o.scene = value;
    } else {
      std::cerr << "movrek-sim: bad option or value: " << flag << " " << value << "\n" << kUsage;
      return std::nullopt;
    }
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  const auto line = parse(argc, argv);
  if (!line) return 2;
  // Whoever reads the device paths may go away; a replug must not kill the simulator (and leave
  // its link behind) for want of a reader.
  ::signal(SIGPIPE, SIG_IGN);

  // Blocked before the simulator's threads start, so that they inherit the mask
  // and every signal is taken by the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    movrek::sim::VirtualArm arm(line->options);
    if (const std::string note = arm.physics_note(); !note.empty())
      std::cerr << "movrek-sim: " << note << "\n";
    arm.set_link(line->link);
    std::optional<movrek::sim::HandFifo> hand;
    if (!line->hand.empty()) hand.emplace(line->hand, arm);
    std::cout << arm.device() << std::endl;
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      if (signal != SIGUSR1) break;
      if (arm.plugged()) {
        arm.unplug();
        std::cerr << "movrek-sim: unplugged\n";
      } else {
        arm.replug();
        std::cout << arm.device() << std::endl;
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "movrek-sim: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
