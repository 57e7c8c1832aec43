// movrek-bridge: one arm on DDS, with ROS 2's message types and topic names. Connects, starts a
// control session and bridges until SIGINT or SIGTERM; then stops the session, disconnects and
// exits 0. Exits 2 on bad arguments, 1 when the device cannot be opened or DDS refuses.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include <movrek/usb/arm.hpp>

#include "bridge.hpp"
#include "options.hpp"

namespace {

std::atomic<bool> stop_requested{false};

void request_stop(int) {
  stop_requested = true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::cout << movrek::bridge::kUsage;
      return 0;
    }
  }
  const auto options = movrek::bridge::parse_options(argc, argv);
  if (!options) return 2;

  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM}) sigaction(s, &action, nullptr);

  movrek::usb::Arm::Config config;
  config.device = options->device;
  movrek::usb::Arm arm(config);
  if (!arm.connect()) {
    std::cerr << "movrek-bridge: cannot open " << options->device << "\n";
    return 1;
  }
  try {
    movrek::bridge::Bridge bridge(*options, arm);
    bridge.run(stop_requested);
  } catch (const std::runtime_error& error) {
    std::cerr << "movrek-bridge: " << error.what() << "\n";
    arm.disconnect();
    return 1;
  }
  arm.stopSession(std::chrono::milliseconds(500));
  arm.disconnect();
  return 0;
}
