// The servo against an in-process virtual arm: targets streamed at any rate become 1 kHz
// set-points within the limits; clamping, refusals, the watchdog brake, stop, aborts reported once,
// and a hand-over from a runner without a jump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "motion_test_support.hpp"
#include "movrek/motion/runner.hpp"
#include "movrek/motion/servo.hpp"

namespace movrek::motion::testing {
namespace {

const JointVector kRestPose{0, 0.4, -0.6, 0, 0.3, 0};  // the virtual arm's power-up pose
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class ServoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_session(arm);
    sim.clear_received();
  }

  // Patient with telemetry, and with targets: a test that sends one target and lets it stand is
  // not braked by the watchdog however long a loaded machine stalls it.
  ServoConfig config() const {
    ServoConfig config;
    config.limits = patient_limits();
    config.watchdog = 60s;
    return config;
  }

  VirtualArm sim;
  Arm arm{config_for(sim)};
};

// Every set-point within the range, the velocity limit, and the acceleration limit from one frame
// to the next: one period apart on the servo's clock however late the frame went out, or more
// when the Arm replaced set-points a loaded machine did not write in time (a gap in seq).
void expect_within_limits(const std::vector<Command>& commands, const Limits& limits) {
  for (size_t k = 0; k < commands.size(); ++k)
    for (size_t j = 0; j < kJointCount; ++j) {
      const JointLimits& limit = limits.joints[j];
      ASSERT_GE(commands[k].q[j], limit.min_position - 1e-6) << "frame " << k << " joint " << j;
      ASSERT_LE(commands[k].q[j], limit.max_position + 1e-6) << "frame " << k << " joint " << j;
      ASSERT_LE(std::abs(commands[k].dq[j]), limit.max_velocity * (1 + 1e-5))
          << "frame " << k << " joint " << j;
      if (k > 0 && !is_hold(commands[k]) && !is_hold(commands[k - 1])) {
        const int periods = uint16_t(commands[k].seq - commands[k - 1].seq);
        ASSERT_LE(std::abs(commands[k].dq[j] - commands[k - 1].dq[j]),
                  limit.max_acceleration * 1e-3 * periods * (1 + 1e-3))
            << "frame " << k << " joint " << j;
      }
    }
}

TEST_F(ServoTest, AMultiJointStepArrivesOnEveryJointTogetherWithinTheLimitsAndWithoutOvershoot) {
  Servo servo(arm, config());
  const JointVector target{1.2, 0.1, -0.2, 0.5, 0.3, 0.6};  // joint 0: the slowest, 0.85 s at its limits
  const ServoTarget taken = servo.send(target);
  EXPECT_FALSE(taken.refused);
  EXPECT_EQ(taken.positions, target);
  ASSERT_TRUE(eventually([&] {
    const auto sent = joint_commands(sim);
    return !sent.empty() && std::abs(sent.back().q[0] - target[0]) < 1e-6;
  }));
  EXPECT_EQ(servo.status().state, MotionState::Running);  // and holding the target, every period

  const auto commands = joint_commands(sim);
  ASSERT_FALSE(commands.empty());
  expect_within_limits(commands, servo.config().limits);
  // The first frame starts from where the arm is; each joint arrives with joint 0, in the least
  // time its limits allow (1.2 rad at 2 rad/s and 8 rad/s²: 0.85 s), and never passes its target.
  // Counted in set-points handed to the Arm (seq): the arrival lies after the last frame written
  // short of the target and at or before the first written on it (a stalled machine may have let
  // a newer set-point replace the ones between).
  const auto handed = [&](size_t k) { return int(uint16_t(commands[k].seq - commands.front().seq)) + 1; };
  for (size_t j = 0; j < kJointCount; ++j) {
    SCOPED_TRACE(j);
    EXPECT_NEAR(commands.front().q[j], kRestPose[j], 0.01);
    const double direction = target[j] > kRestPose[j] ? 1 : -1;
    size_t first_there = 0;
    for (size_t k = 0; k < commands.size(); ++k) {
      EXPECT_LE(direction * (commands[k].q[j] - target[j]), 1e-6);
      if (first_there == 0 && std::abs(commands[k].q[j] - target[j]) < 1e-6 && commands[k].dq[j] == 0)
        first_there = k;
    }
    ASSERT_GT(first_there, 0u);
    EXPECT_LE(handed(first_there - 1), 850 + 1);  // joint 4 too: from where the arm sags to its target
    EXPECT_GE(handed(first_there), 850 - 1);
  }
}

