// Poses and twists of the arm's frames as plain arrays: no linear-algebra library in the interface.
// A pose is a position (m) and a rotation matrix (row-major), of a frame in the URDF's base frame
// unless said otherwise. Roll, pitch and yaw are URDF's rpy: R = Rz(yaw)·Ry(pitch)·Rx(roll).
#pragma once

#include <array>

namespace movrek::model {

using Vector3 = std::array<double, 3>;
using Rotation = std::array<double, 9>;  // row-major 3×3
// A tool velocity: linear (m/s) then angular (rad/s), both in the base frame unless said otherwise.
using Twist = std::array<double, 6>;

struct Pose {
  Vector3 position{};
  Rotation rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};

  static Pose fromXyzRpy(const std::array<double, 6>& xyz_rpy);
  // x, y, z, w (ROS's order); normalised on the way in.
  static Pose fromQuaternion(const Vector3& position, const std::array<double, 4>& xyzw);
  std::array<double, 6> xyzRpy() const;
  std::array<double, 4> quaternion() const;  // x, y, z, w with w ≥ 0

  Pose operator*(const Pose& other) const;  // this frame's pose of `other`, composed
  Pose inverse() const;
  Vector3 apply(const Vector3& point) const;
};

// The distance between two positions (m) and the angle of the rotation from one orientation to
// the other (rad, 0 to π).
double distance(const Pose& a, const Pose& b);
double angle(const Pose& a, const Pose& b);

// The pose a fraction s (0 to 1) of the way from a to b: the position on the straight line, the
// orientation on the shortest rotation between them (slerp).
Pose interpolate(const Pose& a, const Pose& b, double s);

// `pose` moved by `twist` for dt seconds: the position along the linear velocity, the orientation
// turned about the angular velocity's axis. Base-frame twists turn about the base axes, tool-frame
// ones about the pose's own.
Pose integrate(const Pose& pose, const Twist& twist, double dt, bool tool_frame = false);

}  // namespace movrek::model
