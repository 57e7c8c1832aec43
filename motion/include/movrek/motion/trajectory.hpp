// The maths of motion, pure: plans built from a start state and checked against the limits,
// sampled at any time. No threads, no clock: time is an argument, in seconds from the plan's start.
//
//   moveTo       one quintic per joint from the start state (position, velocity, acceleration) to
//                the target at rest. From rest this is the minimum-jerk profile: velocity and
//                acceleration are 0 at both ends; its peak velocity is 1.875·d/T and its peak
//                acceleration 5.77·d/T² for a distance d in T seconds.
//   trajectory   time-stamped waypoints joined by cubics, as a ROS 2 joint trajectory controller
//                joins them. With positions only: the cubic spline through the waypoints whose
//                velocity at the start is the start state's and at the end 0, with continuous
//                velocity and acceleration at every waypoint (a clamped spline). With positions
//                and velocities: cubic Hermite pieces, each meeting both waypoints' positions and
//                velocities. A first waypoint after t=0 is reached from the start state; one at
//                t=0 must lie within Limits::max_tracking_error of it and replaces it.
//   stop         from any state to rest, a quintic that brakes at the acceleration limit.
#pragma once

#include <array>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <movrek/motion/limits.hpp>

namespace movrek::motion {

// A set-point and its derivatives at one instant.
struct Sample {
  JointVector position{};      // rad
  JointVector velocity{};      // rad/s
  JointVector acceleration{};  // rad/s²
};

struct Waypoint {
  double time_s = 0;               // from the trajectory's start; increasing from one to the next
  std::vector<double> positions;   // one per joint, rad
  std::vector<double> velocities;  // one per joint, rad/s, on every waypoint or on none
};

class Plan {
 public:
  // A polynomial of degree 5 or less per joint, in the time since the piece began.
  struct Piece {
    double start_s = 0;
    double duration_s = 0;
    std::array<std::array<double, 6>, usb::kJointCount> coefficients{};  // constant term first
  };

  Plan() = default;
  explicit Plan(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  double duration() const { return pieces_.empty() ? 0 : pieces_.back().start_s + pieces_.back().duration_s; }
  // The set-point t seconds after the start: before 0 the start, after the end the end.
  Sample sample(double t) const;
  const std::vector<Piece>& pieces() const { return pieces_; }

 private:
  std::vector<Piece> pieces_;
};

// A plan, or why the motion was refused: the joint, the time and the value ("joint 2 velocity
// 3.40 rad/s at t=0.52 s exceeds 2.00"), or what is wrong with the input (NaN, wrong lengths,
// times not increasing).
using PlanOrReason = std::variant<Plan, std::string>;

// From `start` to `target` (one position per joint) in `duration_s` seconds, ending at rest.
PlanOrReason planMove(const Sample& start, std::span<const double> target, double duration_s,
                      const Limits& limits);

// From `start` through the waypoints, ending at rest at the last one.
PlanOrReason planTrajectory(const Sample& start, std::span<const Waypoint> waypoints, const Limits& limits);

// From `state` to rest, as quickly as the acceleration limits allow (at least 50 ms), ending
// within the position range. Never refused.
Plan planStop(const Sample& state, const Limits& limits);

// Why the plan leaves the limits anywhere (at both ends of every piece and at every extreme within
// it, found from the polynomials: the cost grows with the number of pieces, not with their
// length), or "". Of several breaches, the first joint's, position before velocity before
// acceleration, with the largest value and its time. A piece longer than 2^31-1 ms (about 24.8
// days) is refused.
std::string checkPlan(const Plan& plan, const Limits& limits);

}  // namespace movrek::motion
