// The emergency stop behind a gripper stream on a slow device, and right before a disconnect.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "arm_sections.hpp"
#include "protocol/frame_parser.hpp"
#include "support/bench_threads.hpp"
#include "support/fake_firmware.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/statistics.hpp"

namespace movrek::bench {
namespace {

// --- the emergency stop: behind a gripper stream on a slow device, and right before a disconnect ---

// The device's end of a line: reads `chunk` bytes every `period` and parses them as the firmware
// does, noting when the first emergency stop was parsed and how many it parsed in all.
class ParsingFirmware {
 public:
  ParsingFirmware(int fd, size_t chunk, std::chrono::milliseconds period)
      : fd_(fd), chunk_(chunk), period_(period), thread_([this] { run(); }) {}
  ~ParsingFirmware() {
    stop_ = true;
    thread_.join();
  }
  Clock::time_point stop_parsed() const { return Clock::time_point(Clock::duration(stop_parsed_.load())); }
  int stops() const { return stops_; }
  // The device's own mean time between reads: the floor of anything it is sent.
  double read_period_us() const { return reads_ > 1 ? read_span_us_ / double(reads_ - 1) : 0; }

 private:
  void run() {
    bench_threads.add(this_thread_id());
    CatalogueFrameParser parser;
    std::vector<uint8_t> chunk(chunk_);
    Clock::time_point first_read{}, last_read{};
    while (!stop_) {
      if (period_.count() > 0) std::this_thread::sleep_for(period_);
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, period_.count() > 0 ? 0 : 10) <= 0) continue;
      const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
      if (n <= 0) continue;
      last_read = Clock::now();
      if (reads_++ == 0) first_read = last_read;
      read_span_us_ = us_between(first_read, last_read);
      parser.feed(chunk.data(), size_t(n), [this](uint16_t cmd, const uint8_t*, size_t) {
        if (cmd != EmergencyStopPacket::cmd) return;
        if (stops_++ == 0) stop_parsed_ = Clock::now().time_since_epoch().count();
      });
    }
  }

  int fd_;
  size_t chunk_;
  std::chrono::milliseconds period_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> stop_parsed_{0};
  std::atomic<int> stops_{0};
  std::atomic<uint64_t> reads_{0};
  std::atomic<double> read_span_us_{0};
  std::thread thread_;
};

struct StopBehindStream {
  Percentiles to_parsed;  // emergencyStop() until the device parsed the stop
  Percentiles read_period;
};

// A 1 kHz gripper stream for a second on a device that reads 64 bytes every 20 ms (3.2 kB/s, a
// tenth of the stream): the line is full, then the stop is called while the stream goes on.
StopBehindStream emergency_stop_behind_gripper_stream(int samples) {
  std::vector<double> to_parsed, read_period;
  for (int sample = 0; sample < samples; ++sample) {
    PseudoTerminal line{PseudoTerminal::Line::Raw};
    const auto arm = connected_arm(line.device());
    ParsingFirmware firmware(line.master(), 64, 20ms);
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
      bench_threads.add(this_thread_id());
      for (auto next = Clock::now(); streaming; std::this_thread::sleep_until(next += 1ms))
        arm->sendGripperCommand(0.1f, 0, 0, 5, 0.1f, kControlMit);
    });
    std::this_thread::sleep_for(1s);
    const Clock::time_point called = Clock::now();
    arm->emergencyStop();
    while (firmware.stop_parsed() == Clock::time_point{} && Clock::now() - called < 20s)
      std::this_thread::sleep_for(1ms);
    streaming = false;
    stream.join();
    to_parsed.push_back(us_between(called, firmware.stop_parsed()));
    read_period.push_back(firmware.read_period_us());
  }
  return {percentiles(to_parsed), percentiles(read_period)};
}
// emergencyStop() and at once disconnect(), as every shutdown path does; the device reads freely.
int stops_lost_to_disconnect(int cycles) {
  PseudoTerminal line{PseudoTerminal::Line::Raw};
  ParsingFirmware firmware(line.master(), 4096, 0ms);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const auto arm = connected_arm(line.device());
    arm->emergencyStop();
    arm->disconnect();
  }
  std::this_thread::sleep_for(500ms);
  return cycles - firmware.stops();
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
