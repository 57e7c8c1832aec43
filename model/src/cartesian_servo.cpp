/*
 * Turns a stream of tool poses or twists into joint set-points. The tracker keeps the joints it
 * last reached and moves them a fixed number of solver steps towards each target; a twist is first
 * integrated into a pose target and then takes the same path. The servo starts the tracker from
 * the measured joints before the first target, and sends on the joints of targets that were not
 * refused.
 */
#include "movrek/model/cartesian_servo.hpp"

#include <algorithm>

namespace movrek::model {

CartesianTracker::CartesianTracker(Model model, const CartesianServoConfig& config)
    : model_(std::move(model)), config_(config) {}

void CartesianTracker::reset(const JointVector& joints) {
  joints_ = joints;
  twist_target_.reset();
  started_ = true;
}

CartesianTracker::Target CartesianTracker::toPose(const Pose& target) {
  twist_target_.reset();
  return follow(target);
}

// The step count is fixed, so a far target is approached rather than reached, and the next call
// goes on from joints_. A refusal leaves joints_ as they were.
CartesianTracker::Target CartesianTracker::follow(const Pose& target) {
  Target out;
  if (!model_.workspace().contains(target.position)) {
    out.joints = joints_;
    out.refused = "the target is outside the workspace";
    return out;
  }
  for (int step = 0; step < config_.steps_per_target; ++step) {
    const DlsStep next = model_.stepTowards(target, joints_, config_.dls);
    if (step == 0) out.sigma_min = next.sigma_min;
    joints_ = next.joints;
  }
  out.joints = joints_;
  return out;
}

CartesianTracker::Target CartesianTracker::byTwist(const Twist& twist, double dt_s) {
  // From the last twist target while the tool keeps up with it (no drift), else from where the tool is.
  const Pose at = model_.toolPose(joints_);
  // Without this the target would run ahead of a tool that cannot follow, and the tool would keep
  // moving after the twist reversed.
  if (!twist_target_ || distance(at, *twist_target_) > kTwistLag_m ||
      angle(at, *twist_target_) > kTwistLag_rad)
    twist_target_ = at;
  Pose target = integrate(*twist_target_, twist, dt_s, config_.tool_frame);
  const Workspace& box = model_.workspace();
  // Clamping before storing lets the target slide along a wall of the box, and pushing against the
  // wall builds up no excess to undo later.
  for (int i = 0; i < 3; ++i) target.position[i] = std::clamp(target.position[i], box.min[i], box.max[i]);
  twist_target_ = target;
  return follow(target);
}

CartesianServo::CartesianServo(usb::Arm& arm, Model model, CartesianServoConfig config)
    : arm_(arm),
      tracker_(std::move(model), config),
      servo_(arm, config.servo),
      max_twist_interval_(config.max_twist_interval) {}

void CartesianServo::startWhereTheArmIs() {
  const usb::ArmStatus status = arm_.getArmStatus();
  JointVector q;
  std::copy(std::begin(status.q), std::end(status.q), q.begin());
  tracker_.reset(q);
  last_twist_.reset();
}

CartesianTarget CartesianServo::sendPose(const Pose& target, std::optional<double> gripper) {
  if (!tracker_.started()) startWhereTheArmIs();
  return send(tracker_.toPose(target), gripper);
}

CartesianTarget CartesianServo::sendTwist(const Twist& twist, std::optional<double> gripper) {
  if (!tracker_.started()) startWhereTheArmIs();
  const auto now = Clock::now();
  // The first twist after a start has dt 0: it moves nothing and only starts the clock. The cap
  // keeps a pause between twists from becoming one large jump.
  const double dt =
      last_twist_
          ? std::chrono::duration<double>(std::min<Clock::duration>(now - *last_twist_, max_twist_interval_))
                .count()
          : 0;
  last_twist_ = now;
  return send(tracker_.byTwist(twist, dt), gripper);
}

CartesianTarget CartesianServo::send(const CartesianTracker::Target& target, std::optional<double> gripper) {
  CartesianTarget out;
  out.sigma_min = target.sigma_min;
  out.refused = target.refused;
  if (!target.refused.empty()) return out;
  out.servo = servo_.send(target.joints, gripper);
  // After an abort the joint servo starts again from rest where the arm is: so does the tracker.
  if (!out.servo.aborted.empty()) startWhereTheArmIs();
  return out;
}

}  // namespace movrek::model
