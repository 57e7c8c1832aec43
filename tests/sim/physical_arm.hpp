// The physical model driven tick by tick as the firmware's host would drive it, for tests and
// benchmarks: MIT set-points on every motor, and a scripted pick of the cube.
#pragma once

#include <cmath>
#include <memory>
#include <numbers>

#include "sim/arm_model.hpp"
#include "sim/mujoco_physics.hpp"
#include "support/bytes.hpp"

namespace movrek::testing {

using namespace movrek::sim;

// The firmware's model in a control session, on the physical model (or the simple one, for a
// figure beside it: then `physics` is nullptr).
struct DrivenArm {
  MujocoPhysics* physics;
  ArmModel arm;

  explicit DrivenArm(bool physical = true)
      : DrivenArm(physical ? std::make_unique<MujocoPhysics>() : nullptr) {}
  explicit DrivenArm(std::unique_ptr<MujocoPhysics> world)
      : physics(world.get()),
        arm(world ? std::unique_ptr<Physics>(std::move(world)) : std::make_unique<SimplePhysics>()) {
    const uint8_t start[6] = {1, 0, 0, 0, 0, 0};
    arm.handle_request(usb::UsbSessionStartRequestPacket::cmd, start);
  }
  void run(double seconds) {
    for (int i = 0; i < int(std::lround(seconds / ArmModel::kTickSeconds)); ++i) arm.tick();
  }
  // Every joint and the gripper under one MIT set-point.
  void mit(const PerMotor<double>& q, const PerMotor<double>& kp, const PerMotor<double>& kd,
           uint8_t control_mode = usb::kControlMit | usb::kGravityCompensation) {
    usb::JointCommandPacket joints{};
    for (size_t j = 0; j < usb::kJointCount; ++j) {
      joints.q[j] = float(q[j]);
      joints.kp[j] = float(kp[j]);
      joints.kd[j] = float(kd[j]);
    }
    joints.control_mode = control_mode;
    arm.handle_command(usb::JointCommandPacket::cmd, bytes_of(joints));
    usb::GripperCommandPacket gripper{};
    gripper.q = float(q[usb::kGripperMotor]);
    gripper.kp = float(kp[usb::kGripperMotor]);
    gripper.kd = float(kd[usb::kGripperMotor]);
    gripper.control_mode = usb::kControlMit;
    arm.handle_command(usb::GripperCommandPacket::cmd, bytes_of(gripper));
  }
  double q(size_t motor) const { return arm.physics().position(motor); }
};

// The gripper pointing straight down with its tcp at (x, y, z): the base turns to face the point,
// shoulder and elbow place the wrist, and the wrist pitch keeps the tool vertical. The lengths are
// the model's own, between the frames of the joints that bend the arm (the same in every pose).
class ReachDown {
 public:
  explicit ReachDown(MujocoPhysics& world)
      : shoulder_(world.pose("upper_arm_link").position[2]),
        upper_(distance(world, "upper_arm_link", "forearm_link")),
        forearm_(distance(world, "forearm_link", "wrist_pitch_link")),
        tool_(distance(world, "wrist_pitch_link", "tcp")) {}

  PerMotor<double> operator()(double x, double y, double z, double gripper) const {
    const double r = std::hypot(x, y), h = z + tool_ - shoulder_;
    const double elbow =
        std::acos((r * r + h * h - upper_ * upper_ - forearm_ * forearm_) / (2 * upper_ * forearm_));
    const double lean =
        std::atan2(r, h) - std::atan2(forearm_ * std::sin(elbow), upper_ + forearm_ * std::cos(elbow));
    return {std::atan2(y, x), lean, elbow, 0, std::numbers::pi - lean - elbow, 0, gripper};
  }

 private:
  static double distance(MujocoPhysics& world, const char* from, const char* to) {
    const auto a = world.pose(from).position, b = world.pose(to).position;
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
  }
  double shoulder_, upper_, forearm_, tool_;
};

// Where the scripted pick finds the cube: x, y (m) and a turn about the vertical (rad).
inline constexpr double kPickPlacements[5][3] = {
    {0.30, 0, 0}, {0.29, 0.01, 0.1}, {0.31, -0.01, -0.1}, {0.30, 0.015, 0.05}, {0.28, -0.005, -0.05}};

// Approach from above with the gripper open, descend, close on the cube, lift 0.1 m, hold: how high
// the cube rose (m). The cube starts at (x, y) on the table, turned by `yaw` rad; the arm is left
// holding it up.
inline double scripted_pick(DrivenArm& a, double x, double y, double yaw) {
  const ReachDown reach_down(*a.physics);
  a.physics->place_object({{x, y, 0.015}, {std::cos(yaw / 2), 0, 0, std::sin(yaw / 2)}});
  const PerMotor<double> kp{40, 40, 30, 10, 10, 5, 3}, kd{3, 3, 2, 0.5, 0.5, 0.3, 0.1};
  // Smoothstep in joint space from where the arm is, over `seconds`.
  auto move = [&](const PerMotor<double>& to, double seconds) {
    PerMotor<double> from;
    for (size_t m = 0; m < usb::kMotorCount; ++m) from[m] = a.q(m);
    const int ticks = int(seconds * 1000);
    for (int i = 1; i <= ticks; ++i) {
      const double s = double(i) / ticks, blend = s * s * (3 - 2 * s);
      PerMotor<double> q;
      for (size_t m = 0; m < usb::kMotorCount; ++m) q[m] = from[m] + blend * (to[m] - from[m]);
      a.mit(q, kp, kd);
      a.arm.tick();
    }
  };
  const double start_z = a.physics->pose(kObjectBody).position[2];
  constexpr double kOpen = 0.8, kSqueeze = -1.2;  // rad: a 6 cm gap; closing well past the cube's 3 cm
  move(reach_down(x, y, 0.10, kOpen), 1.5);
  move(reach_down(x, y, 0.025, kOpen), 1.0);
  move(reach_down(x, y, 0.025, kSqueeze), 0.8);
  move(reach_down(x, y, 0.125, kSqueeze), 1.5);
  a.run(0.5);
  return a.physics->pose(kObjectBody).position[2] - start_z;
}

}  // namespace movrek::testing
