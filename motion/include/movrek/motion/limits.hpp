// What a motion may do: per joint position range, velocity and acceleration, and the bounds that
// end a motion in a hold (tracking error, telemetry age). Limits are data: a motion is checked
// against them once, whole, before anything moves, and again at every set-point it sends.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include <movrek/usb/packets.hpp>

namespace movrek::motion {

using JointVector = std::array<double, usb::kJointCount>;

constexpr JointVector filled(double value) {
  JointVector vector{};
  vector.fill(value);
  return vector;
}

struct JointLimits {
  double min_position;      // rad
  double max_position;      // rad
  double max_velocity;      // rad/s
  double max_acceleration;  // rad/s²

  // The position within the range: the one range rule for targets and set-points alike.
  constexpr double clamp(double position) const { return std::clamp(position, min_position, max_position); }
};

// Defaults, sized on the arm's joints (inertia, friction and peak torque, as the virtual arm
// models them): at the velocity and acceleration limits each joint needs at most 3 N·m of its
// 5-40 N·m, so with the default gains (kp 40) it lags its set-point by at most 0.08 rad.
//   joint     range rad   velocity rad/s   acceleration rad/s²
//   0         ±2.6        2.0              8
//   1         ±1.6        2.0              6     the shoulder carries the arm
//   2         ±2.4        2.0              8
//   3         ±2.6        3.0              15
//   4         ±1.8        3.0              15
//   5         ±3.0        3.0              15
//   gripper   ±1.6        3.0              20
inline constexpr std::array<JointLimits, usb::kJointCount> kDefaultJointLimits{{
    {-2.6, 2.6, 2.0, 8},
    {-1.6, 1.6, 2.0, 6},
    {-2.4, 2.4, 2.0, 8},
    {-2.6, 2.6, 3.0, 15},
    {-1.8, 1.8, 3.0, 15},
    {-3.0, 3.0, 3.0, 15},
}};
inline constexpr JointLimits kDefaultGripperLimits{-1.6, 1.6, 3.0, 20};

// A measured velocity may overshoot the limit its set-points keep to by this factor before the
// motion is aborted (a joint pushed, falling, or running away).
inline constexpr double kMeasuredVelocityMargin = 1.5;

struct Limits {
  std::array<JointLimits, usb::kJointCount> joints = kDefaultJointLimits;
  JointLimits gripper = kDefaultGripperLimits;
  // Largest distance between a set-point and the measured position, rad. A set-point farther
  // than this from the latest measured position is never sent: the motion ends in a hold
  // instead (the arm blocked or held, a motor fault). Three times the lag at the default limits.
  double max_tracking_error = 0.25;
  // Longest time without a new ArmStatus before a motion ends in a hold (the link lost); the arm
  // streams one every 2 ms.
  std::chrono::milliseconds link_timeout{100};
};

// Why the limits themselves are unusable (an empty range, a limit not above 0, NaN), or "".
std::string checkLimits(const Limits& limits);

// What a motion's thread knows of an arm at one instant.
struct Measurement {
  usb::ArmStatus status{};  // the latest
  double age_s = 0;         // since it arrived, s
  bool connected = false;   // Arm::isConnected()
};

// Why the arm cannot be moved now, or "": its link lost (the device gone or silent, or no ArmStatus
// for link_timeout) or the firmware out of its control session.
std::string checkLink(const Measurement& measured, const Limits& limits);

// Why `setpoint` may not be sent t_s seconds into a motion, or "": checkLink's reasons, a joint
// measured faster than kMeasuredVelocityMargin times its velocity limit, or the set-point farther
// than max_tracking_error from the measured position. The reason ends with the time.
std::string checkSetpoint(const JointVector& setpoint, const Measurement& measured, const Limits& limits,
                          double t_s);

}  // namespace movrek::motion
