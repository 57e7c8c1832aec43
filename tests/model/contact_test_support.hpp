// What the contact tests and contact_bench share: fast moves between targets clear of the table.
#pragma once

#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <utility>

#include "movrek/motion/runner.hpp"

namespace movrek::model::testing {

using motion::JointVector;

// Moves to `target` as fast as the limits allow (the shortest duration the runner accepts).
inline void moveFast(motion::Runner& runner, const JointVector& target) {
  for (double duration = 0.2; duration < 10; duration *= 1.1)
    if (runner.moveTo(target, duration).empty()) return;
  std::abort();  // none accepted: the limits cannot be what the targets assume
}

// Targets that keep the arm clear of the table and itself: the joints that carry the arm within a
// band above the table, the others over their whole range.
inline JointVector clearTarget(std::mt19937& random) {
  const auto& limits = motion::kDefaultJointLimits;
  const std::array<std::pair<double, double>, 6> band{{{limits[0].min_position, limits[0].max_position},
                                                       {-0.5, 0.5},
                                                       {-0.8, 0.8},
                                                       {limits[3].min_position, limits[3].max_position},
                                                       {-1.5, 1.5},
                                                       {limits[5].min_position, limits[5].max_position}}};
  JointVector q;
  for (size_t j = 0; j < 6; ++j)
    q[j] = std::uniform_real_distribution<double>(band[j].first, band[j].second)(random);
  return q;
}

// Every joint swung as q(t) = centre + amplitude·sin(ω t) about a pose clear of the table.
struct Sweep {
  JointVector centre{0, 0.5, -0.7, 0.2, 0.6, 0};
  JointVector amplitude{0.8, 0.5, 0.7, 1.0, 0.8, 1.2};
  double omega = 2 * std::numbers::pi * 0.7;  // rad/s: up to 6 rad/s² on the shoulder

  void at(double t, JointVector& q, JointVector& dq, JointVector& ddq) const {
    for (size_t j = 0; j < 6; ++j) {
      q[j] = centre[j] + amplitude[j] * std::sin(omega * t);
      dq[j] = amplitude[j] * omega * std::cos(omega * t);
      ddq[j] = -amplitude[j] * omega * omega * std::sin(omega * t);
    }
  }
};

}  // namespace movrek::model::testing
