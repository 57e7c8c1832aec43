// Teach mode: one arm floats under a person's hand, and a wall keeps each joint inside its range.
//
// At every ArmStatus the arm sends, the freedrive's thread sends one MIT set-point with gravity
// compensation: limp (stiffness 0, a little damping) in the middle of the range; braked (damping
// towards a lower speed) when a joint moves towards an end of its range faster than it could stop
// there at kFreedriveWallDeceleration; and, within kFreedriveEdgeMargin of an end, a stiff damped
// spring that pushes it back inside. Against a hand pulling a joint past its end the joint stays
// within about kFreedriveEdgeMargin of that end, as far as the motor's torque allows. The gripper
// is made limp once (damping only).
//
// The arm must be in a control session with its joints in MIT mode; the Arm must outlive the
// Freedrive. Limits checkLimits refuses throw std::invalid_argument at construction, before
// anything is sent. Destroyed, it holds the joints and the gripper where they are measured.
#pragma once

#include <memory>

#include <movrek/motion/limits.hpp>
#include <movrek/usb/arm.hpp>

namespace movrek::motion {

inline constexpr double kFreedriveEdgeMargin = 0.05;      // rad inside a range's end: the wall
inline constexpr double kFreedriveWallKp = 200;           // N·m/rad
inline constexpr double kFreedriveWallKd = 10;            // N·m·s/rad
inline constexpr double kFreedriveWallDeceleration = 40;  // rad/s², the most an approach is braked to

struct FreedriveConfig {
  Limits limits;                 // the ranges the wall keeps
  JointVector kd = filled(0.3);  // damping while limp, N·m·s/rad (teleoperation's leader's)
  double gripper_kd = 0.05;      // N·m·s/rad
};

// The MIT set-point freedrive sends one joint at its measured position and velocity.
struct FreedriveSetpoint {
  double position, velocity, kp, kd;
};
FreedriveSetpoint freedriveSetpoint(const JointLimits& limits, double limp_kd, double position,
                                    double velocity);

class Freedrive {
 public:
  explicit Freedrive(usb::Arm& arm, FreedriveConfig config = {});
  ~Freedrive();
  Freedrive(const Freedrive&) = delete;
  Freedrive& operator=(const Freedrive&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movrek::motion
