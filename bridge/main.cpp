// movrek-bridge: one arm on DDS, with ROS 2's message types and topic names. Connects, starts a
// control session and bridges until SIGINT or SIGTERM; then stops the session, disconnects and
// exits 0. Exits 2 on bad arguments, 1 when the device cannot be opened or DDS refuses. Started
// before the arm is plugged in, it waits for the device to appear (a signal ends the wait).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <movrek/usb/arm.hpp>
#include <movrek/usb/serial.hpp>

#include "bridge.hpp"
#include "options.hpp"

namespace {

std::atomic<bool> stop_requested{false};

void request_stop(int) {
  stop_requested = true;
}

constexpr std::chrono::milliseconds kDevicePollPeriod{200};
// A device that has just appeared may refuse to open for a moment (udev has not yet applied its
// rule's group and mode): retried this long before its refusal counts.
constexpr std::chrono::seconds kDeviceSettleTime{2};

bool device_exists(const std::string& device) {
  std::error_code error;
  return std::filesystem::exists(device, error);  // follows a link, as the virtual arm's
}

// Until the device exists; false when a stop was asked for first.
bool wait_for_device(const std::string& device) {
  if (device_exists(device)) return true;
  std::cerr << "movrek-bridge: waiting for " << device
            << " to appear (is the arm plugged in?); Ctrl-C to stop" << std::endl;
  while (!stop_requested) {
    std::this_thread::sleep_for(kDevicePollPeriod);
    if (device_exists(device)) {
      std::cerr << "movrek-bridge: " << device << " appeared" << std::endl;
      return true;
    }
  }
  return false;
}

// Why the device does not open, from the serial library's own open (Arm::connect() says only
// that it did not), in the words `movrek` uses.
std::string open_problem(const std::string& device, int32_t baud_rate) {
  auto port = movrek::usb::Serial::builder().buad_rate(uint32_t(baud_rate)).open(device);
  if (port) return "it opens now; it did not a moment ago";
  const std::error_code error = port.error();
  if (error == std::errc::no_such_file_or_directory) return "no such device";
  if (error == std::errc::is_a_directory) return "is a directory";
  if (error == std::errc::inappropriate_io_control_operation) return "not a serial device";
  if (error == std::errc::device_or_resource_busy)
    return "in use by another program (`movrek list` names it)";
  if (error == std::errc::permission_denied) return "permission denied (`movrek list` says what fixes it)";
  return error.message();
}

// Connects, once the device is there: nothing when connected, else the exit status (0 when a stop
// was asked for first, 1 when the device is there but does not open).
std::optional<int> connect_when_there(movrek::usb::Arm& arm, const movrek::usb::Arm::Config& config) {
  for (;;) {
    const bool waited = !device_exists(config.device);
    if (!wait_for_device(config.device)) return 0;
    const auto settled =
        std::chrono::steady_clock::now() + (waited ? kDeviceSettleTime : std::chrono::seconds(0));
    bool connected = arm.connect();
    while (!connected && !stop_requested && std::chrono::steady_clock::now() < settled) {
      std::this_thread::sleep_for(kDevicePollPeriod);
      connected = arm.connect();
    }
    if (connected) return std::nullopt;
    if (stop_requested) return 0;
    if (device_exists(config.device)) {
      std::cerr << "movrek-bridge: cannot open " << config.device << ": "
                << open_problem(config.device, config.baud_rate) << "\n";
      return 1;
    }  // gone again (unplugged at once): wait for it once more
  }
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
  if (const auto code = connect_when_there(arm, config)) return *code;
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
