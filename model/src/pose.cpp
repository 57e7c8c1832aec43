/*
 * Rigid-body poses as a position and a 3×3 rotation stored row by row, with conversions to and
 * from roll-pitch-yaw and quaternions. Turning between two poses goes through one path: their
 * relative rotation becomes a quaternion, then an axis and angle, which angle() reports and
 * interpolate() scales. The functions return new values and keep no state.
 */
#include "movrek/model/pose.hpp"

#include <cmath>

namespace movrek::model {
namespace {

// Element (i, j) sits at 3 * i + j. The result must start at zero because the products are summed
// into it.
Rotation multiply(const Rotation& a, const Rotation& b) {
  Rotation r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[3 * i + j] += a[3 * i + k] * b[3 * k + j];
  return r;
}

// For a rotation the transpose is the inverse, so no general matrix inversion is needed.
Rotation transpose(const Rotation& a) {
  return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]};
}

// The rotation of `angle` about the unit `axis` (Rodrigues).
Rotation axisAngle(const Vector3& axis, double angle) {
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  const auto [x, y, z] = axis;
  return {t * x * x + c,     t * x * y - s * z, t * x * z + s * y,  //
          t * x * y + s * z, t * y * y + c,     t * y * z - s * x,  //
          t * x * z - s * y, t * y * z + s * x, t * z * z + c};
}

// The axis and angle of a rotation, the angle in [0, π].
std::pair<Vector3, double> toAxisAngle(const Rotation& r) {
  const Pose pose{{}, r};
  const auto [x, y, z, w] = pose.quaternion();
  const double sin_half = std::sqrt(x * x + y * y + z * z);
  // quaternion() returns w >= 0, which keeps the angle at π or below. atan2 stays accurate for
  // small angles, where an arccosine of w would lose digits.
  const double angle = 2 * std::atan2(sin_half, w);
  // Without a turn there is no axis. Any unit vector will do, and returning here avoids the
  // division by zero below.
  if (sin_half < 1e-15) return {{1, 0, 0}, 0};
  return {{x / sin_half, y / sin_half, z / sin_half}, angle};
}

}  // namespace

// The matrix is Rz(yaw) · Ry(pitch) · Rx(roll): roll about the fixed x axis is applied first, yaw
// last.
Pose Pose::fromXyzRpy(const std::array<double, 6>& v) {
  const double cr = std::cos(v[3]), sr = std::sin(v[3]);
  const double cp = std::cos(v[4]), sp = std::sin(v[4]);
  const double cy = std::cos(v[5]), sy = std::sin(v[5]);
  return {{v[0], v[1], v[2]},
          {cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr,  //
           sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr,  //
           -sp, cp * sr, cp * cr}};
}

std::array<double, 6> Pose::xyzRpy() const {
  const Rotation& r = rotation;
  // The hypot is never negative, so pitch comes out between -π/2 and π/2.
  const double pitch = std::atan2(-r[6], std::hypot(r[0], r[3]));
  double roll, yaw;
  if (std::abs(std::cos(pitch)) > 1e-9) {
    roll = std::atan2(r[7], r[8]);
    yaw = std::atan2(r[3], r[0]);
  } else {  // gimbal lock: only roll - yaw (or roll + yaw) is defined; yaw 0
    yaw = 0;
    // At pitch 90°, roll 30° and yaw 10° come back as roll 20° and yaw 0, which is the same
    // rotation.
    roll = std::atan2(-r[5], r[4]);
  }
  return {position[0], position[1], position[2], roll, pitch, yaw};
}

Pose Pose::fromQuaternion(const Vector3& p, const std::array<double, 4>& q) {
  // Dividing by the norm accepts quaternions of any length but zero.
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  const double x = q[0] / n, y = q[1] / n, z = q[2] / n, w = q[3] / n;
  return {p,
          {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),  //
           2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),  //
           2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
}

