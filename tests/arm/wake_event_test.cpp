// The wake event under the order a preempted notifier produces: its count bumped, its wake-up
// made before a waiter, which has read the new count and registered, is asleep. That waiter must
// still be woken by the next notification.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <semaphore>
#include <string>
#include <thread>
#include <type_traits>

#include "arm/wake_event.hpp"
#include "support/eventually.hpp"

namespace movrek::usb {
namespace {

using namespace std::chrono_literals;

using movrek::testing::eventually;

// One point a thread stops at, once, until the test lets it go.
struct Stop {
  std::atomic<bool> armed{true};
  std::atomic<pid_t> thread{0};
  std::binary_semaphore reached{0}, go{0};
  void pass() {
    if (!armed.exchange(false)) return;
    thread = pid_t(::syscall(SYS_gettid));
    reached.release();
    go.acquire();
  }
};

// True while the thread is blocked in a futex wait on `word` (/proc shows the system call a
// sleeping thread is in, with its arguments).
bool sleeps_on(pid_t thread, const void* word) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  std::string number, first_argument;
  file >> number >> first_argument;
  char expected[32];
  std::snprintf(expected, sizeof expected, "%#lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(word)));
  return number == std::to_string(SYS_futex) && first_argument == expected;
}

struct HeldPauses {
  Stop* notifier;
  Stop* waiter;
  void between_notify_steps() const { notifier->pass(); }
  void before_sleep() const { waiter->pass(); }
};

TEST(WakeEvent, WaiterRegisteredWhileANotifierIsBetweenItsStepsIsWokenByTheNext) {
  using Event = BasicWakeEvent<HeldPauses>;
  Stop notifier, waiter;
  Event event(HeldPauses{&notifier, &waiter});

  std::thread first([&] { event.notify(); });
  notifier.reached.acquire();  // N1: the count is bumped, the wake-up not yet made

  const uint32_t seen = event.count();  // the waiter has seen N1's event
  const auto deadline = Event::Clock::now() + 20s;
  auto woken = std::async(std::launch::async, [&] {
    while (event.count() == seen && Event::Clock::now() < deadline) event.wait_until(seen, deadline);
    return event.count() != seen;
  });
  waiter.reached.acquire();  // registered, count unchanged, about to sleep

  notifier.go.release();  // N1 makes its wake-up now, while nobody sleeps yet
  first.join();
  waiter.go.release();  // the waiter goes to sleep
  // The futex word is the event's first member (standard layout).
  static_assert(std::is_standard_layout_v<Event>);
  ASSERT_TRUE(eventually([&] { return sleeps_on(waiter.thread, &event); }, 10s));
  event.notify();  // N2 must wake it

  ASSERT_EQ(woken.wait_for(10s), std::future_status::ready) << "the waiter slept through a notification";
  EXPECT_TRUE(woken.get());
  EXPECT_EQ(event.waiters(), 0u);
}

TEST(WakeEvent, NotifyWithoutWaitersLeavesOnlyTheCount) {
  WakeEvent event;
  for (int i = 0; i < 3; ++i) event.notify();
  EXPECT_EQ(event.count(), 3u);
  EXPECT_EQ(event.waiters(), 0u);
  const auto started = WakeEvent::Clock::now();
  event.wait_until(0, started + 10s);  // the count moved on since 0: no sleep at all
  EXPECT_LT(WakeEvent::Clock::now() - started, 5s);
}

}  // namespace
}  // namespace movrek::usb
