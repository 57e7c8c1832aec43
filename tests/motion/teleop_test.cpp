// Teleoperation between two in-process virtual arms: the virtual hand moves the leader, the
// follower copies it within its own limits, and a lost leader ends it in a hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "motion_test_support.hpp"
#include "movrek/motion/teleop.hpp"
#include "support/forked.hpp"

namespace movrek::motion::testing {
namespace {

using usb::GripperCommandPacket;
using usb::kGripperMotor;
using Clock = std::chrono::steady_clock;

struct Pose {
  double t;  // s since the path began
  JointVector q;
  double gripper;
};

Pose pose_of(const VirtualArm& sim, double t) {
  const usb::ArmStatus status = sim.arm_status();
  Pose pose{t, {}, status.gripper.q};
  for (size_t j = 0; j < kJointCount; ++j) pose.q[j] = status.q[j];
  return pose;
}

// The leader's pose `lag` seconds before t, interpolated.
Pose leader_at(const std::vector<Pose>& leader, double t) {
  const auto after = std::lower_bound(leader.begin(), leader.end(), t,
                                      [](const Pose& p, double time) { return p.t < time; });
  if (after == leader.begin()) return leader.front();
  if (after == leader.end()) return leader.back();
  const Pose& a = after[-1];
  const Pose& b = *after;
  const double w = (t - a.t) / (b.t - a.t);
  Pose pose{t, {}, a.gripper + w * (b.gripper - a.gripper)};
  for (size_t j = 0; j < kJointCount; ++j) pose.q[j] = a.q[j] + w * (b.q[j] - a.q[j]);
  return pose;
}

class TeleopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_session(leader);
    start_session(follower);
    leader_sim.clear_received();
    follower_sim.clear_received();
  }

  static TeleopConfig config() {
    TeleopConfig config;
    config.limits = patient_limits();
    return config;
  }

  // The leader runs the simple model: the tests move it with stiff hands (up to 200 N·m/rad), and
  // on the physical chain a limp arm whose base is spun that fast flings its shoulder out (joint 1
  // to 1.5 rad), which the follower then copies into the table. The follower runs the default.
  VirtualArm leader_sim{sim::SimOptions{.physics = sim::PhysicsModel::Simple}}, follower_sim;
  Arm leader{config_for(leader_sim, "leader")};
  Arm follower{config_for(follower_sim, "follower")};
};

// A person's hand takes three joints and the gripper of the leader out and back, smoothly, in
// three seconds (peak speed 0.5 rad/s).
constexpr double kPathSeconds = 3;
void hand_path(VirtualArm& leader, double t) {
  const double s = (1 - std::cos(2 * M_PI * t / kPathSeconds)) / 2;
  leader.hand(0, 0.5 * s, 30);
  leader.hand(1, 0.4 + 0.3 * s, 60);
  leader.hand(3, -0.4 * s, 5);
  leader.hand(kGripperMotor, 0.3 * s, 2);
}

TEST_F(TeleopTest, TheFollowerCopiesThePathAHandMovesTheLeaderThrough) {
  Teleop teleop(leader, follower, config());
  ASSERT_EQ(teleop.start(), "");
  EXPECT_EQ(teleop.status().state, MotionState::Running);

  std::vector<Pose> leader_path, follower_path;
  const Clock::time_point start = Clock::now();
  for (double t = 0; t < kPathSeconds; t = std::chrono::duration<double>(Clock::now() - start).count()) {
    hand_path(leader_sim, t);
    leader_path.push_back(pose_of(leader_sim, t));
    follower_path.push_back(pose_of(follower_sim, t));
    std::this_thread::sleep_for(2ms);
  }
  teleop.stop();
  ASSERT_TRUE(teleop.wait(kPatience));
  EXPECT_EQ(teleop.status().state, MotionState::Stopped) << teleop.status().reason;

  // The hand did move the leader.
  const auto [low, high] = std::minmax_element(leader_path.begin(), leader_path.end(),
                                               [](const Pose& a, const Pose& b) { return a.q[0] < b.q[0]; });
  ASSERT_GT(high->q[0] - low->q[0], 0.4);

  // The follower is the leader, a little later: within 0.03 rad at the best lag, which is at most
  // 50 ms. On an idle machine: 0.007 rad at 16 ms, the leader's telemetry 2 ms apart and the rest
  // the follower's own lag behind its set-points.
  double best_lag = 0, best_error = 1e9;
  for (double lag = 0; lag <= 0.1; lag += 0.002) {
    double worst = 0;
    for (const Pose& f : follower_path) {
      if (f.t < 0.2) continue;  // the start: both at rest, nothing to lag
      const Pose l = leader_at(leader_path, f.t - lag);
      for (size_t j = 0; j < kJointCount; ++j) worst = std::max(worst, std::abs(f.q[j] - l.q[j]));
      worst = std::max(worst, std::abs(f.gripper - l.gripper));
    }
    if (worst < best_error) {
      best_error = worst;
      best_lag = lag;
    }
  }
  EXPECT_LT(best_error, 0.03) << "at a lag of " << best_lag * 1000 << " ms";
  EXPECT_LE(best_lag, 0.05);

  // The leader was made limp once: stiffness 0, damping, gravity compensation.
  const auto leader_commands = joint_commands_when_quiet(leader_sim);  // the hold is on its way
  ASSERT_FALSE(leader_commands.empty());
  EXPECT_EQ(leader_commands.front().control_mode, usb::kControlMit | usb::kGravityCompensation);
  for (size_t j = 0; j < kJointCount; ++j) {
    EXPECT_FLOAT_EQ(leader_commands.front().kp[j], 0);
    EXPECT_FLOAT_EQ(leader_commands.front().kd[j], 0.3f);
  }
  // And holds once teleoperation has stopped (the hold frame may still be on its way).
  EXPECT_TRUE(eventually([&] { return is_hold(joint_commands(leader_sim).back()); }));
}

