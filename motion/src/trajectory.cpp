#include "movrek/motion/trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "text.hpp"

namespace movrek::motion {
namespace {

constexpr size_t kJoints = usb::kJointCount;
// The extremes of a piece are found to within kRootWidth seconds (bisection: at most this many halvings).
constexpr double kRootWidth = 1e-9;
constexpr int kRootBisections = 80;
// The longest piece: its duration in milliseconds must fit an int (about 24.8 days).
constexpr double kLongestPieceSeconds = std::numeric_limits<int>::max() / 1000.0;
constexpr double kMinStopSeconds = 0.05;
constexpr double kStopStretch = 1.25;  // a stop that brakes too hard is tried this much longer
constexpr int kStopAttempts = 8;
// A plan made exactly at a limit is within it, whatever the rounding.
constexpr double kSlack = 1e-9;
constexpr double kRestVelocity = 1e-6;  // rad/s: a final waypoint velocity below this is rest

using Coefficients = std::array<double, 6>;

struct Derivatives {
  double position, velocity, acceleration;
};

double value_at(const Coefficients& c, double t) {
  return c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * (c[4] + t * c[5]))));
}

Derivatives evaluate(const Coefficients& c, double t) {
  return {value_at(c, t), c[1] + t * (2 * c[2] + t * (3 * c[3] + t * (4 * c[4] + t * 5 * c[5]))),
          2 * c[2] + t * (6 * c[3] + t * (12 * c[4] + t * 20 * c[5]))};
}

// The quintic from position p0, velocity v0, acceleration a0 to rest at p1, T seconds later.
Coefficients quintic_to_rest(double p0, double v0, double a0, double p1, double T) {
  const double h = p1 - p0, T2 = T * T, T3 = T2 * T;
  return {p0,
          v0,
          a0 / 2,
          (20 * h - 12 * v0 * T - 3 * a0 * T2) / (2 * T3),
          (-30 * h + 16 * v0 * T + 3 * a0 * T2) / (2 * T3 * T),
          (12 * h - 6 * v0 * T - a0 * T2) / (2 * T3 * T2)};
}

// The cubic from (p0, v0) to (p1, v1) in T seconds.
Coefficients hermite(double p0, double v0, double p1, double v1, double T) {
  const double slope = (p1 - p0) / T;
  return {p0, v0, (3 * slope - 2 * v0 - v1) / T, (v0 + v1 - 2 * slope) / (T * T), 0, 0};
}

// The knot velocities of the cubic spline through (t, y) with continuous acceleration, the first
// and last given: h1·m[i-1] + 2(h0+h1)·m[i] + h0·m[i+1] = 3(h1·d0 + h0·d1) at every inner knot,
// a tridiagonal system, solved by elimination.
std::vector<double> spline_velocities(const std::vector<double>& t, const std::vector<double>& y,
                                      double first, double last) {
  const size_t n = t.size();
  std::vector<double> m(n), upper(n), rhs(n);
  m.front() = first;
  m.back() = last;
  for (size_t i = 1; i + 1 < n; ++i) {
    const double h0 = t[i] - t[i - 1], h1 = t[i + 1] - t[i];
    const double lower = h1, up = i + 2 < n ? h0 : 0;
    double diagonal = 2 * (h0 + h1);
    double right = 3 * (h1 * (y[i] - y[i - 1]) / h0 + h0 * (y[i + 1] - y[i]) / h1);
    if (i == 1) {
      right -= lower * first;
    } else {
      diagonal -= lower * upper[i - 1];
      right -= lower * rhs[i - 1];
    }
    if (i + 2 == n) right -= h0 * last;
    upper[i] = up / diagonal;
    rhs[i] = right / diagonal;
  }
  for (size_t i = n - 2; i >= 1 && i + 1 < n; --i) m[i] = rhs[i] - upper[i] * m[i + 1];
  return m;
}

// The times in (0, T) where the polynomial changes sign, in order (at most five). Between two
// neighbouring roots of its derivative it is monotone, so each such interval holds at most one
// root, found by bisection.
struct Roots {
  std::array<double, 5> t{};
  size_t count = 0;
  void add(double time) { t[count++] = time; }
};

Coefficients derivative(const Coefficients& c) {
  return {c[1], 2 * c[2], 3 * c[3], 4 * c[4], 5 * c[5], 0};
}

