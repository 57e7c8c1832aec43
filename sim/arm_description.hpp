// The virtual arm's description (description/movrek_arm.urdf and movrek_arm_dynamics.txt), as
// the build read them.
#pragma once

namespace movrek::sim {

extern const char* const kArmUrdf;
extern const char* const kArmDynamics;

}  // namespace movrek::sim
