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
#include <utility>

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

// The system call a thread is blocked in, and its first argument (/proc shows both).
std::pair<std::string, std::string> blocked_in(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  std::string number, first_argument;
  file >> number >> first_argument;
  return {number, first_argument};
}

struct HeldPauses {
  Stop* notifier;
  Stop* waiter;
  void between_notify_steps() const { notifier->pass(); }
  void before_sleep() const { waiter->pass(); }
};

// How each sleeper sleeps, and how to see from outside that a thread does.
struct Futex {
  using Event = BasicWakeEvent<FutexSleeper, HeldPauses>;
  static void wait(Event& event, uint32_t seen, Event::Clock::time_point deadline) {
    event.wait_until(seen, deadline);
  }
  static bool asleep(pid_t thread, const Event& event) {
    // The futex word is the event's first member (standard layout).
    static_assert(std::is_standard_layout_v<Event>);
    char word[32];
    std::snprintf(word, sizeof word, "%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&event)));
    return blocked_in(thread) == std::pair{std::to_string(SYS_futex), std::string(word)};
  }
};

struct Polling {
  using Event = BasicWakeEvent<PollSleeper, HeldPauses>;
  static void wait(Event& event, uint32_t seen, Event::Clock::time_point deadline) {
    event.wait_until(seen, deadline, -1);
  }
  static bool asleep(pid_t thread, const Event&) {
    return blocked_in(thread).first == std::to_string(SYS_ppoll);
  }
};

template <class Sleeping>
class WakeEventOrder : public ::testing::Test {};
using Sleepers = ::testing::Types<Futex, Polling>;
TYPED_TEST_SUITE(WakeEventOrder, Sleepers);

// N1 bumps the count and is preempted; the waiter, having seen N1's event, registers; N1 makes its
// wake-up while nobody sleeps yet; the waiter sleeps. N2 must still wake it, and so must every
// notification after a wake-up the waiter has not taken yet.
TYPED_TEST(WakeEventOrder, WaiterRegisteredWhileANotifierIsBetweenItsStepsIsWokenByTheNext) {
  using Event = typename TypeParam::Event;
  Stop notifier, waiter;
  Event event(HeldPauses{&notifier, &waiter});

  std::thread first([&] { event.notify(); });
  notifier.reached.acquire();  // N1: the count is bumped, the wake-up not yet made

  const uint32_t seen = event.count();  // the waiter has seen N1's event
  const auto deadline = Event::Clock::now() + 20s;
  auto woken = std::async(std::launch::async, [&] {
    while (event.count() == seen && Event::Clock::now() < deadline) TypeParam::wait(event, seen, deadline);
    return event.count() != seen;
  });
  waiter.reached.acquire();  // registered, count unchanged, about to sleep

  notifier.go.release();  // N1 makes its wake-up now, while nobody sleeps yet
  first.join();
  waiter.go.release();  // the waiter goes to sleep (a polling one finds N1's write and wakes)
  ASSERT_TRUE(eventually(
      [&] {
        return TypeParam::asleep(waiter.thread, event) || woken.wait_for(0s) == std::future_status::ready;
      },
      10s));
  event.notify();  // N2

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

// The worker's event also ends its sleep when the descriptor it watches (the serial port) has
// bytes to read, and only then or on a notification.
TEST(WakeEvent, PollingSleeperWakesForInputOnTheWatchedDescriptor) {
  PortWakeEvent event;
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const auto started = PortWakeEvent::Clock::now();
  event.wait_until(event.count(), started + 100ms, pipe_ends[0]);
  EXPECT_GE(PortWakeEvent::Clock::now() - started, 100ms);  // nothing: the deadline ends it

  const uint32_t seen = event.count();
  auto woken = std::async(std::launch::async,
                          [&] { event.wait_until(seen, PortWakeEvent::Clock::now() + 60s, pipe_ends[0]); });
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::write(pipe_ends[1], "x", 1), 1);
  EXPECT_EQ(woken.wait_for(10s), std::future_status::ready)
      << "input on the watched descriptor did not end the sleep";

  char byte;
  ASSERT_EQ(::read(pipe_ends[0], &byte, 1), 1);
  auto notified = std::async(
      std::launch::async, [&] { event.wait_until(seen, PortWakeEvent::Clock::now() + 60s, pipe_ends[0]); });
  std::this_thread::sleep_for(20ms);
  event.notify();
  EXPECT_EQ(notified.wait_for(10s), std::future_status::ready) << "a notification did not end the sleep";
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

}  // namespace
}  // namespace movrek::usb