TEST_F(ServoTest, ClampsTargetsOutsideTheRangeAndRefusesNonFiniteOnesWhole) {
  Servo servo(arm, config());
  const Limits& limits = servo.config().limits;
  struct Case {
    const char* name;
    std::vector<double> positions;
    std::optional<double> gripper;
    bool refused;
    JointVector chased;
    std::optional<double> chased_gripper;
  };
  const Case cases[] = {
      {"in range", {0.1, 0.4, -0.6, 0, 0.3, 0}, 0.2, false, {0.1, 0.4, -0.6, 0, 0.3, 0}, 0.2},
      {"beyond both ends", {9, -9, -0.6, 0, 0.3, 0}, 5.0, false, {2.6, -1.6, -0.6, 0, 0.3, 0}, 1.6},
      {"a NaN: the previous target stands",
       {kNaN, 0, 0, 0, 0, 0},
       std::nullopt,
       true,
       {2.6, -1.6, -0.6, 0, 0.3, 0},
       1.6},
      {"infinite gripper", {0.1, 0.4, -0.6, 0, 0.3, 0}, INFINITY, true, {2.6, -1.6, -0.6, 0, 0.3, 0}, 1.6},
      {"five values", {0.1, 0.4, -0.6, 0, 0.3}, std::nullopt, true, {2.6, -1.6, -0.6, 0, 0.3, 0}, 1.6},
      {"back in range, no gripper",
       {0.1, 0.4, -0.6, 0, 0.3, 0},
       std::nullopt,
       false,
       {0.1, 0.4, -0.6, 0, 0.3, 0},
       1.6},
  };
  uint64_t refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServoTarget taken = servo.send(c.positions, c.gripper);
    EXPECT_EQ(taken.refused, c.refused);
    EXPECT_EQ(taken.positions, c.chased);
    EXPECT_EQ(taken.gripper, c.chased_gripper);
    refusals += c.refused;
    EXPECT_EQ(servo.refusedTargets(), refusals);
  }
  ASSERT_EQ(limits.joints[0].max_position, 2.6);
  // Nothing but finite set-points went out, and the gripper got one set-point per target change.
  ASSERT_TRUE(eventually([&] { return !frames_of(sim, usb::GripperCommandPacket::cmd).empty(); }));
  servo.stop();
  ASSERT_TRUE(servo.wait(kPatience));
  for (const Command& command : joint_commands_when_quiet(sim))
    for (float q : command.q) EXPECT_TRUE(std::isfinite(q));
  const auto gripper_frames = frames_of(sim, usb::GripperCommandPacket::cmd);
  EXPECT_GE(gripper_frames.size(), 1u);
  EXPECT_LE(gripper_frames.size(), 2u);
}

TEST_F(ServoTest, WithoutNewTargetsTheWatchdogBrakesToRestAndANewTargetResumes) {
  ServoConfig cfg = config();
  cfg.watchdog = 150ms;
  Servo servo(arm, cfg);
  servo.send(JointVector{2.0, 0.4, -0.6, 0, 0.3, 0});  // far: still at speed when the watchdog bites
  ASSERT_TRUE(eventually([&] { return servo.status().state == MotionState::Braked; }));
  EXPECT_TRUE(servo.wait(kPatience));
  const auto braked = joint_commands_when_quiet(sim);
  ASSERT_FALSE(braked.empty());
  expect_within_limits(braked, cfg.limits);
  EXPECT_EQ(braked.back().dq[0], 0);
  const auto fastest = std::max_element(braked.begin(), braked.end(),
                                        [](const Command& a, const Command& b) { return a.dq[0] < b.dq[0]; });
  EXPECT_GT(fastest->dq[0], 0.1);      // it was under way
  EXPECT_LT(braked.back().q[0], 1.0);  // and braked well short of the target
  EXPECT_EQ(servo.status().state, MotionState::Braked);

  const JointVector back{0.05, 0.4, -0.6, 0, 0.3, 0};
  servo.send(back);
  EXPECT_TRUE(eventually([&] { return servo.status().state == MotionState::Running; }));
  ASSERT_TRUE(eventually([&] {  // targets kept coming until it got there
    servo.send(back);
    return std::abs(joint_commands(sim).back().q[0] - back[0]) < 1e-6;
  }));
  ASSERT_TRUE(eventually([&] { return servo.status().state == MotionState::Braked; }));
  const auto resumed = joint_commands_when_quiet(sim);
  expect_within_limits(resumed, cfg.limits);  // the resumption started from the braked set-point
  EXPECT_NEAR(resumed.back().q[0], 0.05, 1e-6);
}