// Each branch divides by a component that is well away from zero, chosen by the trace and the
// largest diagonal element. A half turn about z has trace -1 and r[8] = 1, so the last branch
// gives s = 4, z = 1 and w = 0.
std::array<double, 4> Pose::quaternion() const {
  const Rotation& r = rotation;
  std::array<double, 4> q{};  // x, y, z, w
  const double trace = r[0] + r[4] + r[8];
  if (trace > 0) {
    const double s = 2 * std::sqrt(trace + 1);
    q = {(r[7] - r[5]) / s, (r[2] - r[6]) / s, (r[3] - r[1]) / s, s / 4};
  } else if (r[0] > r[4] && r[0] > r[8]) {
    const double s = 2 * std::sqrt(1 + r[0] - r[4] - r[8]);
    q = {s / 4, (r[1] + r[3]) / s, (r[2] + r[6]) / s, (r[7] - r[5]) / s};
  } else if (r[4] > r[8]) {
    const double s = 2 * std::sqrt(1 + r[4] - r[0] - r[8]);
    q = {(r[1] + r[3]) / s, s / 4, (r[5] + r[7]) / s, (r[2] - r[6]) / s};
  } else {
    const double s = 2 * std::sqrt(1 + r[8] - r[0] - r[4]);
    q = {(r[2] + r[6]) / s, (r[5] + r[7]) / s, s / 4, (r[3] - r[1]) / s};
  }
  // q and -q are the same rotation; choosing w >= 0 makes toAxisAngle take the shorter way round.
  if (q[3] < 0)
    for (double& c : q) c = -c;
  return q;
}

// Applies other first, then this pose.
Pose Pose::operator*(const Pose& other) const {
  return {apply(other.position), multiply(rotation, other.rotation)};
}

Pose Pose::inverse() const {
  const Rotation rt = transpose(rotation);
  // With a zero position, apply() only rotates, which gives the rotated position to negate.
  const Pose r{{}, rt};
  const Vector3 p = r.apply(position);
  return {{-p[0], -p[1], -p[2]}, rt};
}

Vector3 Pose::apply(const Vector3& v) const {
  const Rotation& r = rotation;
  return {r[0] * v[0] + r[1] * v[1] + r[2] * v[2] + position[0],
          r[3] * v[0] + r[4] * v[1] + r[5] * v[2] + position[1],
          r[6] * v[0] + r[7] * v[1] + r[8] * v[2] + position[2]};
}

double distance(const Pose& a, const Pose& b) {
  return std::hypot(b.position[0] - a.position[0], b.position[1] - a.position[1],
                    b.position[2] - a.position[2]);
}

double angle(const Pose& a, const Pose& b) {
  return toAxisAngle(multiply(transpose(a.rotation), b.rotation)).second;
}

// The position moves in a straight line while the orientation turns at a constant rate about one
// axis: at s = 0.5 a turn of 90° has done 45°. s is not clamped, so values outside 0 to 1
// extrapolate. The relative turn is expressed in a's axes and therefore multiplies on the right.
Pose interpolate(const Pose& a, const Pose& b, double s) {
  Pose pose;
  for (int i = 0; i < 3; ++i) pose.position[i] = a.position[i] + s * (b.position[i] - a.position[i]);
  const auto [axis, turn] = toAxisAngle(multiply(transpose(a.rotation), b.rotation));
  pose.rotation = multiply(a.rotation, axisAngle(axis, s * turn));
  return pose;
}

Pose integrate(const Pose& pose, const Twist& twist, double dt, bool tool_frame) {
  Vector3 v{twist[0], twist[1], twist[2]};
  // Only the linear velocity is rotated here; the frame of the angular part is settled by the
  // order of multiplication below.
  if (tool_frame) v = Pose{{}, pose.rotation}.apply(v);
  Pose moved = pose;
  for (int i = 0; i < 3; ++i) moved.position[i] += v[i] * dt;
  const double speed = std::hypot(twist[3], twist[4], twist[5]);
  // At zero speed there is no axis to divide out, and the rotation stays as it is.
  if (speed > 0) {
    const Rotation turn = axisAngle({twist[3] / speed, twist[4] / speed, twist[5] / speed}, speed * dt);
    moved.rotation = tool_frame ? multiply(pose.rotation, turn) : multiply(turn, pose.rotation);
  }
  return moved;
}

}  // namespace movrek::model
