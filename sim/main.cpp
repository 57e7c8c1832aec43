// movrek-sim: a virtual arm on a pseudo-terminal, for running the SDK and its
// examples without hardware. Prints the device path first, then runs until
// SIGINT or SIGTERM; SIGUSR1 pulls the cable and plugs it back in by turns.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "camera_options.hpp"
#include "hand_control.hpp"
#include "virtual_arm.hpp"
#ifdef MOVREK_SIM_CAMERAS
#include "arm_cameras.hpp"
#include "mujoco_physics.hpp"
#endif

namespace {

constexpr const char* kUsage =
    "usage: movrek-sim [--status-hz N] [--gripper-hz N] [--ack-first] [--reply-delay-ms N]\n"
    "                  [--drop P] [--corrupt P] [--duplicate P] [--silent] [--seed N] [--link PATH]\n"
    "                  [--hand PATH] [--physics mujoco|simple] [--scene FILE] [--cameras none|NAME,...]\n"
    "                  [--camera-port N] [--camera-size WxH] [--camera-fps N]\n"
    "                  [--clock-drift-ppm PPM] [--status-jitter-ms MS]\n"
    "Prints the device path on the first line of standard output, then runs until SIGINT or\n"
    "SIGTERM. SIGUSR1 unplugs the device, the next SIGUSR1 plugs in a new one and prints its path.\n"
    "--hand PATH makes a FIFO at PATH for the virtual hand, one command a line:\n"
    "  hand MOTOR TARGET STIFFNESS   a spring (N·m/rad, up to 1000) pulls MOTOR towards TARGET rad\n"
    "  release MOTOR                 takes the hand away (MOTOR: 0 to 5, or gripper)\n"
    "  wall MOTOR POSITION STIFFNESS a one-sided wall at POSITION rad (STIFFNESS 0 removes it)\n"
    "  push BODY FX,FY,FZ SECONDS    a force in N on a body of the physical model for SECONDS\n"
    "--physics mujoco (the default) runs the arm as a MuJoCo chain in a world with a table and a\n"
    "cube; --physics simple runs every joint as an independent body. --scene FILE loads your own\n"
    "MuJoCo scene (MJCF or URDF) instead of the built-in world.\n"
    "Cameras (default front,wrist on ports 5560, 5561; 640x480 at 30 fps) publish JPEG frames in\n"
    "LeRobot's ZMQ camera format, one port each; --camera-port 0 picks free ports. Their names and\n"
    "ports go to standard error.\n"
    "--clock-drift-ppm PPM runs the firmware's clock (ArmStatus.timestamp_us) PPM parts per million\n"
    "fast against the host's monotonic clock (negative: slow; up to 100000). --status-jitter-ms MS\n"
    "sends each ArmStatus a random delay of up to MS ms (at most 1000) after it was stamped, in\n"
    "order. With either, standard error gives the monotonic instant (ns) the firmware's clock read 0.\n";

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

// WxH, each from 16 to 4096 pixels.
bool parse_size(std::string_view text, int& width, int& height) {
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  const std::string w(text.substr(0, x)), h(text.substr(x + 1));
  const auto parsed_w = parse_number(w.c_str(), 16, 4096), parsed_h = parse_number(h.c_str(), 16, 4096);
  if (!parsed_w || !parsed_h || *parsed_w != int(*parsed_w) || *parsed_h != int(*parsed_h)) return false;
  width = int(*parsed_w);
  height = int(*parsed_h);
  return true;
}

// "none", or camera names separated by commas, none of them twice.
std::optional<std::vector<std::string>> parse_camera_names(std::string_view text) {
  std::vector<std::string> names;
  if (text == "none") return names;
  for (size_t begin = 0;;) {
    const size_t end = std::min(text.find(',', begin), text.size());
    std::string name(text.substr(begin, end - begin));
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) return std::nullopt;
    names.push_back(std::move(name));
    if (end == text.size()) return names;
    begin = end + 1;
  }
}

movrek::sim::CameraOptions default_cameras() {
#ifdef MOVREK_SIM_CAMERAS
  return {.names = {std::begin(movrek::sim::kCameraNames), std::end(movrek::sim::kCameraNames)}};
#else
  return {};
#endif
}

