// Random joint positions within 95 % of each joint's range whose tool pose lies inside the
// workspace (poses Cartesian motion may reach), each with a seed 0.3 rad away on every joint: what
// the inverse kinematics' test and benchmark solve.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "movrek/model/model.hpp"

namespace movrek::model::testing {

struct ReachablePose {
  motion::JointVector joints;
  motion::JointVector seed;
  Pose target;
};

inline std::vector<ReachablePose> reachable_poses(Model& model, size_t count, uint32_t random_seed) {
  const auto& limits = model.limits().joints;
  std::mt19937 random(random_seed);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::vector<ReachablePose> poses;
  while (poses.size() < count) {
    ReachablePose pose;
    for (size_t j = 0; j < limits.size(); ++j) {
      const double middle = (limits[j].max_position + limits[j].min_position) / 2;
      const double half = (limits[j].max_position - limits[j].min_position) / 2;
      pose.joints[j] = middle + 0.95 * half * unit(random);
      pose.seed[j] = pose.joints[j] + 0.3 * (unit(random) > 0 ? 1 : -1);
    }
    pose.target = model.toolPose(pose.joints);
    if (model.workspace().contains(pose.target.position)) poses.push_back(pose);
  }
  return poses;
}

}  // namespace movrek::model::testing
