// The maths of motion, with time as an argument: profiles, splines, the checks against the
// limits and the follower that teleoperation steers, all in microseconds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "movrek/motion/follower.hpp"
#include "movrek/motion/freedrive.hpp"
#include "movrek/motion/limits.hpp"
#include "movrek/motion/trajectory.hpp"

namespace movrek::motion {
namespace {

using usb::kJointCount;
// NaN compares unequal to everything, itself included, so the cases that use it compare the text
// of a refusal and never a value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Absolute slack for results that should be exact but for double rounding, used alike for rad,
// rad/s and rad/s². Checks that sample beside a knot or after many steps bring their own, wider
// tolerance.
constexpr double kEps = 1e-9;

// Sets the position only. Velocity and acceleration keep Sample's own defaults, which the tests
// below take to be zero.
Sample at_rest(const JointVector& position) {
  Sample sample;
  sample.position = position;
  return sample;
}

// Unwraps a plan that should have been accepted. ADD_FAILURE records the reason but does not
// return, so after a refusal the caller goes on with a default Plan; a test that can't go on from
// there needs an ASSERT of its own.
Plan plan_of(const PlanOrReason& planned) {
  if (const auto* reason = std::get_if<std::string>(&planned)) ADD_FAILURE() << "refused: " << *reason;
  return std::holds_alternative<Plan>(planned) ? std::get<Plan>(planned) : Plan{};
}

// An accepted plan becomes the word "accepted", so a test that expected a refusal fails with a
// readable difference, and a test that expects acceptance can compare against that word.
std::string reason_of(const PlanOrReason& planned) {
  return std::holds_alternative<std::string>(planned) ? std::get<std::string>(planned) : "accepted";
}

// Leaves the velocity list empty, which stands for "not given" and differs from six zeros: the
// planner then works out the velocities itself.
Waypoint point(double t, JointVector q) {
  return {t, std::vector<double>(q.begin(), q.end()), {}};
}

// With velocities given, the motion has to pass the waypoint at exactly these speeds. A trajectory
// gives them on every point or on none, so the two overloads are mixed only in the case that
// expects a refusal.
Waypoint point(double t, JointVector q, JointVector dq) {
  return {t, std::vector<double>(q.begin(), q.end()), std::vector<double>(dq.begin(), dq.end())};
}

// The profile runs along 10τ³−15τ⁴+6τ⁵ with τ = t/T. At τ = 0.5 that is 1.25 − 0.9375 + 0.1875 =
// 0.5 of the distance, and its slope there is 1.875. Joint 0 covers 0.5 rad in 2 s, so it peaks at
// 1.875·0.5/2 = 0.469 rad/s. The targets differ in distance and sign, so a mix-up between joints
// shows.
TEST(MoveProfile, IsMinimumJerkFromRestToRest) {
  const JointVector start{0, 0.4, -0.6, 0, 0.3, 0};
  const JointVector target{0.5, -0.2, 0.4, 1.0, -0.3, 1.5};
  const double duration = 2;
  const Plan plan = plan_of(planMove(at_rest(start), target, duration, Limits{}));
  // An ASSERT, so that the default Plan left by a refusal is not sampled below.
  ASSERT_DOUBLE_EQ(plan.duration(), duration);
  const Sample begin = plan.sample(0), middle = plan.sample(duration / 2), end = plan.sample(duration);
  for (size_t j = 0; j < kJointCount; ++j) {
    SCOPED_TRACE(j);
    const double distance = target[j] - start[j];
    EXPECT_NEAR(begin.position[j], start[j], kEps);
    EXPECT_NEAR(end.position[j], target[j], kEps);
    for (const Sample& rest : {begin, end}) {
      EXPECT_NEAR(rest.velocity[j], 0, kEps);
      EXPECT_NEAR(rest.acceleration[j], 0, kEps);
    }
    // Halfway in time is halfway in space, at the peak velocity 1.875·d/T, accelerating no more.
    EXPECT_NEAR(middle.position[j], start[j] + distance / 2, kEps);
    EXPECT_NEAR(middle.velocity[j], 1.875 * distance / duration, kEps);
    EXPECT_NEAR(middle.acceleration[j], 0, kEps);
  }
  // Before the start it is the start, after the end the end.
  EXPECT_EQ(plan.sample(-1).position, begin.position);
  // Compared with EXPECT_EQ, not within kEps: a time outside the plan has to give the very
  // position of the nearer end, not an extrapolation close to it.
  EXPECT_EQ(plan.sample(duration + 1).position, end.position);
}

// Position, velocity and acceleration at the start must all carry over: a jump in any of them
// would be a jerk on the running arm. The joints mix signs and zeros, so that each quantity is
// carried over on its own and not derived from another.
TEST(MoveProfile, FromAMovingStateStartsWhereThatStateIs) {
  // A move that replaces a running one carries on from its position, velocity and acceleration.
  Sample moving = at_rest({0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
  moving.velocity = {0.5, -0.5, 0.2, 0, 1, -1};
  moving.acceleration = {1, -2, 0, 3, 0, -1};
  const Plan plan = plan_of(planMove(moving, JointVector{}, 2.5, Limits{}));
  const Sample begin = plan.sample(0), end = plan.sample(2.5);
  for (size_t j = 0; j < kJointCount; ++j) {
    EXPECT_NEAR(begin.position[j], moving.position[j], kEps);
    EXPECT_NEAR(begin.velocity[j], moving.velocity[j], kEps);
    EXPECT_NEAR(begin.acceleration[j], moving.acceleration[j], kEps);
    EXPECT_NEAR(end.position[j], 0, kEps);
    EXPECT_NEAR(end.velocity[j], 0, kEps);
  }
}

// Just before and just after every inner knot of a plan.
template <class Check>
void across_knots(const Plan& plan, Check&& check) {
  // Starts at 1, because piece 0 begins at the start of the plan, which is no inner knot. A plan
  // of one piece, or none, runs no check at all.
  for (size_t k = 1; k < plan.pieces().size(); ++k) {
    const double knot = plan.pieces()[k].start_s;
    // The two samples lie 2e-7 s apart, so even a continuous quantity differs a little between
    // them. A velocity tolerance of 1e-5 leaves room for 50 rad/s² of acceleration, and an
    // acceleration tolerance of 1e-4 for 500 rad/s³ of jerk; a real step at the knot stands out
    // above that.
    check(knot, plan.sample(knot - 1e-7), plan.sample(knot + 1e-7));
  }
}

// Four waypoints with positions only, from a pose at rest: a spline that turns on every joint.
constexpr JointVector kSplineStart{0, 0.4, -0.6, 0, 0.3, 0};
std::vector<Waypoint> spline_waypoints() {
  return {point(0.8, {0.3, 0.5, -0.4, 0.2, 0.3, 0.5}), point(1.5, {0.5, 0.2, -0.3, 0.6, 0.1, 0.4}),
          point(2.1, {0.4, 0.0, -0.5, 0.3, 0.2, 0.0}), point(3.0, {0.0, 0.1, -0.6, 0.0, 0.3, 0.2})};
}

TEST(TrajectorySpline, PositionsOnlyPassThroughEveryWaypointWithContinuousAcceleration) {
  const JointVector start = kSplineStart;
  const std::vector<Waypoint> waypoints = spline_waypoints();
  const Plan plan = plan_of(planTrajectory(at_rest(start), waypoints, Limits{}));
  ASSERT_DOUBLE_EQ(plan.duration(), 3.0);
  for (const Waypoint& w : waypoints)
    for (size_t j = 0; j < kJointCount; ++j)
      EXPECT_NEAR(plan.sample(w.time_s).position[j], w.positions[j], kEps);
  for (size_t j = 0; j < kJointCount; ++j) {
    EXPECT_NEAR(plan.sample(0).position[j], start[j], kEps);
    EXPECT_NEAR(plan.sample(0).velocity[j], 0, kEps);
    EXPECT_NEAR(plan.sample(3.0).velocity[j], 0, kEps);
  }
  across_knots(plan, [](double knot, const Sample& before, const Sample& after) {
    SCOPED_TRACE(knot);
    for (size_t j = 0; j < kJointCount; ++j) {
      EXPECT_NEAR(before.velocity[j], after.velocity[j], 1e-5);
      EXPECT_NEAR(before.acceleration[j], after.acceleration[j], 1e-4);
    }
  });
}

// Here the first waypoint is at t=0 and coincides with the start. With position and velocity both
// fixed at every waypoint, continuous acceleration is no longer asked for, so the knots are
// checked for velocity only.
TEST(TrajectorySpline, PositionsAndVelocitiesAreMetExactlyAtEveryWaypoint) {
  const std::vector<Waypoint> waypoints{point(0, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}),
                                        point(1, {0.5, -0.5, 0.2, 0.1, 0, 0.3}, {0.6, -0.2, 0, 0.3, 0.1, 0}),
                                        point(2, {0.8, -0.6, 0.1, 0.5, 0.2, 0.2}, {0, 0, 0, 0, 0, 0})};
  const Plan plan = plan_of(planTrajectory(at_rest({}), waypoints, Limits{}));
  for (const Waypoint& w : waypoints) {
    const Sample s = plan.sample(w.time_s);
    for (size_t j = 0; j < kJointCount; ++j) {
      EXPECT_NEAR(s.position[j], w.positions[j], kEps);
      EXPECT_NEAR(s.velocity[j], w.velocities[j], kEps);
    }
  }
  across_knots(plan, [](double, const Sample& before, const Sample& after) {
    for (size_t j = 0; j < kJointCount; ++j) EXPECT_NEAR(before.velocity[j], after.velocity[j], 1e-5);
  });
}

TEST(TrajectorySpline, AFirstWaypointAfterZeroIsReachedFromTheStartState) {
  // Replacing a moving motion: the spline leaves with the start's velocity.
  Sample moving = at_rest({0.2, 0, 0, 0, 0, 0});
  moving.velocity = {0.4, 0, 0, 0, 0, 0};
  // The one waypoint has no velocity of its own; as the last point it must still be reached at
  // rest, which the final check confirms.
  const std::vector<Waypoint> waypoints{point(1, {0.5, 0, 0, 0, 0, 0})};
  const Plan plan = plan_of(planTrajectory(moving, waypoints, Limits{}));
  EXPECT_NEAR(plan.sample(0).position[0], 0.2, kEps);
  EXPECT_NEAR(plan.sample(0).velocity[0], 0.4, kEps);
  EXPECT_NEAR(plan.sample(1).position[0], 0.5, kEps);
  EXPECT_NEAR(plan.sample(1).velocity[0], 0, kEps);
}

TEST(TrajectorySpline, CatchesAnOvershootBetweenWaypointsThatAreAllInRange) {
  // The clamped spline through these rises to 1.618 rad at t=1.17 s (as SciPy's CubicSpline with
  // zero end velocities computes it), above joint 1's 1.6.
  std::vector<Waypoint> waypoints{point(1.0, {0, 1.55, 0, 0, 0, 0}), point(1.3, {0, 1.59, 0, 0, 0, 0}),
                                  point(3.0, {0, 0, 0, 0, 0, 0})};
  // Every waypoint is within 1.6 rad and t=1.17 s lies between two of them, so a check at the
  // waypoints alone would accept this plan. The reason has to name the peak, 1.618 rounded to
  // 1.62, and its time.
  EXPECT_EQ(reason_of(planTrajectory(at_rest({}), waypoints, Limits{})),
            "joint 1 position 1.62 rad at t=1.17 s is outside -1.60..1.60");
}

// The check finds each extreme from the polynomials rather than by sampling: with a limit just
// below the largest value a dense sampling finds, the check reports that value; just above it,
// nothing.
TEST(PlanCheck, FindsTheLargestPositionVelocityAndAccelerationOfEveryJoint) {
  const JointVector start = kSplineStart;
  const std::vector<Waypoint> waypoints = spline_waypoints();
  const Plan plan = plan_of(planTrajectory(at_rest(start), waypoints, Limits{}));
  struct Quantity {
    const char* name;
    double (*of)(const Sample&, size_t);
    void (*limit)(JointLimits&, double);
  };
  const Quantity quantities[] = {
      {"position", [](const Sample& s, size_t j) { return s.position[j]; },
       [](JointLimits& l, double v) { l.max_position = v; }},
      {"velocity", [](const Sample& s, size_t j) { return std::abs(s.velocity[j]); },
       [](JointLimits& l, double v) { l.max_velocity = v; }},
      {"acceleration", [](const Sample& s, size_t j) { return std::abs(s.acceleration[j]); },
       [](JointLimits& l, double v) { l.max_acceleration = v; }},
  };
  int checked = 0;
  for (const Quantity& q : quantities)
    for (size_t j = 0; j < kJointCount; ++j) {
      SCOPED_TRACE(std::string(q.name) + " of joint " + std::to_string(j));
      double largest = 0;
      constexpr int kSamples = 300'000;
      for (int k = 0; k <= kSamples; ++k)
        largest = std::max(largest, q.of(plan.sample(plan.duration() * k / kSamples), j));
      // A range whose top the joint starts at, or a limit this small, says nothing.
      if (largest < 0.05 || (q.name == std::string("position") && largest < start[j] + 0.01)) continue;
      Limits below, above;
      q.limit(below.joints[j], largest - 1e-3);
      q.limit(above.joints[j], largest + 1e-6);
      const std::string reason = checkPlan(plan, below);
      const std::string prefix = "joint " + std::to_string(j) + " " + q.name + " ";
      ASSERT_EQ(reason.substr(0, prefix.size()), prefix) << reason;
      EXPECT_NEAR(std::abs(std::stod(reason.substr(prefix.size()))), largest, 0.006) << reason;
      EXPECT_EQ(checkPlan(plan, above), "");
      ++checked;
    }
  EXPECT_GE(checked, 12);  // most joints' position, velocity and acceleration were put to the test
}

// A long piece costs no more to check than a short one, and is checked as closely; one whose
// duration in milliseconds would not fit an int (past about 24.8 days) is refused.
TEST(PlanCheck, LongPiecesAreCheckedWholeAndTooLongOnesRefused) {
  const double longest = std::numeric_limits<int>::max() / 1000.0;
  struct Case {
    double seconds;
    std::string reason;
  };
  const Case cases[] = {
      {400'000, "accepted"},
      {longest, "accepted"},
      {longest + 1,
       "the piece from t=0.000 s to t=2147484.647 s lasts longer than a piece may, 2147483.647 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(
        reason_of(planTrajectory(at_rest({}), std::vector{point(c.seconds, {1, 0, 0, 0, 0, 0})}, Limits{})),
        c.reason);
  }
  EXPECT_EQ(reason_of(planMove(at_rest({}), JointVector{1, 0, 0, 0, 0, 0}, 30 * 86'400, Limits{})),
            "the piece from t=0.000 s to t=2592000.000 s lasts longer than a piece may, 2147483.647 s");
  // A one-joint move of 1 rad over 400,000 s, held to a velocity limit just under its peak of
  // 1.5·d/T at T/2 (the clamped cubic from rest to rest).
  Limits slow;
  slow.joints[0].max_velocity = 1.5 / 400'000 * 0.999;
  EXPECT_EQ(reason_of(planTrajectory(at_rest({}), std::vector{point(400'000, {1, 0, 0, 0, 0, 0})}, slow)),
            "joint 0 velocity 0.00 rad/s at t=200000.00 s exceeds 0.00");
}

// One table for every refusal the planners give, with the whole reason when it names a joint, a
// time and a value.
TEST(Refusals, NameTheJointTheTimeAndTheValue) {
  const Sample rest = at_rest({0, 0.4, -0.6, 0, 0.3, 0});
  const JointVector home{};
  struct Case {
    const char* name;
    // Planned while the table is being built, so all the planners have run before the loop
    // compares its first reason.
    PlanOrReason planned;
    std::string reason;  // the whole reason, or its start when it ends in "..."
  };
  auto trajectory = [&](std::vector<Waypoint> points) { return planTrajectory(rest, points, Limits{}); };
  // Takes a vector, not a JointVector, so that a target of the wrong length can be handed over, as
  // the case with five values does.
  auto move = [&](std::vector<double> target, double seconds) {
    return planMove(rest, target, seconds, Limits{});
  };
  // Covering 1.0 rad in 0.5 s takes a mean of 2.0 rad/s, already joint 2's limit, so any motion
  // that also starts and ends at rest has to exceed it on the way.
  JointVector far = rest.position;
  far[2] = 0.4;  // 1.0 rad from joint 2's -0.6
  // Differs from home in joint 0 alone. It gives the cases about times and velocities a second
  // valid position.
  JointVector near = home;
  near[0] = 0.1;
  // Exactly the start position, so a waypoint at t=0 passes the check of its distance from the
  // start, and what remains to refuse is the missing time.
  JointVector near_j1 = rest.position;
  // The numbers follow from the minimum-jerk profile. Too fast: joint 2 goes 1.0 rad in 0.5 s, so
  // 1.875·1.0/0.5 = 3.75 rad/s halfway. Too much acceleration: 0.1 rad in 0.25 s peaks at
  // 5.77·0.1/0.0625 = 9.24 rad/s² about a fifth of the way in, while its 0.75 rad/s is well within
  // the limit. First point far from the start: home is 0.4 rad off at joint 1 and 0.6 rad at joint
  // 2, and the lower joint is the one named.
  const Case cases[] = {
      {"target out of range", move({0, 1.7, 0, 0, 0, 0}, 2),
       "joint 1 target 1.70 rad is outside -1.60..1.60"},
      {"too fast", move({0, 0.4, 0.4, 0, 0.3, 0}, 0.5),
       "joint 2 velocity 3.75 rad/s at t=0.25 s exceeds 2.00"},
      {"too much acceleration", move({0.1, 0.4, -0.6, 0, 0.3, 0}, 0.25),
       "joint 0 acceleration 9.24 rad/s² at t=0.05 s exceeds 8.00"},
      {"NaN target", move({0, kNaN, 0, 0, 0, 0}, 2), "joint 1 target is not a finite number"},
      {"short target", move({0, 0, 0, 0, 0}, 2), "target has 5 values, expected 6"},
      {"no time", move({0, 0, 0, 0, 0, 0}, 0), "duration 0.00 s is not a positive number of seconds"},
      {"NaN time", move({0, 0, 0, 0, 0, 0}, kNaN), "duration nan s is not a positive number of seconds"},
      {"waypoint out of range", trajectory({point(1, {0, 1.7, 0, 0, 0, 0})}),
       "joint 1 position 1.70 rad at t=1.00 s is outside -1.60..1.60"},
      {"waypoints too fast", trajectory({point(0.5, far)}), "joint 2 velocity"},
      {"NaN position", trajectory({point(1, {0, 0, kNaN, 0, 0, 0})}),
       "point 0: joint 2 position is not a finite number"},
      {"NaN velocity", trajectory({point(1, home, {0, 0, 0, kNaN, 0, 0}), point(2, home, home)}),
       "point 0: joint 3 velocity is not a finite number"},
      {"five positions", trajectory({{1, {0, 0, 0, 0, 0}, {}}}), "point 0 has 5 positions, expected 6"},
      {"seven velocities", trajectory({{1, std::vector<double>(6), std::vector<double>(7)}}),
       "point 0 has 7 velocities, expected 6"},
      {"velocities on some points", trajectory({point(1, near, home), point(2, home)}),
       "point 1 has no velocities and point 0 has: give them on every point or on none"},
      {"times not increasing", trajectory({point(1, near), point(1, home)}),
       "point 1: time 1.000 s is not after point 0's 1.000 s"},
      {"times going back", trajectory({point(1, near), point(2, home), point(1.5, near)}),
       "point 2: time 1.500 s is not after point 1's 2.000 s"},
      {"negative time", trajectory({point(-0.1, home)}),
       "point 0: time -0.10 s is not a time from the start"},
      {"NaN time", trajectory({point(kNaN, home)}), "point 0: time nan s is not a time from the start"},
      {"not at rest at the end", trajectory({point(1, near, {0, 0, 0.3, 0, 0, 0})}),
       "point 0: joint 2 velocity 0.30 rad/s at the end: a trajectory ends at rest"},
      {"no waypoints", trajectory({}), "the trajectory has no waypoints"},
      {"only t=0", trajectory({point(0, near_j1)}),
       "the last waypoint is at t=0: a trajectory needs time to move"},
      {"first point far from the start", trajectory({point(0, home), point(1, home)}),
       "point 0 at t=0: joint 1 position 0.00 rad is 0.40 rad from the start 0.40, more than 0.25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reason = reason_of(c.planned);
    // An expected reason that ends in "velocity" or contains no " rad" is compared as a prefix, so
    // "joint 2 velocity" leaves the value and time open. The others must match in full. The prefix
    // comparison prints the whole reason when it fails, since the shortened text would hide the
    // rest.
    if (c.reason.ends_with("velocity") || c.reason.find(" rad") == std::string::npos)
      EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason) << reason;
    else
      EXPECT_EQ(reason, c.reason);
  }
}

TEST(Refusals, UnusableLimits) {
  struct Case {
    const char* name;
    void (*spoil)(Limits&);
    const char* reason;
  };
  const Case cases[] = {
      {"empty range",
       [](Limits& l) {
         l.joints[3].min_position = 1;
         l.joints[3].max_position = 1;
       },
       "limits: joint 3 position range 1.00..1.00 is empty"},
      {"no velocity", [](Limits& l) { l.joints[0].max_velocity = 0; },
       "limits: joint 0 max_velocity 0.00 rad/s must be above 0"},
      {"negative acceleration", [](Limits& l) { l.joints[5].max_acceleration = -8; },
       "limits: joint 5 max_acceleration -8.00 rad/s² must be above 0"},
      {"NaN", [](Limits& l) { l.gripper.max_acceleration = kNaN; },
       "limits: gripper max_acceleration is not a finite number"},
      {"no tracking bound", [](Limits& l) { l.max_tracking_error = 0; },
       "limits: max_tracking_error must be a number above 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits;
    c.spoil(limits);
    EXPECT_EQ(checkLimits(limits), c.reason);
    EXPECT_EQ(reason_of(planMove(at_rest({}), JointVector{}, 1, limits)), c.reason);
  }
  EXPECT_EQ(checkLimits(Limits{}), "");
}

TEST(Refusals, AJointOutsideItsRangeMayComeBackButNotGoFartherOut) {
  const Sample outside = at_rest({0, 1.8, 0, 0, 0, 0});  // joint 1's range ends at 1.6
  // The path begins at 1.8, beyond the range, yet heads inward all the way. Were this refused, an
  // arm found outside its range could not be moved back by a plan.
  EXPECT_EQ(reason_of(planMove(outside, JointVector{0, 1.2, 0, 0, 0, 0}, 2, Limits{})), "accepted");
  // Only 0.1 rad in 1 s, so speed and acceleration give no cause to refuse. The reason names the
  // farthest point, 1.90 at the end, and not the 1.80 at which the joint already stood.
  const std::vector<Waypoint> farther{point(1, {0, 1.9, 0, 0, 0, 0})};
  EXPECT_EQ(reason_of(planTrajectory(outside, farther, Limits{})),
            "joint 1 position 1.90 rad at t=1.00 s is outside -1.60..1.60");
}

// planStop returns a Plan and not a PlanOrReason: stopping can't be refused, so the test checks
// the result against the limits itself. Where the joints come to rest is left open; only the
// standstill is required.
TEST(StopPlan, BrakesToRestWithinTheLimitsFromWhereItIs) {
  Limits limits;
  Sample moving = at_rest({0.5, 0.2, -0.3, 0.1, 0, 0});
  moving.velocity = {1.8, -1.5, 0.5, 2.5, 0, -3};
  moving.acceleration = {4, 0, -8, 0, 10, 0};
  const Plan plan = planStop(moving, limits);
  EXPECT_EQ(checkPlan(plan, limits), "");
  const Sample begin = plan.sample(0), end = plan.sample(plan.duration());
  for (size_t j = 0; j < kJointCount; ++j) {
    EXPECT_NEAR(begin.position[j], moving.position[j], kEps);
    EXPECT_NEAR(begin.velocity[j], moving.velocity[j], kEps);
    EXPECT_NEAR(end.velocity[j], 0, kEps);
    EXPECT_NEAR(end.acceleration[j], 0, kEps);
  }
  // The hardest braker sets the time: 1.5·v/a, stretched a little for the acceleration it had.
  EXPECT_GE(plan.duration(), 1.5 * 1.8 / 8);
  // Joint 0 sets the time with 1.8 rad/s against 8 rad/s². A velocity that falls smoothly to zero
  // has its steepest slope at 1.5·v/T, hence at least 1.5·1.8/8 = 0.3375 s; the stretch may at
  // most double that, to 0.675 s.
  EXPECT_LE(plan.duration(), 1.5 * 1.8 / 8 * 2);

  // An arm already at rest still gets a plan with a positive duration, not an empty one.
  EXPECT_DOUBLE_EQ(planStop(at_rest({}), limits).duration(), 0.05);
}

// Joint 1 ends right on its bound of 1.6 rad and peaks at 1.875·1.6/1.5 = 2.0 rad/s. A stop begun
// late in the move therefore has little range left to brake in, and it inherits the move's
// acceleration as well.
TEST(StopPlan, AnywhereOnAMoveToTheEdgeOfTheRangeStaysWithinTheLimits) {
  const Limits limits;
  // Joint 1 at its velocity limit halfway.
  const Plan move = plan_of(planMove(at_rest({}), JointVector{1.2, 1.6, -1.4, 2.0, 1.8, 2.0}, 1.5, limits));
  for (double t = 0; t <= move.duration(); t += 0.1) {
    SCOPED_TRACE(t);
    EXPECT_EQ(checkPlan(planStop(move.sample(t), limits), limits), "");
  }
}

TEST(Follower, ChasesAJumpWithinItsLimitsAndStopsAtTheTarget) {
  const JointLimits limits{-1, 1, 2, 8};
  Follower follower(limits, -0.5);
  const double dt = 0.002;
  double previous_velocity = 0, peak_velocity = 0, peak_position = -1;
  // 2000 steps are 4 s, while the chase of 1.2 rad needs about 0.85 s. The rest of the time shows
  // that the follower stays on the target once there.
  for (int step = 0; step < 2000; ++step) {
    const Follower::State state = follower.step(0.7, 0, dt);
    EXPECT_LE(std::abs(state.velocity), limits.max_velocity + kEps);
    // The acceleration limit as seen between two steps: 8 rad/s² over 2 ms allows 0.016 rad/s of
    // change.
    EXPECT_LE(std::abs(state.velocity - previous_velocity), limits.max_acceleration * dt + kEps);
    previous_velocity = state.velocity;
    peak_velocity = std::max(peak_velocity, state.velocity);
    peak_position = std::max(peak_position, state.position);
  }
  EXPECT_NEAR(follower.state().position, 0.7, 1e-6);
  EXPECT_NEAR(follower.state().velocity, 0, 1e-6);
  EXPECT_DOUBLE_EQ(peak_velocity, 2.0);  // 1.2 rad is long enough to reach the velocity limit
  EXPECT_LT(peak_position, 0.7 + 0.001);
}

TEST(Follower, TracksATargetMovingWithinTheLimitsWithLittleLag) {
  const JointLimits limits{-2, 2, 2, 8};
  Follower follower(limits, 0);
  const double dt = 0.002, speed = 1.0;
  double worst_late_error = 0;
  for (int step = 1; step <= 1000; ++step) {
    // Step 1000 puts the target at 2.0 rad, just on the end of the range, so the range never holds
    // the follower back.
    const double target = speed * step * dt;
    const Follower::State state = follower.step(target, speed, dt);
    if (step > 250) worst_late_error = std::max(worst_late_error, std::abs(target - state.position));
  }
  EXPECT_LT(worst_late_error, 0.005);  // after half a second of catching up: within 5 mrad
}

TEST(Follower, StaysInItsRangeAndBrakes) {
  const JointLimits limits{-1, 1, 2, 8};
  Follower inside(limits, 0.9);
  // The range has to win over both the target and the target's velocity, which points farther out.
  for (int step = 0; step < 500; ++step) inside.step(3, 2, 0.002);  // a leader far beyond the range
  EXPECT_LE(inside.state().position, 1.0);

  Follower outside(limits, 1.3);  // starts beyond the range: comes back in, never farther out
  double farthest = 1.3;
  for (int step = 0; step < 1000; ++step) farthest = std::max(farthest, outside.step(1.5, 0, 0.002).position);
  // farthest begins at 1.3, so equality means that no step went beyond the starting position, even
  // though the target of 1.5 lies farther out.
  EXPECT_DOUBLE_EQ(farthest, 1.3);
  EXPECT_NEAR(outside.state().position, 1.0, 1e-6);

  Follower moving(limits, -1);
  for (int step = 0; step < 200; ++step) moving.step(1, 0, 0.002);  // up to speed
  // 200 steps are 0.4 s, enough to reach 2 rad/s after 0.25 s and still far from where braking for
  // the target would begin. The ASSERT keeps the braking loop below from passing without having
  // braked.
  ASSERT_GT(moving.state().velocity, 1.5);
  int steps = 0;
  // Ends only when brake() has brought the velocity to zero. Each call may take off at most 0.016
  // rad/s, so 2 rad/s needs 2/8/0.002 = 125 steps, with one more allowed for rounding.
  for (double before = moving.state().velocity; moving.state().velocity > 0; ++steps) {
    EXPECT_LE(before - moving.brake(0.002).velocity, 8 * 0.002 + kEps);
    before = moving.state().velocity;
  }
  EXPECT_LE(steps, int(std::ceil(2.0 / 8 / 0.002)) + 1);
}

// Single-joint chases against the least time their limits allow, worked out by hand from the
// textbook profiles (accelerate, cruise, brake; braking first when moving away or too fast).
struct ChaseCase {
  const char* name;
  double position, velocity, target;
  double least_time;       // s
  bool passes_the_target;  // moving too fast to stop short of it: brakes through and comes back
};

TEST(OnlineGenerator, ReachesAStandingTargetInTheLeastTimeItsLimitsAllowWithoutOvershoot) {
  const JointLimits limits{-2.6, 2.6, 2, 8};  // braking from 2 rad/s: 0.25 s over 0.25 rad
  // Speeding up to 2 rad/s and braking from it each take 0.25 s and 0.25 rad, so a trapezoid over
  // d takes d/2 + 0.25 s: 0.85 s for 1.2 rad. Over 0.2 rad the cap is not reached, leaving a
  // triangle of 2·√(0.2/8) = 0.316 s. From 1 rad/s, 0.125 s and 0.1875 rad go to speeding up, and
  // 0.0625 rad remains for the cruise. Too fast: the joint stops at 0.25, then returns 0.15 rad.
  const ChaseCase cases[] = {
      {"trapezoid from rest", 0, 0, 1.2, 1.2 / 2 + 2.0 / 8, false},
      {"trapezoid downwards", 0.5, 0, -0.7, 1.2 / 2 + 2.0 / 8, false},
      {"triangle from rest", 0, 0, 0.2, 2 * std::sqrt(0.2 / 8), false},
      {"at full speed, exactly the braking distance", 0, 2, 0.25, 0.25, false},
      {"at full speed, cruise then brake", 0, 2, 1.0, 0.75 / 2 + 0.25, false},
      {"speeding up to the cap from 1 rad/s", 0, 1, 0.5, 0.125 + 0.0625 / 2 + 0.25, false},
      {"moving away: stop, then a trapezoid back", 0, -2, 0.5, 0.25 + 0.75 / 2 + 0.25, false},
      {"too fast to stop short: through and back", 0, 2, 0.1, 0.25 + 2 * std::sqrt(0.15 / 8), true},
      {"already there", 0.3, 0, 0.3, 0, false},
  };
  const double dt = 0.001;
  for (const ChaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact profile is checked before the follower that is stepped along it, so a failure
    // tells an error in the maths from one in the stepping.
    const RestProfile exact =
        restProfile({c.position, c.velocity}, c.target, limits.max_velocity, limits.max_velocity, 8);
    EXPECT_NEAR(exact.total(), c.least_time, 1e-9);

    Follower follower(limits, Follower::State{c.position, c.velocity});
    // The sense in which passing the target counts as overshoot. In the case that starts out
    // moving away, the detour is on the other side and so is not taken for one.
    const double direction = c.target >= c.position ? 1 : -1;
    // Starts from the case's own velocity, so that the change in the first step is held to the
    // acceleration limit too.
    double previous = c.velocity, farthest = c.position;
    int steps = 0;
    // Asks for exact equality: the follower has to land on the target and stand still, not creep
    // towards it. The cap of 10000 steps, 10 s, ends the loop if it never does. A follower that is
    // already there takes no step.
    while ((follower.state().position != c.target || follower.state().velocity != 0) && steps < 10000) {
      const Follower::State state = follower.step(c.target, 0, dt);
      ++steps;
      EXPECT_LE(std::abs(state.velocity), limits.max_velocity + kEps);
      EXPECT_LE(std::abs(state.velocity - previous), limits.max_acceleration * dt + kEps) << "step " << steps;
      previous = state.velocity;
      farthest = direction > 0 ? std::max(farthest, state.position) : std::min(farthest, state.position);
    }
    // Sampled every millisecond, the arrival is the first sample at or after the exact time.
    EXPECT_NEAR(steps * dt, c.least_time, dt);
    // Never sooner than the least time either, which would mean that a limit had been broken. The
    // triangle's 0.3162 s, for instance, must be seen at step 317.
    EXPECT_GE(steps * dt, c.least_time - kEps);
    if (c.passes_the_target)
      EXPECT_NEAR(farthest, c.position + c.velocity * c.velocity / 16, 1e-6);  // where braking ends
    else
      EXPECT_LE(direction * (farthest - c.target), kEps);
  }
}

TEST(OnlineGenerator, AMultiJointStepArrivesOnEveryJointTogetherInTheSlowestJointsLeastTime) {
  std::vector<Follower> followers;
  for (const JointLimits& limits : kDefaultJointLimits) followers.emplace_back(limits, 0.0);
  // A moving joint has to fit in with the others as well; this one is heading away from its target
  // of -0.4 and must turn round first.
  followers[4] = Follower(kDefaultJointLimits[4], Follower::State{0, 1.5});  // one joint already moving
  const JointVector targets{1.2, -0.3, 0.05, 0.8, -0.4, 0};
  // Joint 0 is the slowest: 1.2 rad at 2 rad/s and 8 rad/s².
  const double slowest = 1.2 / 2 + 2.0 / 8;
  const double dt = 0.001;
  std::array<int, kJointCount> arrived{};
  // Must agree with the followers' starting velocities, joint 4's 1.5 rad/s included, or the first
  // step would look like a forbidden jump.
  std::array<double, kJointCount> previous{0, 0, 0, 0, 1.5, 0};
  for (int step = 1; step <= 2000; ++step) {
    stepTogether(followers, targets, {}, dt);
    for (size_t joint = 0; joint < kJointCount; ++joint) {
      const Follower::State& state = followers[joint].state();
      const JointLimits& limits = kDefaultJointLimits[joint];
      EXPECT_LE(std::abs(state.velocity), limits.max_velocity + kEps);
      // Arriving within 0.1 µs of the exact end counts as there: a rounding's worth of acceleration.
      EXPECT_LE(std::abs(state.velocity - previous[joint]), limits.max_acceleration * (dt + 1e-7));
      previous[joint] = state.velocity;
      const bool there = state.position == targets[joint] && state.velocity == 0;
      // Keeps the first step of the current stay at the target. The next line clears it when the
      // joint leaves, so merely passing through does not count as arriving.
      if (there && arrived[joint] == 0) arrived[joint] = step;
      if (!there) arrived[joint] = 0;
    }
  }
  // Leaves out the last joint, whose target is where it already stands; it is checked on its own
  // below. The others must all arrive at 0.85 s, though alone the shorter moves could be over
  // sooner.
  for (size_t joint = 0; joint + 1 < kJointCount; ++joint) {
    SCOPED_TRACE(joint);
    EXPECT_NEAR(arrived[joint] * dt, slowest, 1.5 * dt);
  }
  EXPECT_EQ(arrived[5], 1);  // a joint with nowhere to go stays where it is
}

TEST(OnlineGenerator, FollowsATargetMovingAtConstantSpeedWithoutLagOnceCaughtUp) {
  const JointLimits limits{-2.6, 2.6, 2, 8};
  Follower follower(limits, 0);
  const double dt = 0.001, speed = -1.2;
  double worst = 0;
  for (int step = 1; step <= 1500; ++step) {
    // Begins 0.3 rad from the follower and ends at -1.5 rad after 1.5 s, within the range
    // throughout.
    const double target = 0.3 + speed * step * dt;
    const Follower::State state = follower.step(target, speed, dt);
    // The catching up gets 0.8 s. From then on position and velocity must both match the target's,
    // so a constant offset fails as much as a wrong speed.
    if (step > 800)
      worst = std::max({worst, std::abs(target - state.position), std::abs(speed - state.velocity)});
  }
  EXPECT_LT(worst, 1e-9);
}

// A target that speeds up at most of the acceleration limit (a sine fed to a weak joint) leaves
// the chase only the rest: planned with the whole limit it overshoots and rings (0.27 rad here).
TEST(OnlineGenerator, FollowsATargetSpeedingUpAtMostOfTheAccelerationLimit) {
  const JointLimits limits{-2.6, 2.6, 2, 6};
  // The target's acceleration peaks at 0.5·π² = 4.93 rad/s², which leaves the chase about 1.07 of
  // the 6. Its speed peaks at 1.57 rad/s, below the limit of 2, so acceleration is the scarce
  // quantity here.
  const double dt = 0.001, amplitude = 0.5, omega = M_PI;  // peak acceleration 4.9 rad/s²
  Follower follower(limits, 0);
  double worst = 0, previous = 0;
  for (int step = 1; step <= 5000; ++step) {
    const double t = step * dt;
    const double x = amplitude * std::sin(omega * t), v = amplitude * omega * std::cos(omega * t);
    // The exact second derivative of the target, handed to step() so that the chase can tell how
    // much of the limit the target itself takes up.
    const double a = -amplitude * omega * omega * std::sin(omega * t);
    const Follower::State state = follower.step(x, v, dt, 0, a);
    EXPECT_LE(std::abs(state.velocity - previous), limits.max_acceleration * dt + kEps);
    previous = state.velocity;
    // The target starts at full speed while the follower stands still, so the first whole period
    // of 2 s is left for catching up.
    if (t > 2) worst = std::max(worst, std::abs(state.position - x));  // caught up from rest
  }
  EXPECT_LT(worst, 1e-6);
}

TEST(SetpointCheck, SaysWhyASetpointMayNotGoOut) {
  Measurement good;
  good.connected = true;
  good.age_s = 0.002;
  good.status.mode = uint8_t(usb::FirmwareMode::Session);
  good.status.q[1] = 0.4f;
  const JointVector on_target{0, 0.4, 0, 0, 0, 0};
  struct Case {
    const char* name;
    void (*change)(Measurement&, JointVector&);
    const char* reason;
  };
  const Case cases[] = {
      {"in order", [](Measurement&, JointVector&) {}, ""},
      {"device gone", [](Measurement& m, JointVector&) { m.connected = false; },
       "link lost: the device has gone or is silent, at t=1.25 s"},
      {"telemetry stale", [](Measurement& m, JointVector&) { m.age_s = 0.15; },
       "link lost: no ArmStatus for 0.15 s, at t=1.25 s"},
      {"emergency stop",
       [](Measurement& m, JointVector&) { m.status.mode = uint8_t(usb::FirmwareMode::EmergencyStop); },
       "the arm is not in its control session (firmware mode emergency stop), at t=1.25 s"},
      {"a mode the firmware has no name for", [](Measurement& m, JointVector&) { m.status.mode = 9; },
       "the arm is not in its control session (firmware mode unknown (9)), at t=1.25 s"},
      {"running away", [](Measurement& m, JointVector&) { m.status.dq[4] = -4.6f; },
       "joint 4 measured velocity -4.60 rad/s at t=1.25 s exceeds 4.50 (1.5 times its limit)"},
      {"lagging", [](Measurement&, JointVector& s) { s[1] = 0.7; },
       "joint 1 tracking error 0.30 rad at t=1.25 s exceeds 0.25"},
      {"at the bound", [](Measurement&, JointVector& s) { s[1] = 0.64; }, ""},
      {"NaN set-point", [](Measurement&, JointVector& s) { s[5] = kNaN; },
       "joint 5 tracking error nan rad at t=1.25 s exceeds 0.25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Measurement measured = good;
    JointVector setpoint = on_target;
    c.change(measured, setpoint);
    EXPECT_EQ(checkSetpoint(setpoint, measured, Limits{}, 1.25), c.reason);
  }
}

}  // namespace
}  // namespace movrek::motion

namespace movrek::motion {
namespace {

// Freedrive's wall for one joint of range ±2.4: limp inside, braked when it runs at an end faster
// than it could stop there, a stiff damped spring within the margin of the end.
TEST(FreedriveWall, LimpInsideBrakedOnAFastApproachASpringAtTheEnd) {
  const JointLimits range{-2.4, 2.4, 2, 8};
  struct Case {
    const char* name;
    double position, velocity;
    FreedriveSetpoint expected;
  };
  const double braked = std::sqrt(2 * kFreedriveWallDeceleration * 0.4);  // 0.4 rad from the end
  const Case cases[] = {
      {"still, inside", 0.5, 0, {0.5, 0, 0, 0.3}},
      {"fast, far from the end", 0, 5, {0, 0, 0, 0.3}},
      {"fast at the end", 2.0, 7, {2.0, braked, 0, kFreedriveWallKd}},
      {"fast away from the end", 2.0, -7, {2.0, 0, 0, 0.3}},
      {"fast at the lower end", -2.0, -7, {-2.0, -braked, 0, kFreedriveWallKd}},
      {"past the margin", 2.38, 0, {2.4 - kFreedriveEdgeMargin, 0, kFreedriveWallKp, kFreedriveWallKd}},
      {"past the lower end", -2.6, 1, {-2.4 + kFreedriveEdgeMargin, 0, kFreedriveWallKp, kFreedriveWallKd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FreedriveSetpoint got = freedriveSetpoint(range, 0.3, c.position, c.velocity);
    EXPECT_DOUBLE_EQ(got.position, c.expected.position);
    EXPECT_DOUBLE_EQ(got.velocity, c.expected.velocity);
    EXPECT_DOUBLE_EQ(got.kp, c.expected.kp);
    EXPECT_DOUBLE_EQ(got.kd, c.expected.kd);
  }
}

}  // namespace
}  // namespace movrek::motion
