// What a telemetry-stream reader costs the worker, and itself.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "arm_sections.hpp"
#include "movrek/usb/telemetry_stream.hpp"
#include "support/bench_threads.hpp"
#include "support/fake_firmware.hpp"
#include "thread_load.hpp"

namespace movrek::bench {
namespace {

// --- the telemetry stream: what a reader costs the worker, and itself ---

struct StreamCosts {
  // Derived from the load of all the client's threads, so the serial I/O thread's share is
  // included.
  double worker_us_per_status;
  double worker_us_per_status_with_reader;
  double reader_us_per_status;
  Load arm;              // the client's threads, no reader
  Load arm_with_reader;  // the client's threads, a reader waiting for every record
};

StreamCosts stream_costs() {
  constexpr double kStatusHz = 500;
  FakeFirmware firmware(kStatusHz);
  const auto arm = connected_arm(firmware.device());
  std::atomic<bool> reading{false}, stop{false};
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    // Registering the thread keeps its CPU out of client_load; storing its id lets the main thread
    // measure it separately.
    bench_threads.add(reader_tid = this_thread_id());
    TelemetryReader stream(*arm);
    std::vector<TelemetryRecord> records(256);
    while (!stop) {
      if (reading) {
        // The limit bounds how long a silent line can keep the thread from looking at the two
        // flags.
        stream.read(records, 100ms);
      } else {
        std::this_thread::sleep_for(10ms);
        stream = TelemetryReader(*arm);  // skips what arrived while not reading
      }
    }
  });
  std::this_thread::sleep_for(200ms);
  std::vector<Load> without, with, reader_loads;
  // Turns with and without a reader alternate, so that a drift in the machine's load affects both
  // alike.
  for (int turn = 0; turn < 5; ++turn) {
    reading = false;
    std::this_thread::sleep_for(50ms);
    without.push_back(client_load(1s));
    reading = true;
    // Longer than the reader's 10 ms sleep, so it has changed over before the measurement starts.
    // In the other direction a status every 2 ms ends its read soon enough.
    std::this_thread::sleep_for(50ms);
    // The reader's usage is sampled on either side of the same client_load call, so its cost and
    // the client's come from the same second.
    const ThreadUsage before = thread_usage([&](pid_t tid) { return tid == reader_tid; });
    with.push_back(client_load(1s));
    const ThreadUsage after = thread_usage([&](pid_t tid) { return tid == reader_tid; });
    // Over the turn's nominal one second, 1e7 ns is 1 % of a core: 20,000,000 ns of CPU time gives
    // 2 %.
    reader_loads.push_back({(after.cpu_ns - before.cpu_ns) / 1e7, after.runs - before.runs});
  }
  stop = true;
  reader.join();
  // One percent of a core is 10,000 us of CPU per second, so at 500 statuses a second a load of 1
  // % comes to 20 us per status.
  const auto per_status = [&](const Load& load) { return load.cpu_percent * 1e4 / kStatusHz; };  // us
  const Load reader_load = median(reader_loads);
  return {per_status(median(without)), per_status(median(with)), per_status(reader_load), median(without),
          median(with)};
}

}  // namespace

void print_stream_costs() {
  const StreamCosts costs = stream_costs();
  std::printf("\ntelemetry stream, 500 Hz ArmStatus (5 alternating turns)\n");
  std::printf(
      "  worker per ArmStatus, no reader       %8.1f us    client %5.2f %% of a core %8.1f wake-ups/s\n",
      costs.worker_us_per_status, costs.arm.cpu_percent, costs.arm.wakeups_per_s);
  std::printf(
      "  worker per ArmStatus, one reader      %8.1f us    client %5.2f %% of a core %8.1f wake-ups/s\n",
      costs.worker_us_per_status_with_reader, costs.arm_with_reader.cpu_percent,
      costs.arm_with_reader.wakeups_per_s);
  std::printf("  the reader's own, per ArmStatus       %8.1f us\n", costs.reader_us_per_status);
}

}  // namespace movrek::bench
