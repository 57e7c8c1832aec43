// The model's forward kinematics of our URDF against the simulator's own world, built from the same
// URDF by MuJoCo: every link frame, over a table of poses the arm is driven through, from the joint
// positions the world holds (doubles, not the wire's floats).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "model/model_test_support.hpp"
#include "motion/motion_test_support.hpp"
#include "movrek/model/model.hpp"
#include "sim/mujoco_physics.hpp"

namespace movrek::model {
namespace {

using namespace std::chrono_literals;

// The URDF's joint of a finger: a slide of kFingerPerRadian m per radian of the gripper's angle,
// kFingerAtZero m from the centre at angle 0 (its <mimic>). The world couples the fingers to the
// gripper by a soft equality, so each finger's frame is checked at the angle its own slide implies.
constexpr double kFingerPerRadian = 0.0125, kFingerAtZero = 0.02;
const std::vector<std::string> kJoints{"joint_0", "joint_1",           "joint_2",
                                       "joint_3", "joint_4",           "joint_5",
                                       "gripper", "finger_left_joint", "finger_right_joint"};

Pose fromSimulator(const sim::Pose& pose) {
  const auto& q = pose.quaternion;  // w, x, y, z
  return Pose::fromQuaternion(pose.position, {q[1], q[2], q[3], q[0]});
}

struct ArmPose {
  const char* what;
  motion::JointVector q;
  double gripper;
};

TEST(SimulatorKinematics, EveryLinkFrameMatchesTheWorldsBodiesWithin1e9Metres) {
  usb::testing::VirtualArm sim;
  if (std::string(sim.physics()) != "mujoco") GTEST_SKIP() << "the simple model has no world";
  usb::Arm arm{motion::testing::config_for(sim)};
  motion::testing::start_session(arm);
  motion::Runner runner(arm, {motion::testing::patient_limits(), {}, 1000us});
  Model model = std::get<Model>(Model::load());
  const std::vector<std::string>& frames = model.frameNames();  // the base first
  const ArmPose poses[] = {
      {"reaching forward", testing::kReaching, 0.0},
      {"base turned, elbow bent", {-1.2, 0.2, 0.9, -0.5, 1.1, 0.8}, 0.8},
      {"wrist rolled and pitched", {0.6, -0.2, 0.7, 1.5, -0.9, -1.2}, -0.6},
      {"upright", {0, 0, 0, 0, 0, 0}, 1.2},
  };
  double worst_distance = 0, worst_angle = 0;
  for (const ArmPose& pose : poses) {
    SCOPED_TRACE(pose.what);
    arm.sendGripperCommand(float(pose.gripper), 0, 0, 20, 1, usb::kControlMit);
    ASSERT_EQ(runner.moveTo(pose.q, 3.0), "");
    ASSERT_TRUE(runner.wait(10s));
    std::this_thread::sleep_for(300ms);  // the gripper's too
    // Taken while the arm still moves a little: the joints and the bodies are of the same step.
    const sim::SceneSnapshot world = sim.snapshot(kJoints, frames);
    JointVector q;
    for (size_t j = 0; j < q.size(); ++j) {
      q[j] = world.joints[j];
      EXPECT_NEAR(q[j], pose.q[j], 0.03) << "joint " << j;  // the table's pose, not the last one
    }
    const double gripper = world.joints[6];
    EXPECT_NEAR(gripper, pose.gripper, 0.05);
    const Pose base = fromSimulator(world.poses[0]);  // where the world stands the arm
    for (size_t frame = 1; frame < frames.size(); ++frame) {
      const std::string& name = frames[frame];
      double gripper_angle = gripper;
      if (const size_t slide = name.starts_with("finger_left")    ? 7
                               : name.starts_with("finger_right") ? 8
                                                                  : 0) {
        gripper_angle = (world.joints[slide] - kFingerAtZero) / kFingerPerRadian;
        // The equality gives a little under the fingers' weight: up to a quarter of a millimetre
        // of slide (0.02 rad) with the fingers along gravity.
        EXPECT_NEAR(gripper_angle, gripper, 0.05) << name << ": the world's coupling holds the finger";
      }
      const Pose expected = model.framePose(int(frame), q, gripper_angle);
      const Pose simulated = base.inverse() * fromSimulator(world.poses[frame]);
      EXPECT_LT(distance(expected, simulated), 1e-9) << name;
      EXPECT_LT(angle(expected, simulated), 1e-9) << name;
      worst_distance = std::max(worst_distance, distance(expected, simulated));
      worst_angle = std::max(worst_angle, angle(expected, simulated));
    }
  }
  std::printf("worst link frame apart: %.1e m, %.1e rad\n", worst_distance, worst_angle);
}

TEST(SimulatorKinematics, TheSnapshotRefusesWhatTheWorldCannotGive) {
  const std::vector<std::string> none, unknown{"no_such_thing"}, cube{sim::kObjectBody}, joint{"joint_0"};
  sim::VirtualArm simple(sim::SimOptions{.physics = sim::PhysicsModel::Simple});
  EXPECT_THROW(simple.snapshot(joint, none), std::logic_error);  // the simple model has no world
  usb::testing::VirtualArm world;
  if (std::string(world.physics()) != "mujoco") GTEST_SKIP() << "the simple model has no world";
  EXPECT_THROW(world.snapshot(unknown, none), std::invalid_argument);
  EXPECT_THROW(world.snapshot(cube, none), std::invalid_argument);  // a free joint: seven numbers, not one
  EXPECT_THROW(world.snapshot(none, unknown), std::invalid_argument);
  EXPECT_EQ(world.snapshot(joint, cube).poses.size(), 1u);
}

}  // namespace
}  // namespace movrek::model
