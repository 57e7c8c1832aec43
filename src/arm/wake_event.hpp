// An event counter for threads that sleep until something happens: the worker between cycles,
// and readers waiting for the next telemetry record.
//
// A notification is never lost: a waiter registers, then reads the count and sleeps only while
// it is unchanged, and stays registered until it leaves; a notifier bumps the count, then wakes
// the sleepers if any waiter is registered. Whichever of the two goes first, the other sees it
// (both steps are sequentially consistent): the waiter sees the new count, or the notifier sees
// the registration. Posting takes no lock and makes a system call only while some thread waits,
// so a busy worker costs none per event.
//
// What a sleep is depends on the sleeper: a futex on the count (FutexSleeper), or poll() on an
// eventfd and another descriptor (PollSleeper: the worker sleeps until an event or until the
// serial port has bytes to read). Neither has anything a forked child must not drop.
#pragma once

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace movrek::usb {

using WakeClock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the futex's and ppoll's clock

// Sleeps on the count itself: the kernel puts the thread to sleep only while the count still
// equals what the waiter saw.
class FutexSleeper {
 public:
  void prepare() {}
  void wake(std::atomic<uint32_t>& count) { futex(count, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr); }

  void sleep(std::atomic<uint32_t>& count, uint32_t seen, WakeClock::time_point deadline) {
    if (deadline == WakeClock::time_point::max()) return futex(count, FUTEX_WAIT_PRIVATE, seen, nullptr);
    const auto since_epoch = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const timespec at{time_t(seconds.count()), long((since_epoch - seconds).count())};
    futex(count, FUTEX_WAIT_BITSET_PRIVATE, seen, &at);  // an absolute time on CLOCK_MONOTONIC
  }

 private:
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);

  static void futex(std::atomic<uint32_t>& count, int op, uint32_t value, const timespec* at) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count), op, value, at, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
};

// Sleeps in poll() on an eventfd that notifications write, and on one more descriptor that ends
// the sleep once readable. The eventfd stays readable from a write until the sleeper drains it
// after waking, so one write per sleep is enough: the notifications that follow it while the
// waiter is still registered (a caller streaming commands while the worker wakes up) make no
// system call. prepare() runs after the waiter registers and before it reads the count, so a
// notification that finds a write already made is one the waiter will see in the count.
class PollSleeper {
 public:
  PollSleeper() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PollSleeper() {
    if (event_ >= 0) ::close(event_);
  }
  PollSleeper(const PollSleeper&) = delete;
  PollSleeper& operator=(const PollSleeper&) = delete;

  void prepare() { written_.store(false, std::memory_order_seq_cst); }
  void wake(std::atomic<uint32_t>&) {
    if (written_.exchange(true, std::memory_order_seq_cst)) return;
    const uint64_t one = 1;
    (void)!::write(event_, &one, sizeof one);
  }

  // `readable`: a descriptor whose input also ends the sleep, or -1.
  void sleep(std::atomic<uint32_t>&, uint32_t, WakeClock::time_point deadline, int readable) {
    pollfd watched[2] = {{event_, POLLIN, 0}, {readable, POLLIN, 0}};
    timespec left{};
    const bool forever = deadline == WakeClock::time_point::max();
    if (!forever) {
      const auto wait = std::max(deadline - WakeClock::now(), WakeClock::duration::zero());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
      left = {time_t(seconds.count()), long((wait - seconds).count())};
    }
    ::ppoll(watched, readable >= 0 ? 2 : 1, forever ? nullptr : &left, nullptr);
    if (watched[0].revents & POLLIN) {
      uint64_t drained;
      (void)!::read(event_, &drained, sizeof drained);
    }
  }

 private:
  int event_;
  std::atomic<bool> written_{false};  // the eventfd was written since the waiter registered
};

// Points where a thread may be preempted: nothing runs there, except in the test that holds a
// notifier and a waiter there to replay the orders that preemption can produce.
struct NoPauses {
  void between_notify_steps() const {}
  void before_sleep() const {}
};

template <class Sleeper, class Pauses = NoPauses>
class BasicWakeEvent {
 public:
  using Clock = WakeClock;

  BasicWakeEvent() = default;
  explicit BasicWakeEvent(Pauses pauses) : pauses_(pauses) {}

  uint32_t count() const { return count_.load(std::memory_order_seq_cst); }
  uint32_t waiters() const { return waiters_.load(std::memory_order_seq_cst); }

  void notify() {
    count_.fetch_add(1, std::memory_order_seq_cst);
    pauses_.between_notify_steps();
    if (waiters_.load(std::memory_order_seq_cst) != 0) sleeper_.wake(count_);
  }

  // Sleeps until the count differs from `seen` or the deadline passes (time_point::max(): no
  // deadline); `also` goes to the sleeper (PollSleeper: a descriptor whose input ends the sleep).
  // May return early; callers check what they wait for and wait again.
  template <class... Also>
  void wait_until(uint32_t seen, Clock::time_point deadline, Also... also) {
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    sleeper_.prepare();
    if (count_.load(std::memory_order_seq_cst) == seen) {
      pauses_.before_sleep();
      sleeper_.sleep(count_, seen, deadline, also...);
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
  }

 private:
  std::atomic<uint32_t> count_{0};  // first: the futex word
  std::atomic<uint32_t> waiters_{0};
  [[no_unique_address]] Pauses pauses_{};
  Sleeper sleeper_;
};

using WakeEvent = BasicWakeEvent<FutexSleeper>;
// The worker's: woken by events and by bytes arriving on the serial port.
using PortWakeEvent = BasicWakeEvent<PollSleeper>;

}  // namespace movrek::usb
