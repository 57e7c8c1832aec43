// The physical model (MuJoCo) under the simulated firmware's drive laws, stepped tick by tick: no
// threads, no clock. The firmware's rules themselves are arm_model_test's, on the simple model.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>

#include "motion/include/movrek/motion/limits.hpp"
#include "sim/arm_model.hpp"
#include "sim/mujoco_physics.hpp"
#include "sim/physical_arm.hpp"
#include "sim/virtual_arm.hpp"

namespace movrek::sim {
namespace {

using namespace movrek::usb;
using movrek::testing::bytes_of;
using movrek::testing::DrivenArm;
using movrek::testing::scripted_pick;

constexpr PerMotor<double> kTrackTarget{0.4, 0.3, -0.5, 0.3, 0.4, -0.3, 0.5};

TEST(PhysicalModel, BuildsTheWorldFromTheDescription) {
  VirtualArm arm;
  EXPECT_STREQ(arm.physics(), "mujoco");
  ASSERT_NE(arm.model(), nullptr);
  for (const char* camera : kCameraNames)
    EXPECT_GE(mj_name2id(arm.model(), mjOBJ_CAMERA, camera), 0) << camera;
  MujocoPhysics world;
  EXPECT_NEAR(world.pose("object").position[0], 0.3, 1e-9);
  SceneState state;
  world.copy_scene_state(state);
  EXPECT_EQ(int(state.qpos.size()), world.model_for_rendering()->nq);
  EXPECT_NEAR(state.qpos[2], kPowerUpPose[2], 1e-12);
}

TEST(PhysicalModel, JointRangesAreHardStopsBeyondTheMotionLimitsAndEffortsThePeakTorques) {
  MujocoPhysics world;
  const mjModel* m = world.model_for_rendering();
  const PerMotor<double> peak{40, 40, 30, 10, 10, 5, 5};  // the simple model's table in sim/README.md
  for (size_t motor = 0; motor < kMotorCount; ++motor) {
    SCOPED_TRACE(kMotorJoints[motor]);
    const int joint = mj_name2id(m, mjOBJ_JOINT, kMotorJoints[motor]);
    const motion::JointLimits& limits =
        motor < kJointCount ? motion::kDefaultJointLimits[motor] : motion::kDefaultGripperLimits;
    const double margin = motor < kJointCount ? kHardStopMargin : 0;
    EXPECT_NEAR(m->jnt_range[2 * joint], limits.min_position - margin, 1e-12);
    EXPECT_NEAR(m->jnt_range[2 * joint + 1], limits.max_position + margin, 1e-12);
    const int actuator = mj_name2id(m, mjOBJ_ACTUATOR, kMotorJoints[motor]);
    EXPECT_DOUBLE_EQ(m->actuator_forcerange[2 * actuator + 1], peak[motor]);
  }
}

// The firmware's top gains integrate stably (the drive law is the actuator's implicit bias); the
// default gains settle too, with gravity compensated by the model.
TEST(PhysicalModel, TracksWithoutChatterFromSoftToTopGains) {
  struct Case {
    double kp, kd, tolerance;
  };
  for (const Case& c : {Case{500, 50, 1e-3}, Case{40, 2, 0.02}}) {
    SCOPED_TRACE(c.kp);
    DrivenArm a;
    PerMotor<double> kp, kd;
    kp.fill(c.kp);
    kd.fill(c.kd);
    kp[kGripperMotor] = std::min(c.kp, 20.0);
    a.mit(kTrackTarget, kp, kd);
    a.run(2.0);
    double fastest = 0;
    for (int i = 0; i < 1000; ++i) {
      a.arm.tick();
      for (size_t j = 0; j < kJointCount; ++j)
        fastest = std::max(fastest, std::abs(a.arm.physics().velocity(j)));
    }
    for (size_t j = 0; j < kJointCount; ++j)
      EXPECT_NEAR(a.q(j), kTrackTarget[j], c.tolerance) << "joint " << j;
    EXPECT_LT(fastest, 1e-3);  // over the third second
  }
}

TEST(PhysicalModel, GravityBitAddsTheModelsGravityTorque) {
  PerMotor<double> kp, kd;
  kp.fill(20);
  kd.fill(2);
  DrivenArm without, with;
  without.mit(kTrackTarget, kp, kd, kControlMit);
  with.mit(kTrackTarget, kp, kd, kControlMit | kGravityCompensation);
  without.run(3);
  with.run(3);
  EXPECT_GT(std::abs(without.q(1) - kTrackTarget[1]), 0.03);  // the shoulder sags under the arm
  EXPECT_NEAR(with.q(1), kTrackTarget[1], 0.01);
  EXPECT_GT(std::abs(with.arm.status().tau[1]), 0.5);  // and the motor carries it
}

TEST(PhysicalModel, HomeAndPowerUpPosesClearTheTableAndTheCube) {
  DrivenArm a;
  a.run(1.0);               // holding the power-up pose
  auto arm_touches = [&] {  // any contact but the cube's on the table
    for (const Contact& c : a.physics->contacts()) {
      const bool cube_on_table =
          (c.body1 == kObjectBody && c.body2 == "world") || (c.body1 == "world" && c.body2 == kObjectBody);
      if (!cube_on_table) return c.body1 + " on " + c.body2;
    }
    return std::string();
  };
  EXPECT_EQ(arm_touches(), "");
  const uint8_t home[6] = {2, 0, 0, 0, 0, 0};
  ASSERT_EQ(a.arm.handle_request(HomeAllRequestPacket::cmd, home), kStatusOk);
  a.run(2.0);
  ASSERT_FALSE(a.arm.homing());
  EXPECT_EQ(arm_touches(), "");
  // At home the arm stands straight up: the tcp is the URDF's links stacked.
  const Pose tcp = a.physics->pose("tcp");
  EXPECT_NEAR(tcp.position[0], 0, 1e-3);
  EXPECT_NEAR(tcp.position[2], 0.08 + 0.08 + 0.18 + 0.16 + 0.05 + 0.05 + 0.065, 1e-3);
}

TEST(PhysicalModel, TheCubeRestsOnTheTableWhereItIsPlaced) {
  DrivenArm a;
  a.physics->place_object({{0.25, 0.1, 0.05}, {1, 0, 0, 0}});
  a.run(1.0);
  const Pose cube = a.physics->pose("object");
  EXPECT_NEAR(cube.position[0], 0.25, 1e-3);
  EXPECT_NEAR(cube.position[1], 0.1, 1e-3);
  EXPECT_NEAR(cube.position[2], 0.015, 1e-3);
  double up = 0;  // the table carries the cube's weight
  for (const Contact& c : a.physics->contacts())
    if (c.body2 == kObjectBody)
      up += c.force[2];
    else if (c.body1 == kObjectBody)
      up -= c.force[2];
  EXPECT_NEAR(up, 0.05 * 9.81, 0.02);
  EXPECT_THROW(a.physics->pose("no_such_body"), std::invalid_argument);
}

TEST(PhysicalModel, APushDeflectsTheArmForItsTimeThenTheSpringBringsItBack) {
  DrivenArm a;
  PerMotor<double> kp, kd, start;
  kp.fill(40);
  kd.fill(2);
  for (size_t m = 0; m < kMotorCount; ++m) start[m] = a.q(m);
  a.mit(start, kp, kd);
  a.run(0.5);
  a.physics->push("forearm_link", {0, 20, 0}, 0.3);  // sideways: turns the base
  double farthest = 0;
  for (int i = 0; i < 300; ++i) {
    a.arm.tick();
    farthest = std::max(farthest, std::abs(a.q(0) - start[0]));
  }
  a.run(1.5);
  EXPECT_GT(farthest, 0.02);
  EXPECT_NEAR(a.q(0), start[0], 0.3 / 40);  // within the band Coulomb friction holds against kp
}

// A user's own scene: the motors' joints by name, a camera; the simulator adds the actuators.
std::string scene_file(const std::string& name, const std::string& last_joint) {
  const std::string path = ::testing::TempDir() + name + ".xml";
  std::string chain;
  for (int i = 0; i < 7; ++i) {
    const std::string joint = i < 6 ? "joint_" + std::to_string(i) : last_joint;
    chain += "<body pos='0 0 0.05'><joint name='" + joint + "' axis='0 1 0' actuatorfrcrange='-7 7'/>" +
             "<geom type='capsule' size='0.02' fromto='0 0 0 0 0 0.05' mass='0.2'/>";
  }
  for (int i = 0; i < 7; ++i) chain += "</body>";
  std::ofstream(path) << "<mujoco><worldbody><camera name='front' pos='1 0 0.3' xyaxes='0 1 0 0 0 1'/>"
                      << chain << "</worldbody></mujoco>";
  return path;
}

TEST(Scenes, AUsersSceneGetsTheMotorsAndAMissingJointIsNamed) {
  VirtualArm arm(SimOptions{.physics = PhysicsModel::Mujoco, .scene = scene_file("movrek-scene", "gripper")});
  EXPECT_STREQ(arm.physics(), "mujoco");
  const mjModel* m = arm.model();
  ASSERT_EQ(m->nu, int(kMotorCount));
  EXPECT_DOUBLE_EQ(m->actuator_forcerange[1], 7);
  EXPECT_GE(mj_name2id(m, mjOBJ_CAMERA, "front"), 0);
  EXPECT_EQ(mj_name2id(m, mjOBJ_BODY, kObjectBody), -1);  // nothing added but the actuators
  EXPECT_NEAR(arm.arm_status().q[1], kPowerUpPose[1], 0.05);
  EXPECT_THROW(arm.place_object({}), std::invalid_argument);

  try {
    MujocoPhysics missing(scene_file("movrek-scene-without-gripper", "claw"));
    ADD_FAILURE() << "a scene without the gripper's joint loaded";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("no joint 'gripper'"), std::string::npos) << error.what();
  }
  EXPECT_THROW(MujocoPhysics("/nonexistent/scene.xml"), std::runtime_error);
  EXPECT_THROW(VirtualArm(SimOptions{.physics = PhysicsModel::Simple}).pose("tcp"), std::logic_error);
}

// One-sided: nothing until the joint reaches the wall, then a spring against the motor's (stiff
// enough that Coulomb friction, 0.3 N·m on joint 0, holds it within 3 mrad).
TEST(Walls, ContactBeginsAtTheWallOnEitherModel) {
  for (bool physical : {true, false}) {
    SCOPED_TRACE(physical ? "mujoco" : "simple");
    ArmModel arm = physical ? ArmModel(std::make_unique<MujocoPhysics>()) : ArmModel();
    const uint8_t start[6] = {1, 0, 0, 0, 0, 0};
    ASSERT_EQ(arm.handle_request(UsbSessionStartRequestPacket::cmd, start), kStatusOk);
    arm.set_wall(0, 0.2, 500);
    JointCommandPacket packet{};
    packet.kp[0] = 100;
    packet.kd[0] = 5;
    packet.control_mode = kControlMit;
    packet.q[0] = 0.15;  // short of the wall: it is not felt
    for (size_t j = 1; j < kJointCount; ++j)
      packet.q[j] = float(kPowerUpPose[j]), packet.kp[j] = 40, packet.kd[j] = 2;
    arm.handle_command(JointCommandPacket::cmd, bytes_of(packet));
    for (int i = 0; i < 3000; ++i) arm.tick();
    EXPECT_NEAR(arm.status().q[0], 0.15, 4e-3);
    packet.q[0] = 0.5;  // beyond it: 100·(0.5 − x) = 500·(x − 0.2)
    arm.handle_command(JointCommandPacket::cmd, bytes_of(packet));
    for (int i = 0; i < 3000; ++i) arm.tick();
    EXPECT_NEAR(arm.status().q[0], 0.25, 4e-3);
    arm.set_wall(0, 0.2, 0);
    for (int i = 0; i < 3000; ++i) arm.tick();
    EXPECT_NEAR(arm.status().q[0], 0.5, 4e-3);
  }
}

// Approach, close and lift 0.1 m, as a scripted pick does, on five placements of the cube.
TEST(ScriptedPick, LiftsTheCubeInEveryPlacement) {
  for (const auto& [x, y, yaw] : movrek::testing::kPickPlacements) {
    SCOPED_TRACE(::testing::Message() << "cube at " << x << ", " << y);
    DrivenArm arm;
    EXPECT_GT(scripted_pick(arm, x, y, yaw), 0.08);
  }
}

}  // namespace
}  // namespace movrek::sim
