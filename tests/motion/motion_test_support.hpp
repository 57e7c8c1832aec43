// Helpers for the runner's and teleoperation's tests: an Arm in a control session on an
// in-process virtual arm, the MIT frames that arm received, and test-friendly limits.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "arm/arm_test_support.hpp"
#include "movrek/motion/limits.hpp"

namespace movrek::motion::testing {

using namespace std::chrono_literals;
using usb::Arm;
using usb::JointCommandPacket;
using usb::kJointCount;
using usb::testing::decode;
using usb::testing::eventually;
using usb::testing::frames_of;
using usb::testing::kPatience;
using usb::testing::VirtualArm;

// A stable path per test, as a udev name would be, so that a replugged arm is opened again.
inline Arm::Config config_for(VirtualArm& sim, const std::string& role = "arm") {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return usb::testing::config_by_link(
      sim, std::string("movrek-motion-") + test->name() + "-" + role + "-" + std::to_string(::getpid()));
}

// Connected, with telemetry flowing, in a control session (the virtual arm's joints start in MIT).
inline void start_session(Arm& arm) {
  ASSERT_TRUE(arm.connect());
  ASSERT_TRUE(eventually([&] { return arm.isConnected(); }));
  ASSERT_TRUE(arm.startSession(1000ms));
}

// A joint command as the virtual arm received it, in aligned arrays: gtest's macros bind
// references, which the packed record's fields cannot give.
struct Command {
  using Floats = std::array<float, kJointCount>;
  Floats q, dq, tau, kp, kd;
  uint8_t control_mode;
  uint16_t seq;  // counts every command handed to the Arm: a gap is a set-point a newer one replaced
};

inline std::vector<Command> joint_commands(const VirtualArm& sim) {
  std::vector<Command> commands;
  for (const auto& frame : frames_of(sim, JointCommandPacket::cmd)) {
    const auto packet = decode<JointCommandPacket>(frame);
    Command command{};
    std::copy_n(packet.q, kJointCount, command.q.begin());
    std::copy_n(packet.dq, kJointCount, command.dq.begin());
    std::copy_n(packet.tau, kJointCount, command.tau.begin());
    std::copy_n(packet.kp, kJointCount, command.kp.begin());
    std::copy_n(packet.kd, kJointCount, command.kd.begin());
    command.control_mode = packet.control_mode;
    command.seq = packet.seq;
    commands.push_back(command);
  }
  return commands;
}

// Once the line has been quiet for 50 ms: the frames a motion sent just before it ended are in.
inline std::vector<Command> joint_commands_when_quiet(const VirtualArm& sim) {
  std::vector<Command> commands = joint_commands(sim);
  for (size_t before = size_t(-1); commands.size() != before;) {
    before = commands.size();
    std::this_thread::sleep_for(50ms);
    commands = joint_commands(sim);
  }
  return commands;
}

inline bool is_hold(const Command& command) {
  return (command.control_mode & usb::kControlTypeMask) == usb::kControlHold;
}

// The defaults, but patient with telemetry on a loaded test machine; a pulled cable is still
// seen at once (Arm::isConnected).
inline Limits patient_limits() {
  Limits limits;
  limits.link_timeout = 1000ms;
  return limits;
}

inline JointVector measured_positions(const VirtualArm& sim) {
  const usb::ArmStatus status = sim.arm_status();
  JointVector q;
  for (size_t joint = 0; joint < kJointCount; ++joint) q[joint] = status.q[joint];
  return q;
}

// What a SIGINT handler calls during signal_storm.
inline std::atomic<void (*)()> on_sigint{nullptr};

// Runs `work` over and over on a thread of its own for `duration` while SIGINT lands on that thread
// about every millisecond, wherever it is (holding a lock, waiting, sending), and calls `handler`.
// A handler that deadlocks the thread fails the test binary at once: nothing could join it.
inline void signal_storm(void (*handler)(), const std::function<void()>& work,
                         std::chrono::milliseconds duration) {
  on_sigint = handler;
  struct sigaction action {
  }, previous{};
  action.sa_handler = [](int) {
    if (auto* call = on_sigint.load()) call();
  };
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(::sigaction(SIGINT, &action, &previous), 0);
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    for (const auto until = std::chrono::steady_clock::now() + duration;
         std::chrono::steady_clock::now() < until;)
      work();
    finished = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + duration + 30s;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    ::pthread_kill(worker.native_handle(), SIGINT);
    std::this_thread::sleep_for(1ms);
  }
  if (!finished) {
    std::fprintf(stderr, "a SIGINT handler deadlocked the thread it interrupted\n");
    std::_Exit(1);
  }
  worker.join();
  ::sigaction(SIGINT, &previous, nullptr);
  on_sigint = nullptr;
}

}  // namespace movrek::motion::testing
