// An event counter with a futex under it, for threads that sleep until something happens: the
// worker between cycles, and callers waiting for the next ArmStatus.
//
// A notification is never lost: a waiter reads the count first and sleeps only while it is
// unchanged, so an event that arrives in between ends the sleep at once. Posting takes no lock
// and makes a system call only for a waiter that registered since the last call, so a burst of
// notifications (streaming commands while the worker wakes up) costs one, and the serial I/O
// thread can post from its receive callback. Unlike a condition variable it has nothing to tear
// down: a child forked while a thread slept on it can drop it.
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

  // Wakes every registered waiter and clears the registrations: each waiter registers anew for
  // each sleep, so none is missed, and a registration left by a waiter that did not sleep
  // costs one unneeded system call at most.
  void notify() {
    count_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.exchange(0, std::memory_order_seq_cst) != 0) futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
  }

  // Sleeps until the count differs from `seen` or the deadline passes (time_point::max(): no
  // deadline). May return early; callers check what they wait for and wait again.
  void wait_until(uint32_t seen, Clock::time_point deadline) {
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    if (count_.load(std::memory_order_seq_cst) != seen) return;
    if (deadline == Clock::time_point::max()) {
      futex(FUTEX_WAIT_PRIVATE, seen, nullptr);
      return;
    }
    const auto since_epoch = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const timespec at{time_t(seconds.count()), long((since_epoch - seconds).count())};
    futex(FUTEX_WAIT_BITSET_PRIVATE, seen, &at);  // an absolute time on CLOCK_MONOTONIC
  }

 private:
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);

  void futex(int op, uint32_t value, const timespec* at) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), op, value, at, nullptr,
              FUTEX_BITSET_MATCH_ANY);
  }

  std::atomic<uint32_t> count_{0};
  std::atomic<uint32_t> waiters_{0};
};

}  // namespace movrek::usb
