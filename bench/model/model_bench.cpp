// The arm's model per call (forward kinematics, Jacobian, gravity, inverse kinematics from a seed
// 0.3 rad away), a straight line's deviation, and the Cartesian servo's cost per target, each beside
// a floor of the same run: reading the clock twice (what a timed sample costs by itself), and for
// inverse kinematics one of its iterations' worth of work (forward kinematics and the Jacobian).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "model/reachable_poses.hpp"
#include "movrek/model/cartesian.hpp"
#include "movrek/model/cartesian_servo.hpp"
#include "movrek/model/model.hpp"

using namespace movrek::model;
using Clock = std::chrono::steady_clock;

namespace {

struct Percentiles {
  double p50, p99;
};

Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

template <class Call>
Percentiles timed(int samples, Call call) {
  std::vector<double> us;
  us.reserve(samples);
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    call(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return percentiles(std::move(us));
}

void row(const char* what, Percentiles p, Percentiles floor, const char* floor_name) {
  std::printf("| %s | %.3f | %.3f | %s %.3f / %.3f |\n", what, p.p50, p.p99, floor_name, floor.p50,
              floor.p99);
}

}  // namespace

int main() {
  Model model = std::get<Model>(Model::load());
  const int n = 1000;
  std::vector<JointVector> qs, seeds;
  std::vector<Pose> targets;
  for (const auto& pose : testing::reachable_poses(model, n, 11)) {
    qs.push_back(pose.joints);
    seeds.push_back(pose.seed);
    targets.push_back(pose.target);
  }
  double sink = 0;
  const Percentiles clock = timed(n * 10, [&](int) {});
  std::printf("| call (µs) | p50 | p99 | floor p50 / p99 |\n|---|---|---|---|\n");
  row("forward kinematics (tcp)",
      timed(n * 10, [&](int i) { sink += model.toolPose(qs[i % n]).position[0]; }), clock, "clock pair");
  row("Jacobian (tcp, base frame)", timed(n * 10, [&](int i) { sink += model.jacobian(qs[i % n])[3]; }),
      clock, "clock pair");
  row("gravity torques", timed(n * 10, [&](int i) { sink += model.gravity(qs[i % n])[1]; }), clock,
      "clock pair");
  row("mass matrix", timed(n * 10, [&](int i) { sink += model.massMatrix(qs[i % n])[1]; }), clock,
      "clock pair");
  const Percentiles iteration = timed(
      n * 10, [&](int i) { sink += model.toolPose(qs[i % n]).position[0] + model.jacobian(qs[i % n])[3]; });
  int solved = 0;
  const Percentiles ik = timed(n, [&](int i) { solved += model.solveIk(targets[i], seeds[i]).solved(); });
  row("inverse kinematics, seed 0.3 rad away", ik, iteration, "one iteration (FK + Jacobian)");
  std::printf("\ninverse kinematics solved %d of %d\n", solved, n);

  // A straight line at 0.1 m/s: the deviation of the plan's 1 ms samples from the line.
  const JointVector start{0.3, 0.6, 0.9, 0.2, 0.8, 0};
  const Pose from = model.toolPose(start);
  Pose to = from;
  to.position = {from.position[0] - 0.06, from.position[1] + 0.05, from.position[2] + 0.04};
  const auto plan_start = Clock::now();
  auto path = std::get<LinearPath>(planLinear(model, start, to, {.speed = 0.1}));
  const double plan_ms = std::chrono::duration<double, std::milli>(Clock::now() - plan_start).count();
  double worst = 0;
  for (double t = 0; t <= path.plan.duration(); t += 0.001) {
    const Pose at = model.toolPose(path.plan.sample(t).position);
    double along = 0, length2 = 0;
    Vector3 ab, ap;
    for (int k = 0; k < 3; ++k) {
      ab[k] = to.position[k] - from.position[k];
      ap[k] = at.position[k] - from.position[k];
      along += ab[k] * ap[k];
      length2 += ab[k] * ab[k];
    }
    const double s = std::clamp(along / length2, 0.0, 1.0);
    worst = std::max(worst, std::hypot(ap[0] - s * ab[0], ap[1] - s * ab[1], ap[2] - s * ab[2]));
  }
  std::printf(
      "move_l 0.087 m at 0.1 m/s: %.2f s, %zu waypoints planned in %.1f ms, largest deviation %.1f µm\n",
      path.plan.duration(), path.waypoints.size(), plan_ms, worst * 1e6);

  // The Cartesian servo's work per target (the joint servo's own tick is unchanged).
  CartesianTracker tracker(model, {});
  tracker.reset(start);
  const Percentiles per_target = timed(
      n * 5, [&](int i) { sink += tracker.toPose(interpolate(from, to, (i % 300) / 300.0)).joints[0]; });
  row("Cartesian servo, one pose target (4 damped steps)", per_target, iteration,
      "one iteration (FK + Jacobian)");
  return sink == 0.123456 ? 1 : 0;
}
