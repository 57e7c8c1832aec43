/*
 * Checks pose arithmetic: conversion to and from rpy and quaternions, composition, inverse,
 * interpolation and integration of a twist. Expected poses are themselves built with fromXyzRpy
 * and products, so the first test, which pins the angle convention with single turns of known
 * effect, underlies the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "movrek/model/pose.hpp"

namespace movrek::model {
namespace {

using std::numbers::pi;

// Compares rotation matrices element by element, so a quaternion and its negative, which are the
// same rotation, count as equal.
void expectNear(const Pose& a, const Pose& b, double tolerance = 1e-12) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a.position[i], b.position[i], tolerance) << "position " << i;
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(a.rotation[i], b.rotation[i], tolerance) << "rotation " << i;
}

// R = Rz(yaw)·Ry(pitch)·Rx(roll): each angle alone turns about its own base axis, and the three
// compose in that order.
TEST(Pose, RpyIsUrdfOrder) {
  const Pose yaw = Pose::fromXyzRpy({0, 0, 0, 0, 0, pi / 2});
  const Vector3 x_turned = yaw.apply({1, 0, 0});
  EXPECT_NEAR(x_turned[1], 1, 1e-15);
  const Pose pitch = Pose::fromXyzRpy({0, 0, 0, 0, pi / 2, 0});
  EXPECT_NEAR(pitch.apply({0, 0, 1})[0], 1, 1e-15);  // z onto x
  const Pose roll = Pose::fromXyzRpy({0, 0, 0, pi / 2, 0, 0});
  EXPECT_NEAR(roll.apply({0, 1, 0})[2], 1, 1e-15);  // y onto z
  const std::array<double, 6> rpy{0.1, -0.2, 0.3, 0.4, -0.5, 0.6};
  expectNear(Pose::fromXyzRpy(rpy), Pose::fromXyzRpy({0.1, -0.2, 0.3, 0, 0, 0.6}) *
                                        Pose::fromXyzRpy({0, 0, 0, 0, -0.5, 0}) *
                                        Pose::fromXyzRpy({0, 0, 0, 0.4, 0, 0}));
}

TEST(Pose, ConversionsRoundTrip) {
  // Pitch stays within ±π/2, where rpy is unique and the same angles must come back. The last row
  // puts roll and yaw close to ±π, where a wrong branch would show as a jump of 2π.
  for (const std::array<double, 6>& rpy : {std::array<double, 6>{0.1, -0.2, 0.3, 0.4, -0.5, 0.6},
                                           {0, 0, 0, -3.0, 1.2, 2.9},
                                           {1, 2, 3, pi - 0.01, -0.01, -pi + 0.02}}) {
    const Pose pose = Pose::fromXyzRpy(rpy);
    const auto back = pose.xyzRpy();
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(back[i], rpy[i], 1e-12) << i;
    expectNear(Pose::fromQuaternion(pose.position, pose.quaternion()), pose);
    expectNear(pose * pose.inverse(), Pose{});
  }
}

TEST(Pose, InterpolationAndIntegration) {
  const Pose a = Pose::fromXyzRpy({0, 0, 0, 0, 0, 0});
  const Pose b = Pose::fromXyzRpy({1, 0, 0, 0, 0, 2.0});
  // A quarter of the way is 0.25 m and 0.25 · 2.0 = 0.5 rad.
  expectNear(interpolate(a, b, 0.25), Pose::fromXyzRpy({0.25, 0, 0, 0, 0, 0.5}));
  expectNear(interpolate(a, b, 1), b);
  EXPECT_NEAR(angle(a, b), 2.0, 1e-12);
  EXPECT_NEAR(distance(a, b), 1.0, 1e-15);
  // Turning about the base's z versus the tool's own z, once the tool is pitched.
  const Pose pitched = Pose::fromXyzRpy({0, 0, 0, 0, pi / 2, 0});
  const Twist spin{0.1, 0, 0, 0, 0, 1.0};
  // Half a second at 1 rad/s turns 0.5 rad and at 0.1 m/s moves 0.05 m. A turn about the base's
  // axis multiplies on the left, one about the tool's own axis on the right, as for in_tool below.
  Pose in_base = Pose::fromXyzRpy({0, 0, 0, 0, 0, 0.5}) * pitched;
  in_base.position = {0.05, 0, 0};
  expectNear(integrate(pitched, spin, 0.5), in_base);
  Pose in_tool = pitched * Pose::fromXyzRpy({0, 0, 0, 0, 0, 0.5});
  in_tool.position = {0, 0, -0.05};  // the tool's x points down
  expectNear(integrate(pitched, spin, 0.5, true), in_tool);
}

}  // namespace
}  // namespace movrek::model
