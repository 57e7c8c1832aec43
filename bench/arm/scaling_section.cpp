// One and four Arms, each with 500 Hz telemetry and a 1 kHz MIT stream.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "arm_sections.hpp"
#include "movrek/usb/arm.hpp"
#include "support/bench_threads.hpp"
#include "support/fake_firmware.hpp"
#include "support/statistics.hpp"
#include "thread_load.hpp"

namespace movrek::bench {
namespace {

// --- scaling: n Arms, each with 500 Hz telemetry and a 1 kHz MIT stream of its own ---

struct Scaling {
  // The CPU of all client threads together divided by the number of Arms: 8 % for four Arms is 2 %
  // each.
  double cpu_percent_per_arm;
  Percentiles command_to_wire;
};

Scaling scaling(int arms, std::chrono::seconds duration) {
  // Firmwares are declared first so that the clients are destroyed before the far ends of their
  // lines.
  std::vector<std::unique_ptr<FakeFirmware>> firmwares;
  std::vector<std::unique_ptr<Arm>> clients;
  for (int i = 0; i < arms; ++i) {
    firmwares.push_back(std::make_unique<FakeFirmware>(500));
    clients.push_back(connected_arm(firmwares.back()->device()));
  }
  // One vector per Arm, sized before the threads start, so each thread appends to its own without
  // a lock. They are merged only after the joins.
  std::vector<std::vector<double>> latencies{size_t(arms)};
  std::atomic<bool> streaming{true};
  std::vector<std::thread> streams;
  for (int i = 0; i < arms; ++i) {
    // The index is captured by value because the loop changes it while earlier threads are already
    // running.
    streams.emplace_back([&, i] {
      bench_threads.add(this_thread_id());
      const float zeros[6] = {};
      std::vector<Clock::time_point> sent(FakeFirmware::kTags);
      auto next = Clock::now();
      int tag = 0;
      // Tags index the vector of send times, so the stream ends at the last valid one, kTags - 1,
      // even if the measurement still runs. Deadlines are absolute: a late wake-up does not shift
      // the following ones, and overdue frames go out back to back until the schedule is caught
      // up.
      for (; streaming && tag + 1 < int(FakeFirmware::kTags); std::this_thread::sleep_until(next += 1ms)) {
        const float q[6] = {float(++tag)};
        // Stamped before the call, so the latency includes the caller's own share of the send.
        sent[size_t(tag)] = Clock::now();
        clients[size_t(i)]->sendMitCommand(q, zeros, zeros, zeros, zeros, kControlMit);
      }
      std::this_thread::sleep_for(50ms);  // the last frames' way to the fake firmware
      for (int t = 1; t <= tag; ++t) {
        const Clock::time_point arrival = firmwares[size_t(i)]->mit_arrival(t);
        // A frame without an arrival stamp is left out of the percentiles.
        if (arrival != Clock::time_point{})
          latencies[size_t(i)].push_back(us_between(sent[size_t(t)], arrival));
      }
    });
  }
  // Keeps connecting and thread start-up out of the CPU figure. The latencies do include frames
  // sent during this time.
  std::this_thread::sleep_for(200ms);
  const Load load = client_load(duration);
  streaming = false;
  for (auto& stream : streams) stream.join();
  std::vector<double> all;
  for (const auto& samples : latencies) all.insert(all.end(), samples.begin(), samples.end());
  // The samples of all Arms are pooled, so one slow Arm shows in the common p99.
  return {load.cpu_percent / arms, percentiles(all)};
}

}  // namespace

void print_scaling() {
  const Scaling one = scaling(1, 3s);
  const Scaling four = scaling(4, 3s);
  std::printf("\nscaling: 500 Hz telemetry and a 1 kHz MIT stream per Arm\n");
  std::printf("  1 Arm    %6.2f %% of a core per Arm   command-to-wire p50 %7.1f us  p99 %7.1f us\n",
              one.cpu_percent_per_arm, one.command_to_wire.p50_us, one.command_to_wire.p99_us);
  std::printf("  4 Arms   %6.2f %% of a core per Arm   command-to-wire p50 %7.1f us  p99 %7.1f us\n",
              four.cpu_percent_per_arm, four.command_to_wire.p50_us, four.command_to_wire.p99_us);
  std::printf("  4 vs 1   CPU per Arm %.2fx, command-to-wire p99 %.2fx (target <= 1.5x each)\n",
              four.cpu_percent_per_arm / one.cpu_percent_per_arm,
              four.command_to_wire.p99_us / one.command_to_wire.p99_us);
}

}  // namespace movrek::bench