TEST_F(TeleopTest, TheFollowerKeepsToItsOwnLimits) {
  TeleopConfig narrow = config();
  narrow.limits.joints[0].min_position = -0.2;
  narrow.limits.joints[0].max_position = 0.2;
  narrow.limits.joints[3].max_velocity = 0.5;
  Teleop teleop(leader, follower, narrow);
  ASSERT_EQ(teleop.start(), "");
  leader_sim.hand(0, 0.6, 200);  // well past the follower's range
  leader_sim.hand(3, 0.8, 50);   // a quick shove, faster than the follower may go
  ASSERT_TRUE(eventually(
      [&] { return leader_sim.arm_status().q[0] > 0.55f && leader_sim.arm_status().q[3] > 0.75f; }));
  std::this_thread::sleep_for(2500ms);  // the follower catches up as far as it may
  teleop.stop();
  ASSERT_TRUE(teleop.wait(kPatience));

  const auto commands = joint_commands_when_quiet(follower_sim);
  ASSERT_GT(commands.size(), 100u);
  float highest = -1, fastest = 0;
  for (const Command& command : commands) {
    highest = std::max(highest, command.q[0]);
    fastest = std::max(fastest, std::abs(command.dq[3]));
  }
  EXPECT_FLOAT_EQ(highest, 0.2f);
  EXPECT_LE(fastest, 0.5f + 1e-6f);
  EXPECT_GT(fastest, 0.49f);
  EXPECT_NEAR(follower_sim.arm_status().q[0], 0.2, 0.02);
  EXPECT_NEAR(follower_sim.arm_status().q[3], 0.8, 0.03);
}

TEST_F(TeleopTest, ALostLeaderEndsInAHoldOnBothArms) {
  Teleop teleop(leader, follower, config());
  ASSERT_EQ(teleop.start(), "");
  ASSERT_TRUE(eventually([&] { return joint_commands(follower_sim).size() > 50; }));
  leader_sim.unplug();
  ASSERT_TRUE(teleop.wait(kPatience));
  EXPECT_EQ(teleop.status().state, MotionState::Aborted);
  EXPECT_EQ(teleop.status().reason.rfind("leader: link lost: the device has gone or is silent, at t=", 0), 0u)
      << teleop.status().reason;
  const auto commands = joint_commands_when_quiet(follower_sim);
  EXPECT_TRUE(is_hold(commands.back()));
  const auto grippers = frames_of(follower_sim, GripperCommandPacket::cmd);
  ASSERT_FALSE(grippers.empty());
  EXPECT_EQ(decode<GripperCommandPacket>(grippers.back()).control_mode, usb::kControlHold);
}

TEST_F(TeleopTest, StartIsRefusedWhenAnArmIsOutOfItsSessionAndNothingMoves) {
  ASSERT_TRUE(follower.stopSession(1000ms));
  follower_sim.clear_received();
  Teleop teleop(leader, follower, config());
  EXPECT_EQ(teleop.start(), "follower: the arm is not in its control session (firmware mode idle)");
  EXPECT_EQ(teleop.status().state, MotionState::Refused);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(joint_commands(leader_sim).empty());
  EXPECT_TRUE(joint_commands(follower_sim).empty());
}

std::atomic<Teleop*> interrupted_teleop{nullptr};

// Ctrl-C may land while the interrupted thread reads the status, with its lock held; a stop before
// start() does not stop the teleoperation started later.
TEST_F(TeleopTest, StopFromASignalHandlerNeverDeadlocksAndOnlyStopsWhatRuns) {
  Teleop teleop(leader, follower, config());
  teleop.stop();
  ASSERT_EQ(teleop.start(), "");
  EXPECT_FALSE(teleop.wait(200ms));
  EXPECT_EQ(teleop.status().state, MotionState::Running);

  interrupted_teleop = &teleop;
  signal_storm([] { interrupted_teleop.load()->stop(); }, [&] { teleop.status(); }, 1s);
  interrupted_teleop = nullptr;
  ASSERT_TRUE(teleop.wait(kPatience));
  EXPECT_EQ(teleop.status().state, MotionState::Stopped);
}

TEST_F(TeleopTest, AForkedChildDestroysItsCopyWithoutWaitingForTheParentsThread) {
  if (!movrek::testing::kThreadsAfterFork) GTEST_SKIP() << "no threads after fork under this sanitizer";
  auto teleop = std::make_unique<Teleop>(leader, follower, config());
  ASSERT_EQ(teleop->start(), "");
  EXPECT_EQ(movrek::testing::run_in_forked_child([&] {
              teleop.reset();
              return true;
            }),
            0);
  EXPECT_EQ(teleop->status().state, MotionState::Running);
  teleop->stop();
  ASSERT_TRUE(teleop->wait(kPatience));
  EXPECT_EQ(teleop->status().state, MotionState::Stopped);
}

}  // namespace
}  // namespace movrek::motion::testing
