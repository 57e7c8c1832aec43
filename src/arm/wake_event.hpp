// An event counter with a futex under it, for threads that sleep until something happens: the
// worker between cycles, and readers waiting for the next telemetry record.
//
// A notification is never lost: a waiter registers, then reads the count and sleeps only while
// it is unchanged, and stays registered until it leaves; a notifier bumps the count, then wakes
// the sleepers if any waiter is registered. Whichever of the two goes first, the other sees it
// (both steps are sequentially consistent): the waiter sees the new count, or the notifier sees
// the registration. Posting takes no lock and makes a system call only while some thread waits,
// so a busy worker costs none per event, and the serial I/O thread can post from its receive
// callback. Unlike a condition variable it has nothing to tear down: a child forked while a
// thread slept on it can drop it.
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

// Points where a thread may be preempted: nothing runs there, except in the test that holds a
// notifier and a waiter there to replay the orders that preemption can produce.
struct NoPauses {
  void between_notify_steps() const {}
  void before_sleep() const {}
};

template <class Pauses = NoPauses>
class BasicWakeEvent {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the futex's own clock

  BasicWakeEvent() = default;
  explicit BasicWakeEvent(Pauses pauses) : pauses_(pauses) {}

  uint32_t count() const { return count_.load(std::memory_order_seq_cst); }
  uint32_t waiters() const { return waiters_.load(std::memory_order_seq_cst); }

  void notify() {
    count_.fetch_add(1, std::memory_order_seq_cst);
    pauses_.between_notify_steps();
    if (waiters_.load(std::memory_order_seq_cst) != 0) futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
  }

  // Sleeps until the count differs from `seen` or the deadline passes (time_point::max(): no
  // deadline). May return early; callers check what they wait for and wait again.
  void wait_until(uint32_t seen, Clock::time_point deadline) {
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    if (count_.load(std::memory_order_seq_cst) == seen) {
      pauses_.before_sleep();
      sleep(seen, deadline);
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
  }

 private:
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);

  // The kernel sleeps only while the count still equals `seen`.
  void sleep(uint32_t seen, Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return futex(FUTEX_WAIT_PRIVATE, seen, nullptr);
    const auto since_epoch = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const timespec at{time_t(seconds.count()), long((since_epoch - seconds).count())};
    futex(FUTEX_WAIT_BITSET_PRIVATE, seen, &at);  // an absolute time on CLOCK_MONOTONIC
  }

  void futex(int op, uint32_t value, const timespec* at) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), op, value, at, nullptr,
              FUTEX_BITSET_MATCH_ANY);
  }

  std::atomic<uint32_t> count_{0};
  std::atomic<uint32_t> waiters_{0};
  [[no_unique_address]] Pauses pauses_{};
};

using WakeEvent = BasicWakeEvent<>;

}  // namespace movrek::usb
