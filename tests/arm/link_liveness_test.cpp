// A device link that misbehaves the way real USB devices do: a device that stops reading, a
// second client on the same device, a pulled cable, a silent device after reconnecting, waits
// "for ever", a forked child, no thread to be had. None of them may hang the caller or report
// a success that did not happen.
#include <gtest/gtest.h>

#include <optional>

#include "arm_test_support.hpp"
#include "serial/pseudo_terminal.hpp"
#include "support/forked.hpp"

namespace movrek::usb::testing {
namespace {

using movrek::testing::limit_new_threads;
using movrek::testing::run_in_forked_child;

template <class F>
std::chrono::steady_clock::duration time_of(F&& f) {
  const auto started = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - started;
}

const float kZeros[6] = {};

// Nobody reads the far end of this pty: the line's buffer fills and every write then stalls.
TEST(LinkLiveness, DeviceThatStopsReadingNeverHoldsTheCaller) {
  PseudoTerminal stuck;
  Arm::Config config;
  config.device = stuck.device();
  config.session_timeout_ms = 50ms;
  std::optional<Arm> arm(config);
  ASSERT_TRUE(arm->connect());

  // Streaming stores a slot and returns; gripper commands and the stop are only queued.
  const auto streaming = time_of([&] {
    for (int i = 0; i < 2000; ++i) {
      arm->sendMitCommand(kZeros, kZeros, kZeros, kZeros, kZeros, 0);
      if (i % 100 == 0) arm->sendGripperCommand(0, 0, 0, 0, 0, 0);
      std::this_thread::sleep_for(100us);
    }
    arm->emergencyStop();
  });
  EXPECT_LT(streaming, kPatience);
  EXPECT_GT(stuck.unread_output(), 4000);  // the writes did fill the line

  const auto request = time_of([&] { EXPECT_FALSE(arm->homeAll(200ms)); });
  EXPECT_LT(request, 200ms + kPatience);
  EXPECT_LT(time_of([&] { arm->disconnect(); }), 1s + 500ms);  // at most one bounded write left
  ASSERT_TRUE(arm->connect());
  EXPECT_LT(time_of([&] { arm.reset(); }), 1s + 500ms);
}

TEST(LinkLiveness, SecondClientOnTheSameDeviceIsRefusedAndTheFirstWorksOn) {
  VirtualArm firmware;
  Arm first(config_for(firmware));
  Arm second(config_for(firmware));
  ASSERT_TRUE(first.connect());
  EXPECT_FALSE(second.connect());
  EXPECT_FALSE(second.isConnected());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(first.clearFaults(kPatience));

  first.disconnect();  // the lock goes with the port
  EXPECT_TRUE(second.connect());
  EXPECT_TRUE(second.clearFaults(kPatience));
}

// A pulled cable: the link is down at once, not a second later, and connect() opens the device
// again by the same path once it is back.
TEST(LinkLiveness, PulledCableIsSeenAtOnceAndConnectBringsTheDeviceBack) {
  VirtualArm firmware;
  Arm arm(config_by_link(firmware, "movrek-liveness-link"));
  ASSERT_TRUE(arm.connect());
  ASSERT_TRUE(eventually([&] { return arm.isConnected(); }));

  firmware.unplug();
  const auto unplugged = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !arm.isConnected(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 900ms);  // the status is still fresh
  EXPECT_FALSE(arm.connect());                                     // nothing at the path yet
  EXPECT_FALSE(arm.homeAll(100ms));

  firmware.replug();
  ASSERT_TRUE(arm.connect());
  EXPECT_TRUE(eventually([&] { return arm.isConnected(); }));
  EXPECT_TRUE(arm.homeAll(kPatience));
  EXPECT_TRUE(arm.connect());  // a live connection is left as it is
  EXPECT_TRUE(arm.isConnected());
  firmware.set_link("");
}

TEST(LinkLiveness, NewConnectionIsLiveOnlyOnceItsOwnStatusArrives) {
  VirtualArm firmware;
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  ASSERT_TRUE(eventually([&] { return arm.isConnected(); }));
  const ArmStatus cached = arm.getArmStatus();

  arm.disconnect();
  SimOptions silent = firmware.options();
  silent.status_hz = 0;
  firmware.set_options(silent);
  ASSERT_TRUE(arm.connect());
  EXPECT_FALSE(arm.isConnected());
  EXPECT_EQ(bytes_of(arm.getArmStatus()), bytes_of(cached));  // the cached values stay

  firmware.set_options(SimOptions{});
  EXPECT_TRUE(eventually([&] { return arm.isConnected(); }));
}

// milliseconds::max() waits for the request's outcome: here the session's last retry.
TEST(LinkLiveness, WaitingForEverWaitsForTheOutcome) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0, .silent = true});
  Arm::Config config = config_for(firmware);
  config.session_timeout_ms = 100ms;
  config.max_retries = 1;
  Arm arm(config);
  ASSERT_TRUE(arm.connect());
  EXPECT_GE(time_of([&] { EXPECT_FALSE(arm.homeAll(std::chrono::milliseconds::max())); }), 150ms);

  firmware.set_options(SimOptions{.status_hz = 0, .gripper_hz = 0});
  EXPECT_TRUE(arm.homeAll(std::chrono::milliseconds::max()));
}

// As Python's multiprocessing does: the child drops its copy of a connected Arm and exits,
// without joining threads that exist only in the parent; the parent works on.
TEST(LinkLiveness, ForkedChildDropsItsCopyWithoutTouchingTheParent) {
  VirtualArm firmware;
  std::optional<Arm> arm(config_for(firmware));
  ASSERT_TRUE(arm->connect());
  ASSERT_TRUE(arm->homeAll(kPatience));

  EXPECT_EQ(run_in_forked_child([&] {
              arm.reset();
              return true;
            }),
            0);
  EXPECT_TRUE(arm->homeAll(kPatience));
  EXPECT_TRUE(eventually([&] { return arm->isConnected(); }));
}

// No thread for the port (0 allowed) or for the worker (1 allowed): connect() says so and
// leaves nothing running; isConnected() stays false.
TEST(LinkLiveness, NoThreadToBeHadFailsTheConnect) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to drop to a user without threads";
  if (!movrek::testing::kThreadsAfterFork) GTEST_SKIP() << "no threads after fork under this sanitizer";
  VirtualArm firmware;
  for (const rlim_t threads : {0, 1}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(run_in_forked_child([&] {
                if (!limit_new_threads(firmware.device(), threads)) return false;
                Arm arm(config_for(firmware));
                return !arm.connect() && !arm.isConnected() && thread_count() == 1 && !arm.connect();
              }),
              0);
  }
}

}  // namespace
}  // namespace movrek::usb::testing