struct CommandLine {
  movrek::sim::SimOptions options;
  std::string link;
  std::string hand;
  bool cameras_asked = false;  // --cameras named some: failing to start them is then an error
  movrek::sim::CameraOptions cameras = default_cameras();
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
    std::optional<std::vector<std::string>> names;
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
    } else if (flag == "--cameras" && (names = parse_camera_names(value))) {
      line.cameras.names = *names;
      line.cameras_asked = !names->empty();
    } else if (flag == "--camera-port" && (number = parse_number(value, 0, 65535)) &&
               *number == int(*number)) {
      line.cameras.first_port = uint16_t(*number);
    } else if (flag == "--camera-size" && parse_size(value, line.cameras.width, line.cameras.height)) {
    } else if (flag == "--camera-fps" && (number = parse_number(value, 0.1, 120))) {
      line.cameras.fps = *number;
    } else if (flag == "--clock-drift-ppm" && (number = parse_number(value, -1e5, 1e5))) {
      o.clock_drift_ppm = *number;
    } else if (flag == "--status-jitter-ms" && (number = parse_number(value, 0, 1000))) {
      o.status_jitter_ms = *number;
    } else {
      std::cerr << "movrek-sim: bad option or value: " << flag << " " << value << "\n" << kUsage;
      return std::nullopt;
    }
  }
  const auto& cameras = line.cameras;
  if (cameras.first_port != 0 && cameras.first_port + cameras.names.size() > 65536) {
    std::cerr << "movrek-sim: bad option or value: --camera-port " << cameras.first_port << " ("
              << cameras.names.size() << " cameras need a port each)\n"
              << kUsage;
    return std::nullopt;
  }
  return line;
}

std::string join(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

// A camera named on the command line that the simulator cannot show; exits with status 2.
struct BadCameras : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

#ifdef MOVREK_SIM_CAMERAS
// Cameras the command line named must start. The default ones give way, saying why in one line,
// where there is no world, no OpenGL or no free port, so that the firmware side runs anywhere.
std::unique_ptr<movrek::sim::SimCameras> start_cameras(const movrek::sim::VirtualArm& arm,
                                                       const CommandLine& line) {
  using namespace movrek::sim;
  if (line.cameras.names.empty()) return nullptr;
  try {
    if (arm.model() == nullptr) throw BadCameras("the simple model has no world to render");
    const CameraWorld world = camera_world(arm);
    try {
      auto cameras = std::make_unique<SimCameras>(world, line.cameras);
      for (const auto& camera : cameras->published())
        std::cerr << "movrek-sim: camera " << camera.name << " on tcp://127.0.0.1:" << camera.port << " ("
                  << line.cameras.width << "x" << line.cameras.height << " at " << line.cameras.fps
                  << " fps)\n";
      return cameras;
    } catch (const std::invalid_argument& error) {
      throw BadCameras(error.what());
    }
  } catch (const std::exception& error) {
    if (line.cameras_asked) throw;
    std::cerr << "movrek-sim: cameras off: " << error.what() << "\n";
    return nullptr;
  }
}
#endif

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

#ifdef MOVREK_SIM_CAMERAS
  // Mesa's software renderer starts a rasterizer thread a core unless told otherwise. With none it
  // draws on the render thread itself, so rendering never takes more than one core from the tick
  // (and these small scenes draw fastest so). Set before any thread starts, as setenv must be.
  if (!line->cameras.names.empty()) ::setenv("LP_NUM_THREADS", "0", 0);
#endif

  try {
    movrek::sim::VirtualArm arm(line->options);
    if (const std::string note = arm.physics_note(); !note.empty())
      std::cerr << "movrek-sim: " << note << "\n";
#ifdef MOVREK_SIM_CAMERAS
    const auto cameras = start_cameras(arm, *line);
#else
    if (line->cameras_asked) throw BadCameras("this build has no cameras");
#endif
    arm.set_link(line->link);
    if (line->options.clock_drift_ppm != 0 || line->options.status_jitter_ms != 0)
      std::cerr << "movrek-sim: firmware clock 0 at monotonic "
                << std::chrono::duration_cast<std::chrono::nanoseconds>(
                       arm.firmware_zero().time_since_epoch())
                       .count()
                << " ns, " << line->options.clock_drift_ppm << " ppm fast, statuses up to "
                << line->options.status_jitter_ms << " ms late\n";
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
  } catch (const BadCameras& error) {
    std::cerr << "movrek-sim: bad option or value: --cameras " << join(line->cameras.names) << " ("
              << error.what() << ")\n"
              << kUsage;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "movrek-sim: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
