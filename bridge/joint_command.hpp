// A sensor_msgs/JointState received on joint_command, read as an MIT set-point for the six joints.
#pragma once

#include <array>
#include <string>
#include <variant>

#include "ros2_types.h"

namespace movrek::bridge {

inline constexpr std::array<const char*, 7> kJointNames{"joint_0", "joint_1", "joint_2", "joint_3",
                                                        "joint_4", "joint_5", "gripper"};

struct SetPoint {
  std::array<float, 6> q{}, dq{}, tau{};
};

// The rules: position has six entries; velocity and effort have six or none (none reads as 0);
// every value is finite. Without names the entries are joint_0 to joint_5 in order; with names
// there are six, each a distinct joint_0..joint_5, and the entries are reordered by name.
// Anything else is refused with the reason, and nothing is sent.
std::variant<SetPoint, std::string> read_set_point(const sensor_msgs_msg_dds__JointState_& message);

}  // namespace movrek::bridge
