// A shorter fault soak in-process, so that the sanitizers see it: a lossy, noisy link with a
// 1 kHz MIT stream on one thread and every blocking request on another, then pulled cables.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "arm_test_support.hpp"

namespace movrek::usb::testing {
namespace {

// Limits when new requests are started, not how long they run: one begun just before the 5 s are
// up may still take its whole 3 s.
constexpr auto kStreamTime = 5s;
constexpr int kReplugs = 3;
constexpr auto kRequestTimeout = 3s;

TEST(FaultSoak, LossyLinkThenPulledCables) {
  const CerrCapture quiet;  // startSession's lines, a few hundred of them
  VirtualArm firmware(
      SimOptions{.ack_first = true, .drop = 0.05, .corrupt = 0.01, .duplicate = 0.05, .seed = 7});
  Arm arm(config_by_link(firmware, "movrek-soak-link"));
  ASSERT_TRUE(arm.connect());
  ASSERT_TRUE(eventually([&] { return arm.isConnected(); }));

  // Called in turn, so each full round of seven starts a session first and stops it last. Entry 2,
  // clearFaults, is also picked by index after each replug, so keep its place. Motor feedback
  // counts as a success only if motor 6 carries joint id 6.
  const std::function<bool()> requests[] = {
      [&] { return arm.startSession(kRequestTimeout); },
      [&] { return arm.homeAll(kRequestTimeout); },
      [&] { return arm.clearFaults(kRequestTimeout); },
      [&] { return arm.setZero(3, kRequestTimeout); },
      [&] { return arm.setMotorControlMode(2, MotorControlMode::MIT, kRequestTimeout); },
      [&] { return arm.getMotorFeedback(kRequestTimeout).motors[6].joint_id() == 6; },
      [&] { return arm.stopSession(kRequestTimeout); },
  };
  int calls = 0;
  int failures = 0;
  std::chrono::steady_clock::duration overrun{};
  const auto call = [&](const std::function<bool()>& request, std::chrono::milliseconds timeout) {
    const auto began = std::chrono::steady_clock::now();
    const bool ok = request();
    // Time spent beyond the timeout. A call back after 0.2 s of its 3 s gives -2.8 s, and the
    // maximum stays at zero or above.
    overrun = std::max(overrun, std::chrono::steady_clock::now() - began - timeout);
    ++calls;
    failures += !ok;
  };

  std::atomic<bool> streaming{true};
  std::thread stream([&] {
    float q[6] = {}, kp[6], kd[6];
    std::fill_n(kp, 6, 5.0f);
    std::fill_n(kd, 6, 0.5f);
    auto next = std::chrono::steady_clock::now();
    for (int step = 0; streaming; ++step) {
      std::fill_n(q, 6, 0.001f * float(step % 200));
      arm.sendMitCommand(q, q, q, kp, kd, 0);
      if (step % 50 == 0) arm.sendGripperCommand(0, 0, 0, 1, 0.1f, 0);
      // Deadlines are absolute: after a 5 ms hold-up the next steps run without sleeping until the
      // stream has caught up.
      std::this_thread::sleep_until(next += 1ms);
    }
  });
  const auto stream_end = std::chrono::steady_clock::now() + kStreamTime;
  for (size_t i = 0; std::chrono::steady_clock::now() < stream_end; ++i)
    call(requests[i % std::size(requests)], kRequestTimeout);

  for (int i = 0; i < kReplugs; ++i) {
    firmware.unplug();
    ASSERT_TRUE(eventually([&] { return !arm.isConnected(); }));
    const auto began = std::chrono::steady_clock::now();
    // Not made through `call`, because this false is expected and must not count as a failure; its
    // overrun is still measured, against 100 ms.
    EXPECT_FALSE(arm.homeAll(100ms));
    overrun = std::max(overrun, std::chrono::steady_clock::now() - began - 100ms);
    firmware.replug();
    ASSERT_TRUE(arm.connect());
    ASSERT_TRUE(eventually([&] { return arm.isConnected(); }));
    call(requests[2], kRequestTimeout);
  }
  // The stream has run through every replug, and it uses `arm` by reference, so it must be joined
  // before `arm` goes.
  streaming = false;
  stream.join();

  std::cout << "soak: " << calls << " requests, " << failures << " false, worst overrun "
            << std::chrono::duration<double>(overrun).count() << " s\n";
  EXPECT_LT(overrun, 1s);
  // Whole-number division: 250 calls allow 2 failures, and fewer than 100 would allow none, so one
  // is granted.
  EXPECT_LE(failures, std::max(1, calls / 100));
  firmware.set_link("");
}

}  // namespace
}  // namespace movrek::usb::testing
