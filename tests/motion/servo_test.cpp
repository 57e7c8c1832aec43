// The servo against an in-process virtual arm: targets streamed at any rate become 1 kHz
// set-points within the limits; clamping, refusals, the watchdog brake, stop, aborts reported once,
// and a hand-over from a runner without a jump; freedrive's wall against a hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "motion_test_support.hpp"
#include "movrek/motion/freedrive.hpp"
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
  // Nothing but finite set-points went out.
  servo.stop();
  ASSERT_TRUE(servo.wait(kPatience));
  for (const Command& command : joint_commands_when_quiet(sim))
    for (float q : command.q) EXPECT_TRUE(std::isfinite(q));
  for (const auto& frame : frames_of(sim, usb::GripperCommandPacket::cmd))
    EXPECT_TRUE(std::isfinite(decode<usb::GripperCommandPacket>(frame).q));
}

// Limits the runner would refuse, and a period or watchdog that truncate to nothing, are refused
// when the servo is made, with the limit named, and nothing goes out.
TEST_F(ServoTest, RefusesAConfigItCannotKeepToBeforeAnythingMoves) {
  struct Case {
    const char* name;
    void (*spoil)(ServoConfig&);
    const char* reason;
  };
  const Case cases[] = {
      {"no acceleration", [](ServoConfig& c) { c.limits.joints[0].max_acceleration = 0; },
       "limits: joint 0 max_acceleration 0.00 rad/s² must be above 0"},
      {"negative acceleration", [](ServoConfig& c) { c.limits.joints[2].max_acceleration = -8; },
       "limits: joint 2 max_acceleration -8.00 rad/s² must be above 0"},
      {"NaN acceleration", [](ServoConfig& c) { c.limits.joints[1].max_acceleration = kNaN; },
       "limits: joint 1 max_acceleration is not a finite number"},
      {"a joint kept still", [](ServoConfig& c) { c.limits.joints[3].max_velocity = 0; },
       "limits: joint 3 max_velocity 0.00 rad/s must be above 0"},
      {"the gripper", [](ServoConfig& c) { c.limits.gripper.max_velocity = -1; },
       "limits: gripper max_velocity -1.00 rad/s must be above 0"},
      {"no period", [](ServoConfig& c) { c.period = 0us; }, "servo: period must be at least 1 µs"},
      {"no watchdog", [](ServoConfig& c) { c.watchdog = 0ms; }, "servo: watchdog must be at least 1 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServoConfig spoiled = config();
    c.spoil(spoiled);
    try {
      Servo servo(arm, spoiled);
      ADD_FAILURE() << "made a servo";
      servo.send(JointVector{0.2, 0.4, -0.6, 0, 0.3, 0});
    } catch (const std::invalid_argument& refused) {
      EXPECT_EQ(std::string(refused.what()), c.reason);
    }
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(joint_commands(sim).empty());
  EXPECT_NO_THROW({ Servo servo(arm, config()); });
}

// A set-point from before a home no longer says where the arm is: told to stand where it is
// measured, the servo starts there. One the arm stands at (the servo's own, after a stop) is
// taken up where it was, not where the arm sags.
TEST_F(ServoTest, StartsAtRestWhereTheArmIsUnlessTheLastSetpointIsStreamedOrTheArmStandsAtIt) {
  Servo servo(arm, config());
  const JointVector near_home{0.15, 0.15, -0.15, 0.15, 0.15, 0.15};
  ASSERT_TRUE(eventually([&] {
    servo.send(near_home);
    const auto commands = joint_commands(sim);
    return !commands.empty() && std::abs(commands.back().q[0] - near_home[0]) < 1e-6 &&
           commands.back().dq[0] == 0;
  }));
  servo.stop();
  ASSERT_TRUE(servo.wait(kPatience));
  std::this_thread::sleep_for(200ms);  // the arm settles at the set-point, which grows old

  sim.clear_received();
  servo.send(near_home);
  ASSERT_TRUE(eventually([&] { return !joint_commands(sim).empty(); }));
  for (size_t j = 0; j < kJointCount; ++j)
    EXPECT_FLOAT_EQ(joint_commands(sim).front().q[j], near_home[j]) << j;
  servo.stop();
  ASSERT_TRUE(servo.wait(kPatience));

  ASSERT_TRUE(arm.homeAll(5000ms));  // every joint to 0, 0.15 rad from the last set-point
  ASSERT_TRUE(eventually([&] { return !sim.homing(); }));
  std::this_thread::sleep_for(100ms);
  sim.clear_received();
  const JointVector here = measured_positions(sim);
  servo.send(here);  // stand still
  ASSERT_TRUE(eventually([&] { return joint_commands(sim).size() > 200; }));
  servo.stop();
  ASSERT_TRUE(servo.wait(kPatience));
  for (const Command& command : joint_commands_when_quiet(sim))
    for (size_t j = 0; j < kJointCount; ++j) ASSERT_NEAR(command.q[j], here[j], 0.01) << "joint " << j;
}

// Targets that all say "stay here" but carry a wild velocity (a unit slip, a bad estimate) move
// the set-point no farther than such targets at the velocity limit would (some 0.35 rad at 30 Hz;
// taken at 1000 rad/s, 1.7 rad).
TEST_F(ServoTest, AStandingTargetWithAWildVelocityDoesNotDriveTheArmOff) {
  Servo servo(arm, config());
  const JointVector here = measured_positions(sim);
  const std::vector<double> wild(kJointCount, 1000.0);
  for (int k = 0; k < 30; ++k) {
    servo.send(here, std::nullopt, wild);
    std::this_thread::sleep_for(33ms);
  }
  servo.stop();
  ASSERT_TRUE(servo.wait(kPatience));
  const auto commands = joint_commands_when_quiet(sim);
  ASSERT_GT(commands.size(), 100u);
  expect_within_limits(commands, servo.config().limits);
  for (const Command& command : commands)
    for (size_t j = 0; j < kJointCount; ++j)
      ASSERT_LT(std::abs(command.q[j] - here[j]), 0.5) << "joint " << j << " seq " << command.seq;
}

// The gripper steps to its target within its own limits, a set-point each period while it
// moves, and none once it stands on it.
TEST_F(ServoTest, StepsTheGripperWithinItsLimits) {
  Servo servo(arm, config());
  const JointLimits& limit = servo.config().limits.gripper;
  const double start = sim.arm_status().gripper.q;
  const double target = start + 1.2;
  servo.send(kRestPose, target);
  ASSERT_TRUE(eventually([&] {
    const auto frames = frames_of(sim, usb::GripperCommandPacket::cmd);
    return !frames.empty() && std::abs(decode<usb::GripperCommandPacket>(frames.back()).q - target) < 1e-6;
  }));
  std::this_thread::sleep_for(100ms);
  servo.send(kRestPose, target);  // the same target: nothing more for the gripper
  std::this_thread::sleep_for(100ms);
  const auto frames = frames_of(sim, usb::GripperCommandPacket::cmd);
  ASSERT_GT(frames.size(), 1.2 / limit.max_velocity / 1e-3 * 0.5);  // one per tick while it moved
  double previous = start;
  for (size_t k = 0; k < frames.size(); ++k) {
    const auto frame = decode<usb::GripperCommandPacket>(frames[k]);
    ASSERT_LE(std::abs(frame.dq), limit.max_velocity * (1 + 1e-5)) << "frame " << k;
    // One period apart, or more when the Arm replaced set-points a loaded machine was late with.
    const int periods =
        k == 0 ? 1 : uint16_t(frame.seq - decode<usb::GripperCommandPacket>(frames[k - 1]).seq);
    ASSERT_LE(std::abs(frame.q - previous), limit.max_velocity * 1e-3 * periods + 1e-4) << "frame " << k;
    previous = frame.q;
  }
  EXPECT_NEAR(previous, target, 1e-6);
  EXPECT_EQ(decode<usb::GripperCommandPacket>(frames.back()).dq, 0);
}

// A stream that stops while its target moves ends on its last target: the set-point brakes past
// it within the limits and comes back, and rests there. A target far from where the stream left
// the set-point is left to the watchdog's brake (WithoutNewTargets... below).
TEST_F(ServoTest, AStreamThatStopsEndsOnItsLastTarget) {
  ServoConfig cfg = config();
  cfg.watchdog = 200ms;
  Servo servo(arm, cfg);
  const auto began = std::chrono::steady_clock::now();
  JointVector target = kRestPose;
  // 0.3 rad at 0.8 Hz on joint 0, fed at 100 Hz, stopped at the zero it crosses fastest (1.5 rad/s).
  for (;;) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (t > 1.25) break;
    target[0] = 0.3 * std::sin(2 * M_PI * 0.8 * t);
    servo.send(target);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(eventually([&] { return servo.status().state == MotionState::Braked; }));
  const auto commands = joint_commands_when_quiet(sim);
  expect_within_limits(commands, cfg.limits);
  EXPECT_NEAR(commands.back().q[0], target[0], 0.01);
  EXPECT_EQ(commands.back().dq[0], 0);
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

  // The report, as a refused target, hands nothing over (a caller's running trajectory goes on).
  int taken_over = 0;
  const auto take_over = [&] { ++taken_over; };
  const ServoTarget reported = servo.send(kRestPose, std::nullopt, {}, {}, take_over);
  EXPECT_EQ(reported.aborted, servo.status().reason);
  EXPECT_TRUE(servo.send(std::vector<double>(kJointCount, kNaN), std::nullopt, {}, {}, take_over).refused);
  EXPECT_EQ(taken_over, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(servo.status().state, MotionState::Aborted);  // that target was not taken

  sim.hand(0, 0, 0);  // let go
  sim.clear_received();
  const ServoTarget next = servo.send(kRestPose, std::nullopt, {}, {}, take_over);
  EXPECT_EQ(next.aborted, "");
  EXPECT_EQ(taken_over, 1);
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

// The largest change of joint 0's velocity from one set-point to the next, and of its position.
std::pair<double, double> largest_steps(const std::vector<Command>& commands) {
  double velocity = 0, position = 0;
  for (size_t k = 1; k < commands.size(); ++k) {
    velocity = std::max(velocity, double(std::abs(commands[k].dq[0] - commands[k - 1].dq[0])));
    position = std::max(position, double(std::abs(commands[k].q[0] - commands[k - 1].q[0])));
  }
  return {velocity, position};
}

// A trajectory handed to a runner while the servo moves is checked before the servo is handed
// over: a refused one leaves the servo running; an accepted one takes over from it without a jump.
TEST_F(ServoTest, ARefusedTrajectoryLeavesTheServoRunningAndAnAcceptedOneTakesOverWithoutAJump) {
  Servo servo(arm, config());
  Runner runner(arm, RunnerConfig{patient_limits(), Gains{}, 1000us});
  servo.send(JointVector{2.0, 0.4, -0.6, 0, 0.3, 0});
  ASSERT_TRUE(eventually([&] { return joint_commands(sim).size() > 300; }));  // joint 0 at 2 rad/s
  int handed_over = 0;
  const auto take_over = [&] {
    ++handed_over;
    servo.handOver("the runner takes over");
  };
  const std::vector<Waypoint> too_fast{{0.1, {-1.0, 0.4, -0.6, 0, 0.3, 0}, {}}};
  EXPECT_NE(runner.run(too_fast, std::nullopt, take_over), "");
  EXPECT_EQ(handed_over, 0);
  EXPECT_EQ(servo.status().state, MotionState::Running);
  const size_t before = joint_commands(sim).size();
  ASSERT_TRUE(eventually([&] { return joint_commands(sim).size() > before + 50; }));  // still sending

  const std::vector<Waypoint> back{{1.5, {1.0, 0.4, -0.6, 0, 0.3, 0}, {}}};
  ASSERT_EQ(runner.run(back, std::nullopt, take_over), "");
  EXPECT_EQ(handed_over, 1);
  EXPECT_EQ(servo.status().state, MotionState::Aborted);
  ASSERT_TRUE(runner.wait(kPatience));
  EXPECT_EQ(runner.status().state, MotionState::Done) << runner.status().reason;
  const auto commands = joint_commands_when_quiet(sim);
  EXPECT_FLOAT_EQ(commands.back().q[0], 1.0f);
  const auto [velocity_step, position_step] = largest_steps(commands);
  EXPECT_LT(position_step, 2.0 * 0.02);
  EXPECT_LT(velocity_step, 0.5);  // two senders taking turns, or a plan from rest, would jump
}

// The other sender may write after the runner first planned; a plan from its last set-point
// that the limits refuse brakes from there to rest instead of leaving the arm on it.
TEST_F(ServoTest, ATrajectoryRefusedFromTheOtherSendersLastSetpointBrakesFromThere) {
  Servo servo(arm, config());
  Runner runner(arm, RunnerConfig{patient_limits(), Gains{}, 1000us});
  servo.send(kRestPose);
  ASSERT_TRUE(eventually([&] { return joint_commands(sim).size() > 50; }));
  const std::vector<Waypoint> ahead{{0.6, {0.3, 0.4, -0.6, 0, 0.3, 0}, {}}};
  const std::string reason = runner.run(ahead, std::nullopt, [&] {
    servo.handOver("the runner takes over");
    // Its last set-point turns out to be moving away at the velocity limit.
    const auto q = measured_positions(sim);
    std::array<float, kJointCount> position, velocity{}, zeros{}, kp, kd;
    std::copy(q.begin(), q.end(), position.begin());
    velocity[0] = -2.0f;
    kp.fill(40);
    kd.fill(2);
    arm.sendMitCommand(position.data(), velocity.data(), zeros.data(), kp.data(), kd.data(),
                       usb::kControlMit | usb::kGravityCompensation);
    ASSERT_TRUE(eventually([&] { return joint_commands(sim).back().dq[0] == -2.0f; }));
  });
  EXPECT_NE(reason, "");
  ASSERT_TRUE(runner.wait(kPatience));
  EXPECT_EQ(runner.status().state, MotionState::Stopped);
  const auto commands = joint_commands_when_quiet(sim);
  const auto written =
      std::find_if(commands.rbegin(), commands.rend(), [](const Command& c) { return c.dq[0] == -2.0f; });
  ASSERT_NE(written, commands.rend());
  // From the runner's first set-point on, sampled on the runner's clock (a late tick finds it
  // braked a little more): slowing all the way, within the acceleration limit (2 rad/s to rest at
  // 8 rad/s² takes at least 0.25 rad), to rest.
  const std::vector<Command> braking(written.base(), commands.end());
  ASSERT_GT(braking.size(), 50u);
  EXPECT_NEAR(braking.front().dq[0], -2.0, 8 * 0.02);
  EXPECT_NEAR(braking.front().q[0], written->q[0], 2.0 * 0.02);
  for (size_t k = 1; k < braking.size(); ++k)
    ASSERT_LE(std::abs(braking[k].dq[0]), std::abs(braking[k - 1].dq[0]) + 1e-6) << "frame " << k;
  EXPECT_EQ(braking.back().dq[0], 0);
  const double distance = written->q[0] - braking.back().q[0];
  EXPECT_GT(distance, 0.25 - 0.01);
  EXPECT_LT(distance, 0.6);
}

// Freedrive under a hand that pulls joint 2 towards 0.1 rad past its end (from where the arm
// stands, 1.9 rad away: the limp joint runs at it at several rad/s): the wall stops it within
// 0.05 rad of the end; closed, the arm holds.
TEST_F(ServoTest, FreedriveKeepsAJointPulledPastItsEndWithinTheMarginAndHoldsWhenClosed) {
  double lowest = 0;
  {
    Freedrive freedrive(arm, FreedriveConfig{patient_limits()});
    sim.hand(2, -2.5, 10);
    for (const auto until = std::chrono::steady_clock::now() + 3s;
         std::chrono::steady_clock::now() < until;) {
      lowest = std::min(lowest, double(sim.arm_status().q[2]));
      std::this_thread::sleep_for(1ms);
    }
    sim.release(2);
  }
  EXPECT_LT(lowest, -2.3);  // the hand took it to the end
  EXPECT_GT(lowest, -2.4 - kFreedriveEdgeMargin);
  EXPECT_TRUE(eventually([&] {
    const auto commands = joint_commands(sim);
    return !commands.empty() && is_hold(commands.back());
  }));
  EXPECT_THROW(
      {
        FreedriveConfig spoiled;
        spoiled.limits.joints[2].max_velocity = 0;
        Freedrive refused(arm, spoiled);
      },
      std::invalid_argument);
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
