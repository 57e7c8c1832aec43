/*
 * Checks the configured limits before use, and the live arm against them while it moves. Each
 * check returns the first failure as text, or an empty string when all is well, so callers test
 * for emptiness. checkSetpoint() builds on checkLink(): the link is judged first, because the
 * joint comparisons read the status it vouches for.
 */
#include <cmath>
#include <iterator>
#include <utility>

#include "movrek/motion/limits.hpp"
#include "text.hpp"

namespace movrek::motion {
namespace {

std::string check_joint(const char* name, const JointLimits& limits) {
  const std::pair<const char*, double> fields[] = {{"min_position", limits.min_position},
                                                   {"max_position", limits.max_position},
                                                   {"max_velocity", limits.max_velocity},
                                                   {"max_acceleration", limits.max_acceleration}};
  // Comes before the range checks because an infinite max_velocity would pass "above 0".
  for (const auto& [field, value] : fields)
    if (!std::isfinite(value)) return printed("limits: %s %s is not a finite number", name, field);
  // Equal ends are refused too: 1.0..1.0 leaves no room to move.
  if (!(limits.min_position < limits.max_position))
    return printed("limits: %s position range %.2f..%.2f is empty", name, limits.min_position,
                   limits.max_position);
  if (!(limits.max_velocity > 0))
    return printed("limits: %s max_velocity %.2f rad/s must be above 0", name, limits.max_velocity);
  if (!(limits.max_acceleration > 0))
    return printed("limits: %s max_acceleration %.2f rad/s² must be above 0", name, limits.max_acceleration);
  return {};
}

}  // namespace

std::string checkLimits(const Limits& limits) {
  for (size_t joint = 0; joint < limits.joints.size(); ++joint) {
    const std::string name = "joint " + std::to_string(joint);
    if (std::string reason = check_joint(name.c_str(), limits.joints[joint]); !reason.empty()) return reason;
  }
  if (std::string reason = check_joint("gripper", limits.gripper); !reason.empty()) return reason;
  // NaN fails the comparison; infinity needs its own test, or it would switch the tracking check
  // off.
  if (!(limits.max_tracking_error > 0 && std::isfinite(limits.max_tracking_error)))
    return "limits: max_tracking_error must be a number above 0";
  if (limits.link_timeout.count() <= 0) return "limits: link_timeout must be above 0";
  return {};
}

std::string checkLink(const Measurement& measured, const Limits& limits) {
  if (!measured.connected) return "link lost: the device has gone or is silent";
  const double timeout_s = std::chrono::duration<double>(limits.link_timeout).count();
  // Both sides are in seconds: a 250 ms timeout becomes 0.25, so an age of 0.25 passes and 0.30
  // fails. The mode is read after this, since an old status says little about the present one.
  if (measured.age_s > timeout_s) return printed("link lost: no ArmStatus for %.2f s", measured.age_s);
  const uint8_t mode = measured.status.mode;
  if (mode != uint8_t(usb::FirmwareMode::Session))
    return printed("the arm is not in its control session (firmware mode %s)",
                   usb::firmwareModeName(mode).c_str());
  return {};
}

std::string checkSetpoint(const JointVector& setpoint, const Measurement& measured, const Limits& limits,
                          double t_s) {
  if (std::string reason = checkLink(measured, limits); !reason.empty())
    return reason + printed(", at t=%.2f s", t_s);
  for (size_t joint = 0; joint < setpoint.size(); ++joint) {
    const double velocity = measured.status.dq[joint];
    const double most = kMeasuredVelocityMargin * limits.joints[joint].max_velocity;
    // Written as a negated <= so that a NaN measurement fails as well. With a limit of 2 rad/s and
    // a margin of 1.5, say, 3.0 passes and 3.1 does not.
    if (!(std::abs(velocity) <= most))
      return printed("joint %zu measured velocity %.2f rad/s at t=%.2f s exceeds %.2f (%.1f times its limit)",
                     joint, velocity, t_s, most, kMeasuredVelocityMargin);
    // Signed for the message, compared by size: set-point 1.0 and measured 1.3 give -0.30, refused
    // when max_tracking_error is 0.25.
    const double error = setpoint[joint] - measured.status.q[joint];
    if (!(std::abs(error) <= limits.max_tracking_error))
      return printed("joint %zu tracking error %.2f rad at t=%.2f s exceeds %.2f", joint, error, t_s,
                     limits.max_tracking_error);
  }
  return {};
}

}  // namespace movrek::motion
