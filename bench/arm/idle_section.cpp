// The idle cost of a connected Arm's threads, beside readers that are only woken.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "arm_sections.hpp"
#include "movrek/usb/arm.hpp"
#include "support/bench_threads.hpp"
#include "support/fake_firmware.hpp"
#include "thread_load.hpp"

namespace movrek::bench {
namespace {

// --- idle cost ---

struct IdleCosts {
  Load quiet;           // connected, no telemetry, nothing to do
  Load streaming;       // 500 Hz ArmStatus
  Load unplugged;       // the line hung up under a connected Arm with a request in flight
  Load reader_floor;    // 500 Hz ArmStatus read by one thread blocked in read()
  Load hand_off_floor;  // the same reader waking a second thread for each chunk
};

// A count of chunks that a sleeping thread waits on, as the client's worker sleeps between
// cycles: straight into a futex (no spinning first), woken only while someone waits.
class ChunkSignal {
 public:
  uint32_t count() const { return count_.load(); }
  void notify() {
    count_.fetch_add(1);
    if (waiters_.load() != 0) futex(FUTEX_WAKE_PRIVATE, INT_MAX);
  }
  // Returns once the count differs from `seen` (or spuriously).
  void wait(uint32_t seen) {
    waiters_.fetch_add(1);
    if (count_.load() == seen) futex(FUTEX_WAIT_PRIVATE, seen);
    waiters_.fetch_sub(1);
  }

 private:
  void futex(int op, uint32_t value) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), op, value, nullptr, nullptr, 0);
  }

  std::atomic<uint32_t> count_{0};
  std::atomic<uint32_t> waiters_{0};
};

// The floor under the 500 Hz case: what it costs only to be woken by each status. One thread
// blocks in read() on the fake firmware's line; with `hand_off` it wakes a second, sleeping thread for
// each chunk, as a port's own I/O thread handing chunks to a worker would.
class FloorReader {
 public:
  FloorReader(FakeFirmware& firmware, bool hand_off)
      : firmware_(firmware),
        fd_(::open(firmware.device().c_str(), O_RDONLY | O_NOCTTY)),
        reader_([this, hand_off] {
          counted_thread();
          uint8_t buffer[4096];
          while (!stop_ && ::read(fd_, buffer, sizeof buffer) > 0) {
            if (hand_off) chunk_arrived_.notify();
          }
        }) {
    if (hand_off) {
      woken_ = std::thread([this] {
        counted_thread();
        while (!stop_) chunk_arrived_.wait(chunk_arrived_.count());
      });
    }
  }
  ~FloorReader() {
    stop_ = true;
    firmware_.write_status(0);  // ends the reader's read
    chunk_arrived_.notify();
    reader_.join();
    if (woken_.joinable()) woken_.join();
    ::close(fd_);
  }

  Load load(std::chrono::milliseconds period) {
    return load_of(
        [this](pid_t tid) {
          std::lock_guard lock(tids_mutex_);
          return tids_.contains(tid);
        },
        period);
  }

 private:
  void counted_thread() {
    bench_threads.add(this_thread_id());
    std::lock_guard lock(tids_mutex_);
    tids_.insert(this_thread_id());
  }

  FakeFirmware& firmware_;
  int fd_;
  ChunkSignal chunk_arrived_;
  std::atomic<bool> stop_{false};
  std::mutex tids_mutex_;
  std::set<pid_t> tids_;
  std::thread reader_;
  std::thread woken_;
};

// 500 Hz ArmStatus on the fake firmware's line while `measure` runs.
template <class Measure>
Load while_streaming(FakeFirmware& firmware, const Measure& measure) {
  firmware.stream_status(500);
  std::this_thread::sleep_for(100ms);
  const Load load = measure();
  firmware.stream_status(0);
  return load;
}

IdleCosts idle_costs() {
  IdleCosts costs;
  {
    FakeFirmware firmware;
    const auto arm = connected_arm(firmware.device());
    std::this_thread::sleep_for(100ms);
    costs.quiet = client_load(2s);
  }
  {
    // The Arm and both floors take turns, a second at a time on lines of their own, so that all
    // three see the same load; the median of each is kept.
    FakeFirmware arm_line, reader_line, hand_off_line;
    const auto arm = connected_arm(arm_line.device());
    FloorReader reader(reader_line, false);
    FloorReader hand_off(hand_off_line, true);
    std::vector<Load> streaming, reader_floor, hand_off_floor;
    for (int round = 0; round < 5; ++round) {
      streaming.push_back(while_streaming(arm_line, [] { return client_load(1s); }));
      reader_floor.push_back(while_streaming(reader_line, [&] { return reader.load(1s); }));
      hand_off_floor.push_back(while_streaming(hand_off_line, [&] { return hand_off.load(1s); }));
    }
    costs.streaming = median(streaming);
    costs.reader_floor = median(reader_floor);
    costs.hand_off_floor = median(hand_off_floor);
  }
  {
    FakeFirmware firmware;
    const auto arm = connected_arm(firmware.device());
    firmware.unplug();
    arm->homeAll(10ms);  // stays in flight: the session retransmits it into the dead line
    std::this_thread::sleep_for(100ms);
    costs.unplugged = client_load(2s);
  }
  return costs;
}

}  // namespace

void print_idle_costs() {
  const IdleCosts idle = idle_costs();
  std::printf("\nidle cost of a connected Arm (its threads)\n");
  std::printf(
      "  no telemetry                          %6.2f %% of a core %8.1f wake-ups/s (target: none periodic)\n",
      idle.quiet.cpu_percent, idle.quiet.wakeups_per_s);
  std::printf("  500 Hz telemetry                      %6.2f %% of a core %8.1f wake-ups/s (target < 1 %%)\n",
              idle.streaming.cpu_percent, idle.streaming.wakeups_per_s);
  std::printf("    floor: one thread blocked in read() %6.2f %% of a core %8.1f wake-ups/s\n",
              idle.reader_floor.cpu_percent, idle.reader_floor.wakeups_per_s);
  std::printf("    floor: that thread waking a second  %6.2f %% of a core %8.1f wake-ups/s\n",
              idle.hand_off_floor.cpu_percent, idle.hand_off_floor.wakeups_per_s);
  std::printf(
      "  unplugged, a request in flight        %6.2f %% of a core %8.1f wake-ups/s (target < 0.5 %%)\n",
      idle.unplugged.cpu_percent, idle.unplugged.wakeups_per_s);
}

}  // namespace movrek::bench