TEST_F(ServoTest, StopBrakesToRestAndAnAbortIsReportedOnceThenTheServoStartsAgainWhereTheArmIs) {
  Servo servo(arm, config());
  servo.send(JointVector{1.5, 0.4, -0.6, 0, 0.3, 0});
  ASSERT_TRUE(eventually([&] { return servo.status().tracking_error[0] != 0; }));
  std::this_thread::sleep_for(150ms);
  servo.stop();
  ASSERT_TRUE(servo.wait(kPatience));
  EXPECT_EQ(servo.status().state, MotionState::Stopped);
  const auto stopped = joint_commands_when_quiet(sim);
  expect_within_limits(stopped, servo.config().limits);
  EXPECT_EQ(stopped.back().dq[0], 0);
  EXPECT_LT(stopped.back().q[0], 1.0);

  // A hand grips joint 0 where it is, and the next target pulls against it.
  sim.hand(0, sim.arm_status().q[0], 500);
  servo.send(JointVector{-1.0, 0.4, -0.6, 0, 0.3, 0});
  ASSERT_TRUE(eventually([&] { return servo.status().state == MotionState::Aborted; }));
  EXPECT_EQ(servo.status().reason.rfind("joint 0 tracking error", 0), 0u) << servo.status().reason;
  EXPECT_TRUE(eventually([&] { return is_hold(joint_commands(sim).back()); }));

  const ServoTarget reported = servo.send(kRestPose);
  EXPECT_EQ(reported.aborted, servo.status().reason);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(servo.status().state, MotionState::Aborted);  // that target was not taken

  sim.hand(0, 0, 0);  // let go
  sim.clear_received();
  const ServoTarget next = servo.send(kRestPose);
  EXPECT_EQ(next.aborted, "");
  ASSERT_TRUE(eventually([&] { return !joint_commands(sim).empty(); }));
  const double measured = sim.arm_status().q[0];
  EXPECT_NEAR(joint_commands(sim).front().q[0], measured, 0.02);  // from rest where the arm is
}

// A caller that hands in a target and stops at once (a with-block left right after a send) must
// find the arm at rest, however late the servo's thread wakes: the target counts as running from
// send() on, and a stop before the thread took it cancels it. A target after the stop resumes.
TEST_F(ServoTest, AStopRightAfterATargetKeepsTheArmAtRestAndALaterTargetResumes) {
  Servo servo(arm, config());
  for (int round = 0; round < 20; ++round) {
    servo.send(JointVector{1.5, 0.4, -0.6, 0, 0.3, 0});
    ASSERT_EQ(servo.status().state, MotionState::Running) << "round " << round;
    servo.stop();
    ASSERT_TRUE(servo.wait(kPatience));
    ASSERT_EQ(servo.status().state, MotionState::Stopped) << "round " << round;
  }
  std::this_thread::sleep_for(100ms);  // a servo that had not taken the stop would be under way now
  for (const Command& command : joint_commands(sim))
    EXPECT_NEAR(command.q[0], kRestPose[0], 1e-3) << "seq " << command.seq;
  EXPECT_NEAR(sim.arm_status().q[0], kRestPose[0], 0.01);

  servo.send(JointVector{0.3, 0.4, -0.6, 0, 0.3, 0});
  EXPECT_TRUE(eventually([&] {
    const auto commands = joint_commands(sim);
    return !commands.empty() && std::abs(commands.back().q[0] - 0.3) < 1e-6;
  }));
}