Roots roots_within(const Coefficients& c, double T, int degree = 5) {
  Roots roots;
  if (degree <= 1) {
    if (c[1] != 0 && -c[0] / c[1] > 0 && -c[0] / c[1] < T) roots.add(-c[0] / c[1]);
    return roots;
  }
  const Roots turns = roots_within(derivative(c), T, degree - 1);
  double a = 0, fa = value_at(c, 0);
  for (size_t i = 0; i <= turns.count; ++i) {
    const double b = i < turns.count ? turns.t[i] : T;
    const double fb = value_at(c, b);
    if ((fa < 0 && fb > 0) || (fa > 0 && fb < 0)) {
      double low = a, high = b;
      for (int step = 0; step < kRootBisections && high - low > kRootWidth; ++step) {
        const double middle = (low + high) / 2;
        ((value_at(c, middle) < 0) == (fa < 0) ? low : high) = middle;
      }
      roots.add((low + high) / 2);
    } else if (fb == 0 && i < turns.count) {
      roots.add(b);
    }
    a = b;
    fa = fb;
  }
  return roots;
}

// Calls visit(t, joint, derivatives) at both ends of every piece and wherever the position, the
// velocity or the acceleration of a joint turns within it: every extreme of each is among these,
// so a check costs the same whatever the pieces' lengths.
template <class Visit>
void scan(const Plan& plan, Visit&& visit) {
  for (const Plan::Piece& piece : plan.pieces()) {
    for (size_t joint = 0; joint < kJoints; ++joint) {
      const Coefficients& c = piece.coefficients[joint];
      const auto at = [&](double tau) { visit(piece.start_s + tau, joint, evaluate(c, tau)); };
      at(0);
      at(piece.duration_s);
      Coefficients turning = c;
      for (int order = 0; order < 3; ++order) {
        turning = derivative(turning);
        const Roots roots = roots_within(turning, piece.duration_s, 4 - order);
        for (size_t k = 0; k < roots.count; ++k) at(roots.t[k]);
      }
    }
  }
}

// The largest breach of one limit: by how much, the value and when.
struct Breach {
  double excess = 0;
  double value = 0;
  double t = 0;

  void note(double new_excess, double new_value, double new_t) {
    if (new_excess > excess) *this = {new_excess, new_value, new_t};
  }
  bool breached(double limit) const { return excess > kSlack * std::max(1.0, std::abs(limit)); }
};

double peak_acceleration_ratio(const Plan& plan, const Limits& limits) {
  double peak = 0;
  scan(plan, [&](double, size_t joint, const Derivatives& d) {
    peak = std::max(peak, std::abs(d.acceleration) / limits.joints[joint].max_acceleration);
  });
  return peak;
}

std::string check_waypoints(std::span<const Waypoint> waypoints) {
  if (waypoints.empty()) return "the trajectory has no waypoints";
  const bool with_velocities = !waypoints.front().velocities.empty();
  for (size_t i = 0; i < waypoints.size(); ++i) {
    const Waypoint& point = waypoints[i];
    if (point.positions.size() != kJoints)
      return printed("point %zu has %zu positions, expected %zu", i, point.positions.size(), kJoints);
    if (point.velocities.empty() == with_velocities)
      return printed("point %zu %s velocities and point 0 %s: give them on every point or on none", i,
                     with_velocities ? "has no" : "has", with_velocities ? "has" : "has none");
    if (with_velocities && point.velocities.size() != kJoints)
      return printed("point %zu has %zu velocities, expected %zu", i, point.velocities.size(), kJoints);
    for (size_t joint = 0; joint < kJoints; ++joint) {
      if (!std::isfinite(point.positions[joint]))
        return printed("point %zu: joint %zu position is not a finite number", i, joint);
      if (with_velocities && !std::isfinite(point.velocities[joint]))
        return printed("point %zu: joint %zu velocity is not a finite number", i, joint);
    }
    if (!std::isfinite(point.time_s) || point.time_s < 0)
      return printed("point %zu: time %.2f s is not a time from the start", i, point.time_s);
    if (i > 0 && !(point.time_s > waypoints[i - 1].time_s))
      return printed("point %zu: time %.3f s is not after point %zu's %.3f s", i, point.time_s, i - 1,
                     waypoints[i - 1].time_s);
  }
  const Waypoint& last = waypoints.back();
  for (size_t joint = 0; with_velocities && joint < kJoints; ++joint)
    if (std::abs(last.velocities[joint]) > kRestVelocity)
      return printed("point %zu: joint %zu velocity %.2f rad/s at the end: a trajectory ends at rest",
                     waypoints.size() - 1, joint, last.velocities[joint]);
  if (last.time_s == 0) return "the last waypoint is at t=0: a trajectory needs time to move";
  return {};
}

