/*
 * Plans straight tool moves and hands them to the runner as timed joint waypoints. planLinear maps
 * the line onto s from 0 to 1, times s with a trapezoid, solves the joints for each step from
 * those of the step before, and has motion::planTrajectory check the result against the joint
 * limits. Reasons for failure come back as strings, before the runner is called. moveToPose solves
 * the joints of the end pose only, so nothing there holds the tool to a line.
 */
#include "movrek/model/cartesian.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace movrek::model {
namespace {

// A rest-to-rest trapezoid of s from 0 to 1 within a speed and an acceleration (of s).
struct Trapezoid {
  double speed, acceleration, ramp_s, duration_s;

  // Example: speed 0.5 and acceleration 1 give a ramp of 0.5 s and a duration of 2.5 s; the ramps
  // cover 0.125 each and the 1.5 s of cruise 0.75. With speed 2 the root caps it at 1, and two
  // ramps of 1 s meet without a cruise.
  Trapezoid(double max_speed, double max_acceleration) {
    speed = std::min(max_speed, std::sqrt(max_acceleration));  // a triangle when 1 is too short to cruise
    acceleration = max_acceleration;
    ramp_s = speed / acceleration;
    duration_s = ramp_s + 1 / speed;
  }
  double at(double t) const {
    t = std::clamp(t, 0.0, duration_s);
    if (t < ramp_s) return 0.5 * acceleration * t * t;
    if (t > duration_s - ramp_s) return 1 - 0.5 * acceleration * (duration_s - t) * (duration_s - t);
    return 0.5 * acceleration * ramp_s * ramp_s + speed * (t - ramp_s);
  }
};

std::string describePoint(const Pose& start, const Pose& target, double s) {
  const Pose at = interpolate(start, target, s);
  char text[96];
  std::snprintf(text, sizeof text, ", at %.0f %% along the line, the tool at (%.3f, %.3f, %.3f) m", 100 * s,
                at.position[0], at.position[1], at.position[2]);
  return text;
}

}  // namespace

std::variant<LinearPath, std::string> planLinear(Model& model, const JointVector& start, const Pose& target,
                                                 const LinearMoveOptions& o) {
  // Negating the whole conjunction refuses NaN too, since every comparison with NaN is false.
  if (!(o.speed > 0 && o.acceleration > 0 && o.angular_speed > 0 && o.angular_acceleration > 0 &&
        o.step_s > 0))
    return std::string("the speeds, accelerations and step must be above 0");
  LinearPath path;
  path.start = model.toolPose(start);
  path.target = target;
  const double length = distance(path.start, target), turn = angle(path.start, target);
  if (length < 1e-9 && turn < 1e-9) return std::string("the tool is already at the target");
  // Of s: the tighter of the position's and the orientation's bounds.
  const double scale = std::max(length, 1e-12), turn_scale = std::max(turn, 1e-12);
  // Dividing by metres and radians turns both bounds into rates of s: 0.2 m at 0.1 m/s allows 0.5
  // per second, 1 rad at 0.25 rad/s allows 0.25, which wins. The 1e-12 floor gives a part that
  // does not move a huge bound, so the other part decides.
  const Trapezoid profile(std::min(o.speed / scale, o.angular_speed / turn_scale),
                          std::min(o.acceleration / scale, o.angular_acceleration / turn_scale));
  if (!model.workspace().contains(path.start.position))
    return "the tool starts outside the workspace" + describePoint(path.start, target, 0);
  // Rounding up keeps the interval within step_s: 2.5 s at 0.4 s becomes 7 steps of about 0.357 s.
  const int steps = std::max(1, int(std::ceil(profile.duration_s / o.step_s)));
  JointVector joints = start;
  // The line starts at `start`, wherever the runner's own start state is (its last set-point, the
  // measured joints): a waypoint at t=0 replaces that, within the tracking error.
  path.waypoints.push_back({0, {start.begin(), start.end()}, {}});
  for (int k = 1; k <= steps; ++k) {
    const double t = profile.duration_s * k / steps, s = profile.at(t);
    const IkResult solved = model.solveIk(interpolate(path.start, target, s), joints, o.ik);
    if (!solved.solved())
      return "the line cannot be followed" + describePoint(path.start, target, s) + ": " + solved.reason;
    joints = solved.joints;
    path.waypoints.push_back({t, {joints.begin(), joints.end()}, {}});
  }
  motion::Sample rest;
  rest.position = start;
  auto plan = motion::planTrajectory(rest, path.waypoints, model.limits());
  if (auto* reason = std::get_if<std::string>(&plan)) {
    // The limits' reason gives the time; say where on the line that is.
    const size_t at = reason->find("at t=");
    // The waypoints carry the profile's own times, so the time in the reason converts back to s
    // through the same profile.
    double t = 0;
    if (at != std::string::npos && std::sscanf(reason->c_str() + at, "at t=%lf", &t) == 1)
      return *reason + describePoint(path.start, target, profile.at(t));
    return *reason;
  }
  path.plan = std::get<motion::Plan>(std::move(plan));
  return path;
}

namespace {
JointVector measuredJoints(const usb::Arm& arm) {
  const usb::ArmStatus status = arm.getArmStatus();
  JointVector q;
  std::copy(std::begin(status.q), std::end(status.q), q.begin());
  return q;
}
}  // namespace

std::string moveLinear(motion::Runner& runner, const usb::Arm& arm, Model& model, const Pose& target,
                       const LinearMoveOptions& options) {
  auto path = planLinear(model, measuredJoints(arm), target, options);
  if (auto* reason = std::get_if<std::string>(&path)) return *reason;
  // Only the waypoints go to the runner; path.plan has served as the check.
  return runner.run(std::get<LinearPath>(path).waypoints);
}

std::string moveToPose(motion::Runner& runner, const usb::Arm& arm, Model& model, const Pose& target,
                       double duration_s, const IkOptions& options) {
  const IkResult solved = model.solveIk(target, measuredJoints(arm), options);
  if (!solved.solved()) return "no joints for the pose: " + solved.reason;
  return runner.moveTo(solved.joints, duration_s);
}

}  // namespace movrek::model