TEST_F(ServoTest, TakesOverFromARunnerMidMotionWithoutAJump) {
  Servo servo(arm, config());
  RunnerConfig runner_config{patient_limits(), Gains{}, 1000us};
  Runner runner(arm, runner_config);
  ASSERT_EQ(runner.moveTo(JointVector{1.2, 0.4, -0.6, 0, 0.3, 0}, 2.0), "");
  ASSERT_TRUE(eventually([&] { return runner.status().progress > 0.4; }));  // joint 0 near 1 rad/s
  ASSERT_TRUE(runner.handOver("the servo takes over"));
  const JointVector hold_here{0.7, 0.4, -0.6, 0, 0.3, 0};
  servo.send(hold_here);
  ASSERT_TRUE(eventually([&] { return std::abs(joint_commands(sim).back().q[0] - 0.7) < 1e-6; }));
  const auto commands = joint_commands(sim);
  double largest_step = 0;
  for (size_t k = 1; k < commands.size(); ++k) {
    largest_step = std::max(largest_step, double(std::abs(commands[k].dq[0] - commands[k - 1].dq[0])));
    EXPECT_LT(std::abs(commands[k].q[0] - commands[k - 1].q[0]), 2.0 * 0.02) << "frame " << k;
  }
  // Within the acceleration limit over a late tick (20 ms); starting from rest where the arm is
  // measured would drop about 1 rad/s at once.
  EXPECT_LT(largest_step, 8 * 0.02);
  EXPECT_NEAR(commands.back().q[0], 0.7, 1e-6);
}

TEST_F(ServoTest, HandsOverToARunnerMidMotionWithoutAJump) {
  Servo servo(arm, config());
  Runner runner(arm, RunnerConfig{patient_limits(), Gains{}, 1000us});
  servo.send(JointVector{2.0, 0.4, -0.6, 0, 0.3, 0});
  ASSERT_TRUE(eventually([&] { return joint_commands(sim).size() > 300; }));  // joint 0 at 2 rad/s
  const auto handed_over = std::chrono::steady_clock::now();
  ASSERT_TRUE(servo.handOver("the runner takes over"));
  ASSERT_EQ(runner.moveTo(JointVector{1.5, 0.4, -0.6, 0, 0.3, 0}, 1.5), "");
  // Nothing moves the arm between the two calls: after a pause the runner starts from rest where
  // the arm is, by design.
  const bool paused = std::chrono::steady_clock::now() - handed_over > 30ms;
  ASSERT_TRUE(runner.wait(kPatience));
  EXPECT_EQ(runner.status().state, MotionState::Done) << runner.status().reason;

  const auto commands = joint_commands_when_quiet(sim);
  EXPECT_FLOAT_EQ(commands.back().q[0], 1.5f);
  if (paused) GTEST_SKIP() << "the machine stalled between hand-over and take-over";
  double largest_step = 0;
  for (size_t k = 1; k < commands.size(); ++k) {
    largest_step = std::max(largest_step, double(std::abs(commands[k].dq[0] - commands[k - 1].dq[0])));
    EXPECT_LT(std::abs(commands[k].q[0] - commands[k - 1].q[0]), 2.0 * 0.02) << "frame " << k;
  }
  // A runner planning from rest where the arm is measured would drop 2 rad/s at once.
  EXPECT_LT(largest_step, 0.5);
}

TEST_F(ServoTest, AServoClosedWhileMovingLeavesTheArmInAHold) {
  {
    Servo servo(arm, config());
    servo.send(JointVector{1.0, 0.4, -0.6, 0, 0.3, 0});
    ASSERT_TRUE(eventually([&] { return joint_commands(sim).size() > 100; }));
  }
  ASSERT_TRUE(eventually([&] {
    const auto commands = joint_commands(sim);
    return !commands.empty() && is_hold(commands.back());
  }));
}

}  // namespace
}  // namespace movrek::motion::testing
