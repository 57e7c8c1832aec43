#include "movrek/motion/follower.hpp"

#include <algorithm>
#include <cmath>

namespace movrek::motion {
namespace {

// A target moving at nearly the velocity limit is still caught up with at this share of it.
constexpr double kMinCapShare = 0.05;
constexpr int kSyncBisections = 40;
// s: a profile recomputed every step drifts by rounding; this close to its end it has arrived.
constexpr double kArrivalSlack = 1e-7;

}  // namespace

JointState RestProfile::at(double t) const {
  if (!(t < total() - kArrivalSlack)) return {target, 0};  // within rounding of the end: exactly there
  JointState state = start;
  for (size_t phase = 0; phase < duration.size() && t > 0; ++phase) {
    const double tau = std::min(t, duration[phase]);
    state.position += state.velocity * tau + acceleration[phase] * tau * tau / 2;
    state.velocity += acceleration[phase] * tau;
    t -= tau;
  }
  return state;
}

RestProfile restProfile(JointState start, double target, double cap_up, double cap_down,
                        double max_acceleration) {
  RestProfile profile{start, target, {}, {}};
  const double a = max_acceleration, v = start.velocity;
  const double distance = target - start.position;
  // Towards the target from where braking now would end; straight on when that is the target.
  const double beyond_braking = distance - v * std::abs(v) / (2 * a);
  const double direction = beyond_braking != 0 ? std::copysign(1.0, beyond_braking) : (v > 0) - (v < 0);
  if (direction == 0) return profile;  // at rest on the target
  const double cap = direction > 0 ? cap_up : cap_down;
  const double speed = direction * v, length = direction * distance;  // along the direction
  // The peak speed: the cap, or where speeding up meets braking ((p² - s²)/2a + p²/2a = length).
  const double peak =
      speed > cap ? cap : std::min(cap, std::sqrt(std::max(0.0, a * length + speed * speed / 2)));
  // Along the direction: speeding up from `speed` (perhaps from moving away) or braking down to the cap.
  const double first_length =
      peak >= speed ? (peak * peak - speed * speed) / (2 * a) : (speed * speed - peak * peak) / (2 * a);
  const double braking_length = peak * peak / (2 * a);
  profile.acceleration = {peak >= speed ? direction * a : -direction * a, 0, -direction * a};
  profile.duration = {std::abs(peak - speed) / a,
                      peak > 0 ? std::max(0.0, length - first_length - braking_length) / peak : 0, peak / a};
  return profile;
}

Follower::Target Follower::reachable(Target target) const {
  const double inside = limits_.clamp(target.position);
  if (inside != target.position || !std::isfinite(target.velocity) || !std::isfinite(target.acceleration))
    return {inside, 0, 0};  // held at the edge
  // The chase keeps a share of the acceleration limit to catch up with.
  const double most = (1 - kMinCapShare) * limits_.max_acceleration;
  return {inside, std::clamp(target.velocity, -limits_.max_velocity, limits_.max_velocity),
          std::clamp(target.acceleration, -most, most)};
}

// The profile in the target's frame (position and velocity relative to it) from the step's start,
// with the caps that keep the set-point's own velocity within the limit (scaled by cap_scale) and
// the acceleration the target's own leaves.
RestProfile Follower::chase(const Target& target, double cap_scale, double dt) const {
  const double floor = kMinCapShare * limits_.max_velocity;
  const double cap_up = std::max(floor, limits_.max_velocity - target.velocity) * cap_scale;
  const double cap_down = std::max(floor, limits_.max_velocity + target.velocity) * cap_scale;
  const double velocity_then = target.velocity - target.acceleration * dt;
  const double position_then = target.position - velocity_then * dt - target.acceleration * dt * dt / 2;
  return restProfile({state_.position - position_then, state_.velocity - velocity_then}, 0, cap_up, cap_down,
                     limits_.max_acceleration - std::abs(target.acceleration));
}

double Follower::timeTo(double target, double target_velocity) const {
  return chase(reachable({target, target_velocity, 0}), 1, 0).total();
}

Follower::State Follower::step(double target, double target_velocity, double dt, double arrival_s,
                               double target_acceleration) {
  if (!(dt > 0)) return state_;
  const Target reached = reachable({target, target_velocity, target_acceleration});
  RestProfile profile = chase(reached, 1, dt);
  if (profile.total() < arrival_s) {
    // The time grows as the caps shrink, without bound: bisect for the caps that take arrival_s.
    double low = 0, high = 1;
    for (int i = 0; i < kSyncBisections; ++i) {
      const double middle = (low + high) / 2;
      (chase(reached, middle, dt).total() > arrival_s ? low : high) = middle;
    }
    profile = chase(reached, high, dt);
  }
  const JointState relative = profile.at(dt);
  state_ =
      keep_within_limits({reached.position + relative.position, reached.velocity + relative.velocity}, dt);
  return state_;
}

Follower::State Follower::brake(double dt) {
  if (!(dt > 0)) return state_;
  const double v = state_.velocity;
  const double tau = std::min(dt, std::abs(v) / limits_.max_acceleration);
  const double deceleration = -std::copysign(limits_.max_acceleration, v);
  state_ = keep_within_limits(
      {state_.position + v * tau + deceleration * tau * tau / 2, v == 0 ? 0 : v + deceleration * tau}, dt);
  return state_;
}

// A last guard for what the profile cannot see (a target velocity near the limit, a range edge):
// the velocity within its limit, the position within the range (a set-point that starts outside
// it may move back into it, but no farther out).
Follower::State Follower::keep_within_limits(State next, double dt) const {
  if (std::abs(next.velocity) > limits_.max_velocity) {
    next.velocity = std::copysign(limits_.max_velocity, next.velocity);
    next.position = state_.position + (state_.velocity + next.velocity) / 2 * dt;
  }
  const double low = std::min(limits_.min_position, state_.position);
  const double high = std::max(limits_.max_position, state_.position);
  const double inside = std::clamp(next.position, low, high);
  if (inside != next.position) next = {inside, 0};
  return next;
}

void stepTogether(std::span<Follower> followers, std::span<const double> targets,
                  std::span<const double> target_velocities, double dt,
                  std::span<const double> target_accelerations) {
  const auto velocity_of = [&](size_t joint) {
    return joint < target_velocities.size() ? target_velocities[joint] : 0.0;
  };
  const auto acceleration_of = [&](size_t joint) {
    return joint < target_accelerations.size() ? target_accelerations[joint] : 0.0;
  };
  // Only a standing target is arrived at together: slowing a joint that follows a moving one
  // down to another joint's pace would only add lag.
  const bool standing = std::all_of(target_velocities.begin(), target_velocities.end(),
                                    [](double velocity) { return velocity == 0; });
  double arrival = 0;
  for (size_t joint = 0; standing && joint < followers.size(); ++joint)
    arrival = std::max(arrival, followers[joint].timeTo(targets[joint], velocity_of(joint)));
  for (size_t joint = 0; joint < followers.size(); ++joint)
    followers[joint].step(targets[joint], velocity_of(joint), dt, arrival, acceleration_of(joint));
}

}  // namespace movrek::motion
