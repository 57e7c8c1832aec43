// What the worker sleeps on between cycles: a counter of events with a futex under it.
//
// A notification is never lost: the worker reads the count before a cycle and sleeps only while
// it is unchanged, so an event that arrives while it is busy ends the next sleep at once. Posting
// takes no lock and makes a system call only while the worker sleeps, so the serial I/O thread
// can post from its receive callback. Unlike a condition variable it has nothing to tear down:
// a child forked while the worker slept can drop it.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace movrek::usb {

class WakeEvent {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the futex's own clock

  uint32_t count() const { return count_.load(std::memory_order_seq_cst); }

  // Only the first notification after the worker fell asleep makes the system call; the ones
  // that follow while it is waking up (a burst of streaming commands) find the flag cleared.
  void notify() {
    count_.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping_.exchange(false, std::memory_order_seq_cst)) futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
  }

  // Sleeps until the count differs from `seen` or the deadline passes (time_point::max(): no
  // deadline). Returns early on a spurious wake-up; the worker's next cycle copes with that.
  void wait_until(uint32_t seen, Clock::time_point deadline) {
    sleeping_.store(true, std::memory_order_seq_cst);
    if (count_.load(std::memory_order_seq_cst) == seen) {
      if (deadline == Clock::time_point::max()) {
        futex(FUTEX_WAIT_PRIVATE, seen, nullptr);
      } else {
        const auto since_epoch = deadline.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        const timespec at{time_t(seconds.count()), long((since_epoch - seconds).count())};
        futex(FUTEX_WAIT_BITSET_PRIVATE, seen, &at);  // an absolute time on CLOCK_MONOTONIC
      }
    }
    sleeping_.store(false, std::memory_order_seq_cst);
  }

 private:
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);

  void futex(int op, uint32_t value, const timespec* at) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), op, value, at, nullptr,
              FUTEX_BITSET_MATCH_ANY);
  }

  std::atomic<uint32_t> count_{0};
  std::atomic<bool> sleeping_{false};
};

}  // namespace movrek::usb
