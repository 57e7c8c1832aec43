// Helpers for the Cartesian tests on an in-process virtual arm.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include "motion/motion_test_support.hpp"
#include "movrek/motion/runner.hpp"

namespace movrek::model::testing {

using namespace std::chrono_literals;

// Forward, away from the base's axis and the wrist's alignment.
inline constexpr motion::JointVector kReaching{0.3, 0.6, 0.9, 0.2, 0.8, 0};

// Moves the arm to `q` with `runner` and waits until it is measured there (within 2 mrad); then
// forgets what the virtual arm received so far.
inline void settleAt(motion::Runner& runner, usb::testing::VirtualArm& sim, const motion::JointVector& q) {
  ASSERT_EQ(runner.moveTo(q, 2.0), "");
  ASSERT_TRUE(runner.wait(5s));
  ASSERT_TRUE(usb::testing::eventually([&] {
    const motion::JointVector measured = motion::testing::measured_positions(sim);
    for (size_t j = 0; j < q.size(); ++j)
      if (std::abs(measured[j] - q[j]) > 0.002) return false;
    return true;
  }));
  sim.clear_received();
}

}  // namespace movrek::model::testing
