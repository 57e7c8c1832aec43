// The worker runs only when something happens: received bytes, a job, a joint command, or the
// session's next retransmission. With no periodic wake-up left, a lost event shows as a time-out,
// so these tests use callers' time-outs shorter than the session's to catch one.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "arm_test_support.hpp"
#include "serial/serial_test_support.hpp"

namespace movrek::usb::testing {
namespace {

// Context switches of every thread of this process so far: each wake-up of a thread is one.
uint64_t context_switches() {
  uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") == std::string::npos) continue;
      std::istringstream(line.substr(line.find(':') + 1)) >> line;
      total += std::stoull(line);
    }
  }
  return total;
}

uint64_t context_switches_while_sleeping(std::chrono::milliseconds period) {
  const uint64_t before = context_switches();
  std::this_thread::sleep_for(period);
  return context_switches() - before;
}

TEST(WorkerWake, ReplyOnAQuietLinkCompletesTheCallerAtOnce) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm::Config config = config_for(firmware);
  config.session_timeout_ms = 60s;  // no retransmission can rescue a lost wake-up
  Arm arm(config);
  ASSERT_TRUE(arm.connect());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(arm.clearFaults(2s)) << "request " << i;
}

TEST(WorkerWake, RetransmissionDeadlineFiresWithNoOtherTraffic) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0, .silent = true});
  Arm::Config config = config_for(firmware);
  config.session_timeout_ms = 100ms;
  config.max_retries = 3;
  Arm arm(config);
  ASSERT_TRUE(arm.connect());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(arm.homeAll(kPatience));  // the session's failure, not the caller's time-out
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 400ms);  // four deadlines of 100 ms, each waited out
  EXPECT_LT(took, kPatience);
  EXPECT_EQ(frames_of(firmware, HomeAllRequestPacket::cmd).size(), 4u);
}

// Jobs, joint commands and received telemetry from several threads at once, while the worker
// is busy: every gripper job goes out, and the last joint command stored reaches the wire
// even though nothing else happens after it.
TEST(WorkerWake, NoEventIsLostWhileTheWorkerIsBusy) {
  VirtualArm firmware(SimOptions{.status_hz = 1000, .gripper_hz = 500});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      float q[6] = {};
      for (int i = 0; i < kPerThread; ++i) {
        q[0] = float(t * kPerThread + i);
        arm.sendMitCommand(q, q, q, q, q, 0);
        arm.sendGripperCommand(float(i), 0, 0, 0, 0, 0);
        if (i % 400 == 0) {
          EXPECT_TRUE(arm.clearFaults(kPatience));
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  const float last[6] = {12345, 0, 0, 0, 0, 0};
  arm.sendMitCommand(last, last, last, last, last, 0);

  EXPECT_EQ(firmware.wait_for(GripperCommandPacket::cmd, kThreads * kPerThread, kPatience).size(),
            size_t(kThreads * kPerThread));
  EXPECT_TRUE(eventually([&] {
    const auto mit = frames_of(firmware, JointCommandPacket::cmd);
    return !mit.empty() && decode<JointCommandPacket>(mit.back()).q[0] == 12345.0f;
  }));
}

// With no telemetry and nothing in flight the worker sleeps until woken; a pulled cable with a
// request in flight costs a wake-up per retransmission deadline, not one per millisecond.
TEST(WorkerWake, IdleAndUnpluggedArmsDoNotWakePeriodically) {
  PseudoTerminal device;
  Arm::Config config;
  config.device = device.device();
  config.session_timeout_ms = 200ms;
  Arm arm(config);
  ASSERT_TRUE(arm.connect());
  std::this_thread::sleep_for(50ms);
  EXPECT_LT(context_switches_while_sleeping(500ms), 50u);  // a 1 ms poll would be 500

  EXPECT_FALSE(arm.homeAll(10ms));  // leaves a request in flight
  device.close_master();
  ASSERT_TRUE(eventually([&] { return !arm.isConnected(); }));
  EXPECT_LT(context_switches_while_sleeping(500ms), 50u);
}

}  // namespace
}  // namespace movrek::usb::testing
