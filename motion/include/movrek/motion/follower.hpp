// The online follower the servo and teleoperation share: a set-point that chases a live target
// within one joint's limits, one step at a time (no plan ahead, no threads, no clock: the step's
// length is an argument). The plans made in advance are trajectory.hpp's.
#pragma once

#include <array>
#include <span>

#include <movrek/motion/limits.hpp>

namespace movrek::motion {

// One joint's set-point: where it is and how fast it goes.
struct JointState {
  double position = 0;  // rad
  double velocity = 0;  // rad/s
};

// The fastest way from a joint's state to rest at a target, within a velocity cap (one for each
// direction) and an acceleration limit: at most three phases of constant acceleration, in order
// towards the target (or braking down to the cap), cruising at the cap, braking to rest on the
// target. A joint moving too fast to stop short of the target brakes through it and comes back.
struct RestProfile {
  JointState start;
  double target = 0;
  std::array<double, 3> acceleration{};  // rad/s², in each phase
  std::array<double, 3> duration{};      // s

  double total() const { return duration[0] + duration[1] + duration[2]; }
  // The state t seconds after the start; after the end, at rest on the target.
  JointState at(double t) const;
};

// Caps above 0 and a limit above 0; `cap_up` bounds the velocity towards higher positions,
// `cap_down` the speed towards lower ones.
RestProfile restProfile(JointState start, double target, double cap_up, double cap_down,
                        double max_acceleration);

// A set-point that chases a live target (a leader arm's measured joint, a streamed target) within
// one joint's limits: never outside the position range, never faster than the velocity limit,
// never accelerating harder than the acceleration limit. Each step follows the time-optimal
// profile that meets the target, taken to move on at its velocity (in the target's own frame: a
// standing target is reached in the least time and never overshot, a moving one without lag).
class Follower {
 public:
  using State = JointState;

  explicit Follower(const JointLimits& limits, double position = 0) : limits_(limits), state_{position, 0} {}
  Follower(const JointLimits& limits, State state) : limits_(limits), state_(state) {}

  // The least time in which the set-point can be on `target` moving with it.
  double timeTo(double target, double target_velocity) const;
  // Advances dt seconds towards `target`, where the target is at the end of the step, moving at
  // `target_velocity` and speeding up at `target_acceleration` (the chase keeps to what of the
  // acceleration limit the target leaves); arriving no sooner than `arrival_s` seconds from now
  // (at a lower velocity cap) so that several joints arrive together.
  State step(double target, double target_velocity, double dt, double arrival_s = 0,
             double target_acceleration = 0);
  // Advances dt seconds towards rest, braking at the acceleration limit.
  State brake(double dt);
  const State& state() const { return state_; }

 private:
  struct Target {
    double position, velocity, acceleration;
  };
  // The target within the range, its velocity and acceleration within the limits (0 at the edge).
  Target reachable(Target target) const;
  RestProfile chase(const Target& target, double cap_scale, double dt) const;
  State keep_within_limits(State next, double dt) const;

  JointLimits limits_;
  State state_;
};

// Steps each joint's follower towards its target so that a multi-joint step arrives on all joints
// together: the slowest joint goes as fast as it can, the others slow down to arrive with it.
// Targets that move (any velocity not 0) are followed each as closely as its joint can.
// `target_velocities` and `target_accelerations` may be empty (0).
void stepTogether(std::span<Follower> followers, std::span<const double> targets,
                  std::span<const double> target_velocities, double dt,
                  std::span<const double> target_accelerations = {});

}  // namespace movrek::motion
