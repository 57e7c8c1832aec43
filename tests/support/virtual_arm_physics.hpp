// Test binaries that run in-process VirtualArms say once, before their first test, which model
// those arms run by default (the physical one where the build has MuJoCo); a test that needs the
// simple model's exact numbers sets SimOptions::physics itself and says why.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "sim/virtual_arm.hpp"

namespace movrek::testing {

class VirtualArmPhysics : public ::testing::Environment {
 public:
  void SetUp() override {
    const sim::VirtualArm arm;
    std::printf("[ virtual arm ] physics: %s%s%s\n", arm.physics(), arm.physics_note().empty() ? "" : " — ",
                arm.physics_note().c_str());
  }
};

inline ::testing::Environment* const kVirtualArmPhysics =
    ::testing::AddGlobalTestEnvironment(new VirtualArmPhysics);

}  // namespace movrek::testing
