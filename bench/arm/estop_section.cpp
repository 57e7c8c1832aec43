// The emergency stop behind a gripper stream on a slow device, and right before a disconnect.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "arm/parsing_device.hpp"
#include "arm_sections.hpp"
#include "support/bench_threads.hpp"
#include "support/fake_firmware.hpp"
#include "support/statistics.hpp"

namespace movrek::bench {
namespace {

using movrek::usb::testing::ParsingDevice;

// --- the emergency stop: behind a gripper stream on a slow device, and right before a disconnect ---

struct StopBehindStream {
  Percentiles to_parsed;  // emergencyStop() until the device parsed the stop
  Percentiles read_period;
};

// A 1 kHz gripper stream for a second on a device that reads 64 bytes every 20 ms (3.2 kB/s, a
// tenth of the stream): the line is full, then the stop is called while the stream goes on.
StopBehindStream emergency_stop_behind_gripper_stream(int samples) {
  std::vector<double> to_parsed, read_period;
  for (int sample = 0; sample < samples; ++sample) {
    ParsingDevice firmware;
    firmware.pace(64, 20ms);
    const auto arm = connected_arm(firmware.device());
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
      bench_threads.add(this_thread_id());
      for (auto next = Clock::now(); streaming; std::this_thread::sleep_until(next += 1ms))
        arm->sendGripperCommand(0.1f, 0, 0, 5, 0.1f, kControlMit);
    });
    std::this_thread::sleep_for(1s);
    const Clock::time_point called = Clock::now();
    arm->emergencyStop();
    while (firmware.parsed(EmergencyStopPacket::cmd).empty() && Clock::now() - called < 20s)
      std::this_thread::sleep_for(1ms);
    streaming = false;
    stream.join();
    const auto stops = firmware.parsed(EmergencyStopPacket::cmd);
    to_parsed.push_back(us_between(called, stops.empty() ? Clock::time_point{} : stops.front().when));
    read_period.push_back(firmware.mean_read_period().count());
  }
  return {percentiles(to_parsed), percentiles(read_period)};
}
// emergencyStop() and at once disconnect(), as every shutdown path does; the device reads freely.
int stops_lost_to_disconnect(int cycles) {
  ParsingDevice firmware;  // reads freely
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const auto arm = connected_arm(firmware.device());
    arm->emergencyStop();
    arm->disconnect();
  }
  std::this_thread::sleep_for(500ms);
  return cycles - int(firmware.parsed(EmergencyStopPacket::cmd).size());
}

}  // namespace

void print_emergency_stop() {
  const StopBehindStream stop = emergency_stop_behind_gripper_stream(5);
  std::printf("\nemergency stop behind a 1 kHz gripper stream, the device reading 64 bytes every 20 ms\n");
  std::printf("  emergencyStop() to the stop parsed    p50 %8.1f ms  max %8.1f ms\n",
              stop.to_parsed.p50_us / 1000, stop.to_parsed.p99_us / 1000);
  std::printf("    floor: the device's read period     p50 %8.1f ms  max %8.1f ms\n",
              stop.read_period.p50_us / 1000, stop.read_period.p99_us / 1000);
  constexpr int kCycles = 100;
  std::printf("  stops lost in %d emergencyStop(); disconnect(); cycles: %d\n", kCycles,
              stops_lost_to_disconnect(kCycles));
}

}  // namespace movrek::bench
