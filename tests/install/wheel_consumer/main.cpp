// Calls into both wheels' libraries, so that a run path that misses either fails to start.
#include <cstdio>
#include <cstring>

#include <mujoco/mujoco.h>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

int main() {
  pinocchio::Model model;
  model.addJoint(0, pinocchio::JointModelRZ(), pinocchio::SE3::Identity(), "joint_0");
  const pinocchio::Data data(model);
  if (std::strcmp(mj_versionString(), "4.2.0") != 0 || model.nq != 1 || data.oMi.size() != 2) {
    std::printf("unexpected: MuJoCo %s, nq %d\n", mj_versionString(), model.nq);
    return 1;
  }
  std::printf("MuJoCo %s and Pinocchio (nq %d) loaded\n", mj_versionString(), model.nq);
  return 0;
}
