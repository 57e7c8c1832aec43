// The caller's cost of sendMitCommand and getArmStatus, beside a lock and a copy.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "arm_sections.hpp"
#include "support/fake_firmware.hpp"
#include "support/statistics.hpp"

namespace movrek::bench {
namespace {

// --- caller cost: per-call time of batches of 1000 calls, median over 100 batches ---

template <class Call>
double median_call_ns(Call&& call) {
  constexpr int kBatches = 100;
  constexpr int kCallsPerBatch = 1000;
  std::vector<double> per_call;
  for (int b = 0; b < kBatches; ++b) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kCallsPerBatch; ++i) call(i);
    // Dividing by the batch size spreads the cost of the two clock reads over 1000 calls: a batch
    // of 40 us counts as 40 ns per call, loop overhead included.
    per_call.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                       kCallsPerBatch);
  }
  std::sort(per_call.begin(), per_call.end());
  // With 100 batches this is index 50, the upper of the two middle values. A batch during which
  // the thread was preempted sorts to the end and hardly moves it.
  return per_call[per_call.size() / 2];
}

struct CallerCosts {
  double lock_and_copy_ns;
  double send_mit_ns;
  double get_status_ns;
};

CallerCosts caller_costs() {
  std::mutex mutex;
  uint8_t source[127] = {1};
  uint8_t target[127];
  const double lock_and_copy = median_call_ns([&](int i) {
    source[0] = uint8_t(i);
    std::lock_guard lock(mutex);
    std::memcpy(target, source, sizeof target);
    asm volatile("" : : "r"(target) : "memory");  // keep the copy
  });

  // Declared before the Arm so that it is destroyed after it: the far end of the line outlives its
  // client.
  FakeFirmware firmware;
  const auto arm = connected_arm(firmware.device());
  float q[6] = {};
  const float zeros[6] = {};
  // Only the call itself is timed; nothing here waits for a frame to reach the far end. The index
  // restarts with each batch, so q[0] runs from 0 to 999 a hundred times.
  const double send_mit = median_call_ns([&](int i) {
    q[0] = float(i);
    arm->sendMitCommand(q, zeros, zeros, zeros, zeros, kControlMit);
  });
  // Summing the sequence numbers and handing the sum to the empty asm statement makes each result
  // count as used, so the optimizer cannot drop the reads. Unsigned wrap-around does no harm.
  uint32_t sink = 0;
  const double get_status = median_call_ns([&](int) { sink += arm->getArmStatus().seq; });
  asm volatile("" : : "r"(sink));
  return {lock_and_copy, send_mit, get_status};
}

}  // namespace

void print_caller_costs() {
  const CallerCosts costs = caller_costs();
  std::printf("\ncaller cost per call (median of 100 batches of 1000 calls)\n");
  std::printf("  mutex lock/unlock + 127-byte copy     %8.1f ns\n", costs.lock_and_copy_ns);
  std::printf("  sendMitCommand                        %8.1f ns   %.2fx (target <= 5x)\n", costs.send_mit_ns,
              costs.send_mit_ns / costs.lock_and_copy_ns);
  std::printf("  getArmStatus                          %8.1f ns   %.2fx (target <= 5x)\n",
              costs.get_status_ns, costs.get_status_ns / costs.lock_and_copy_ns);
}

}  // namespace movrek::bench
