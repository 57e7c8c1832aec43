// What a virtual arm's cameras look at: its physical model's world and the latest state.
#pragma once

#include <algorithm>

#include "sim/cameras.hpp"
#include "sim/virtual_arm.hpp"

namespace movrek::sim {

// `arm` must outlive the cameras; on the simple model the world's model is nullptr.
inline CameraWorld camera_world(const VirtualArm& arm) {
  return {arm.model(), [&arm, state = SceneState{}](std::span<mjtNum> qpos) mutable {
            arm.copy_scene_state(state);
            std::copy_n(state.qpos.begin(), std::min(state.qpos.size(), qpos.size()), qpos.begin());
          }};
}

}  // namespace movrek::sim