PlanOrReason checked(Plan plan, const Limits& limits) {
  if (std::string reason = checkPlan(plan, limits); !reason.empty()) return reason;
  return plan;
}

}  // namespace

Sample Plan::sample(double t) const {
  Sample sample;
  if (pieces_.empty()) return sample;
  t = std::clamp(t, 0.0, duration());
  const auto after = std::upper_bound(pieces_.begin(), pieces_.end(), t,
                                      [](double time, const Piece& piece) { return time < piece.start_s; });
  const Piece& piece = after == pieces_.begin() ? pieces_.front() : *std::prev(after);
  const double tau = std::min(t - piece.start_s, piece.duration_s);
  for (size_t joint = 0; joint < kJoints; ++joint) {
    const Derivatives d = evaluate(piece.coefficients[joint], tau);
    sample.position[joint] = d.position;
    sample.velocity[joint] = d.velocity;
    sample.acceleration[joint] = d.acceleration;
  }
  return sample;
}

std::string checkPlan(const Plan& plan, const Limits& limits) {
  if (plan.pieces().empty()) return {};
  for (const Plan::Piece& piece : plan.pieces())
    if (!(piece.duration_s <= kLongestPieceSeconds))
      return printed("the piece from t=%.3f s to t=%.3f s lasts longer than a piece may, %.3f s",
                     piece.start_s, piece.start_s + piece.duration_s, kLongestPieceSeconds);
  const Sample start = plan.sample(0);
  struct Breaches {
    Breach position, velocity, acceleration;
  };
  std::array<Breaches, kJoints> breaches{};
  scan(plan, [&](double t, size_t joint, const Derivatives& d) {
    const JointLimits& limit = limits.joints[joint];
    // A joint that starts outside its range may move back into it, but no farther out.
    const double low = std::min(limit.min_position, start.position[joint]);
    const double high = std::max(limit.max_position, start.position[joint]);
    Breaches& breach = breaches[joint];
    breach.position.note(std::max(low - d.position, d.position - high), d.position, t);
    breach.velocity.note(std::abs(d.velocity) - limit.max_velocity, d.velocity, t);
    breach.acceleration.note(std::abs(d.acceleration) - limit.max_acceleration, d.acceleration, t);
  });
  for (size_t joint = 0; joint < kJoints; ++joint) {
    const JointLimits& limit = limits.joints[joint];
    const Breaches& breach = breaches[joint];
    if (breach.position.breached(std::max(std::abs(limit.min_position), std::abs(limit.max_position))))
      return printed("joint %zu position %.2f rad at t=%.2f s is outside %.2f..%.2f", joint,
                     breach.position.value, breach.position.t, limit.min_position, limit.max_position);
    if (breach.velocity.breached(limit.max_velocity))
      return printed("joint %zu velocity %.2f rad/s at t=%.2f s exceeds %.2f", joint, breach.velocity.value,
                     breach.velocity.t, limit.max_velocity);
    if (breach.acceleration.breached(limit.max_acceleration))
      return printed("joint %zu acceleration %.2f rad/s² at t=%.2f s exceeds %.2f", joint,
                     breach.acceleration.value, breach.acceleration.t, limit.max_acceleration);
  }
  return {};
}

