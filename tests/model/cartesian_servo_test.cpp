// The Cartesian servo on an in-process virtual arm: a 30 Hz pose stream, a twist stream and a pose
// stream across the wrist's singular alignment, every set-point on the wire within the joint limits.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "model/model_test_support.hpp"
#include "motion/motion_test_support.hpp"
#include "movrek/model/cartesian_servo.hpp"
#include "movrek/motion/runner.hpp"

namespace movrek::model {
namespace {

using namespace std::chrono_literals;
using motion::testing::Command;
using motion::testing::joint_commands_when_quiet;
using motion::testing::measured_positions;

using testing::kReaching;

Model load() {
  return std::get<Model>(Model::load());
}

class CartesianServoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    motion::testing::start_session(arm);
    moveTo(kReaching);
  }

  // There with the runner, which then hands over (the servo carries on from its last set-point).
  void moveTo(const JointVector& q) {
    motion::Runner runner(arm, {motion::testing::patient_limits(), {}, 1000us});
    testing::settleAt(runner, sim, q);
    runner.handOver("the servo takes over");
  }

  static motion::ServoConfig servo_config() {
    motion::ServoConfig config;
    config.limits = motion::testing::patient_limits();
    config.watchdog = 300ms;
    return config;
  }

  CartesianServoConfig config() const { return {.servo = servo_config()}; }

  // Every MIT set-point sent: within the range, the velocity limit and (between consecutive ones)
  // the acceleration limit.
  void expectSetpointsWithinLimits() {
    const auto commands = joint_commands_when_quiet(sim);
    ASSERT_GT(commands.size(), 100u);
    const motion::Limits limits = motion::testing::patient_limits();
    for (size_t i = 0; i < commands.size(); ++i) {
      for (size_t j = 0; j < 6; ++j) {
        const auto& l = limits.joints[j];
        ASSERT_GE(commands[i].q[j], l.min_position - 1e-6) << j;
        ASSERT_LE(commands[i].q[j], l.max_position + 1e-6) << j;
        ASSERT_LE(std::abs(commands[i].dq[j]), l.max_velocity * 1.0001) << j << " at " << i;
        if (i > 0 && uint16_t(commands[i].seq - commands[i - 1].seq) == 1 &&
            !motion::testing::is_hold(commands[i]) && !motion::testing::is_hold(commands[i - 1])) {
          ASSERT_LE(std::abs(commands[i].dq[j] - commands[i - 1].dq[j]) / 0.001, l.max_acceleration * 1.01)
              << j << " at " << i;
        }
      }
    }
  }

  // Streams poses from `from` to `to` (straight, slerped) at 30 Hz for `seconds`, then holds the
  // last for a second; the smallest σ seen.
  double streamLine(CartesianServo& servo, const Pose& from, const Pose& to, double seconds) {
    double sigma = INFINITY;
    const int count = int(seconds * 30);
    for (int k = 0; k <= count + 30; ++k) {
      const CartesianTarget taken = servo.sendPose(interpolate(from, to, std::min(1.0, double(k) / count)));
      EXPECT_EQ(taken.refused, "");
      EXPECT_TRUE(taken.servo.aborted.empty()) << taken.servo.aborted;
      sigma = std::min(sigma, taken.sigma_min);
      std::this_thread::sleep_for(33ms);
    }
    return sigma;
  }

  usb::testing::VirtualArm sim;
  usb::Arm arm{motion::testing::config_for(sim)};
};

TEST_F(CartesianServoTest, A30HzPoseStreamIsFollowedToItsEnd) {
  Model model = load();
  const Pose start = model.toolPose(kReaching);
  Pose end = start;
  end.position = {start.position[0] - 0.06, start.position[1] + 0.05, start.position[2] + 0.04};
  CartesianServo servo(arm, model, config());
  streamLine(servo, start, end, 1.5);
  EXPECT_TRUE(usb::testing::eventually(
      [&] { return distance(model.toolPose(measured_positions(sim)), end) < 1e-3; }));
  EXPECT_LT(angle(model.toolPose(measured_positions(sim)), end), 0.01);
  servo.joints().stop();
  ASSERT_TRUE(servo.joints().wait(2s));
  expectSetpointsWithinLimits();
}

// Joint 4 from +0.35 to -0.35 rad with the rest still: the line of the tool between those poses
// passes the wrist's alignment (σ near 0), where joints 3 and 5 would have to spin.
TEST_F(CartesianServoTest, AStreamAcrossTheSingularAlignmentSlowsNeverJumpsAndResumes) {
  Model model = load();
  const JointVector from{0.3, 0.6, 0.9, 0.2, 0.35, 0}, to{0.3, 0.6, 0.9, 0.2, -0.35, 0};
  moveTo(from);
  CartesianServo servo(arm, model, config());
  const Pose end = model.toolPose(to);
  const double sigma = streamLine(servo, model.toolPose(from), end, 1.0);
  EXPECT_LT(sigma, 0.02);  // the stream came close to the alignment
  // Past it, the tool catches up with the stream's end.
  EXPECT_TRUE(usb::testing::eventually(
      [&] { return distance(model.toolPose(measured_positions(sim)), end) < 1e-3; }, 5s));
  servo.joints().stop();
  ASSERT_TRUE(servo.joints().wait(2s));
  expectSetpointsWithinLimits();
}

TEST_F(CartesianServoTest, ATwistStreamMovesTheToolAndTheWatchdogBrakes) {
  Model model = load();
  const Pose start = model.toolPose(kReaching);
  CartesianServo servo(arm, model, config());
  for (int k = 0; k < 100; ++k) {  // 1 s at 100 Hz: 0.05 m up
    servo.sendTwist({0, 0, 0.05, 0, 0, 0});
    std::this_thread::sleep_for(10ms);
  }
  // Silence: the watchdog brakes to rest and holds.
  EXPECT_TRUE(
      usb::testing::eventually([&] { return servo.joints().status().state == motion::MotionState::Braked; }));
  const Pose reached = model.toolPose(measured_positions(sim));
  EXPECT_NEAR(reached.position[2] - start.position[2], 0.05, 0.01);
  // The watchdog's brake stops each joint on its own, a little off the line.
  EXPECT_NEAR(reached.position[0], start.position[0], 5e-3);
  EXPECT_LT(angle(reached, start), 0.03);
  // Outside the workspace: refused, nothing taken.
  const CartesianTarget below = servo.sendPose(Pose::fromXyzRpy({0.3, 0, -0.1, 0, 0, 0}));
  EXPECT_EQ(below.refused, "the target is outside the workspace");
  expectSetpointsWithinLimits();
}

}  // namespace
}  // namespace movrek::model