PlanOrReason planMove(const Sample& start, std::span<const double> target, double duration_s,
                      const Limits& limits) {
  if (std::string reason = checkLimits(limits); !reason.empty()) return reason;
  if (target.size() != kJoints) return printed("target has %zu values, expected %zu", target.size(), kJoints);
  for (size_t joint = 0; joint < kJoints; ++joint)
    if (!std::isfinite(target[joint])) return printed("joint %zu target is not a finite number", joint);
  if (!std::isfinite(duration_s) || duration_s <= 0)
    return printed("duration %.2f s is not a positive number of seconds", duration_s);
  for (size_t joint = 0; joint < kJoints; ++joint) {
    const JointLimits& limit = limits.joints[joint];
    if (target[joint] < limit.min_position || target[joint] > limit.max_position)
      return printed("joint %zu target %.2f rad is outside %.2f..%.2f", joint, target[joint],
                     limit.min_position, limit.max_position);
  }
  Plan::Piece piece{0, duration_s, {}};
  for (size_t joint = 0; joint < kJoints; ++joint)
    piece.coefficients[joint] = quintic_to_rest(start.position[joint], start.velocity[joint],
                                                start.acceleration[joint], target[joint], duration_s);
  return checked(Plan({piece}), limits);
}

PlanOrReason planTrajectory(const Sample& start, std::span<const Waypoint> waypoints, const Limits& limits) {
  if (std::string reason = checkLimits(limits); !reason.empty()) return reason;
  if (std::string reason = check_waypoints(waypoints); !reason.empty()) return reason;
  const bool with_velocities = !waypoints.front().velocities.empty();

  // The knots: the start state, unless the first waypoint is at t=0 and takes its place.
  std::vector<double> times;
  std::array<std::vector<double>, kJoints> positions, velocities;
  const Waypoint& first = waypoints.front();
  if (first.time_s > 0) {
    times.push_back(0);
    for (size_t joint = 0; joint < kJoints; ++joint) {
      positions[joint].push_back(start.position[joint]);
      velocities[joint].push_back(start.velocity[joint]);
    }
  } else {
    for (size_t joint = 0; joint < kJoints; ++joint) {
      const double away = std::abs(first.positions[joint] - start.position[joint]);
      if (away > limits.max_tracking_error)
        return printed(
            "point 0 at t=0: joint %zu position %.2f rad is %.2f rad from the start %.2f, more than %.2f",
            joint, first.positions[joint], away, start.position[joint], limits.max_tracking_error);
    }
  }
  for (const Waypoint& point : waypoints) {
    times.push_back(point.time_s);
    for (size_t joint = 0; joint < kJoints; ++joint) {
      positions[joint].push_back(point.positions[joint]);
      velocities[joint].push_back(with_velocities ? point.velocities[joint] : 0);
    }
  }
  for (size_t joint = 0; joint < kJoints && !with_velocities; ++joint)
    velocities[joint] = spline_velocities(times, positions[joint], start.velocity[joint], 0);

  std::vector<Plan::Piece> pieces(times.size() - 1);
  for (size_t k = 0; k < pieces.size(); ++k) {
    pieces[k].start_s = times[k];
    pieces[k].duration_s = times[k + 1] - times[k];
    for (size_t joint = 0; joint < kJoints; ++joint)
      pieces[k].coefficients[joint] =
          hermite(positions[joint][k], velocities[joint][k], positions[joint][k + 1],
                  velocities[joint][k + 1], pieces[k].duration_s);
  }
  return checked(Plan(std::move(pieces)), limits);
}

Plan planStop(const Sample& state, const Limits& limits) {
  // From rest-acceleration, braking along a smooth step of velocity takes 1.5·v/a seconds at the
  // limit and covers half the distance the current velocity would.
  double duration = kMinStopSeconds;
  for (size_t joint = 0; joint < kJoints; ++joint)
    duration =
        std::max(duration, 1.5 * std::abs(state.velocity[joint]) / limits.joints[joint].max_acceleration);
  Plan plan;
  for (int attempt = 0; attempt < kStopAttempts; ++attempt, duration *= kStopStretch) {
    Plan::Piece piece{0, duration, {}};
    for (size_t joint = 0; joint < kJoints; ++joint) {
      const JointLimits& limit = limits.joints[joint];
      const double p = state.position[joint], v = state.velocity[joint];
      const double rest =
          std::clamp(p + v * duration / 2, std::min(limit.min_position, p), std::max(limit.max_position, p));
      piece.coefficients[joint] = quintic_to_rest(p, v, state.acceleration[joint], rest, duration);
    }
    plan = Plan({piece});
    // The acceleration it starts with can call for a little longer.
    if (peak_acceleration_ratio(plan, limits) <= 1 + kSlack) break;
  }
  return plan;
}

}  // namespace movrek::motion
