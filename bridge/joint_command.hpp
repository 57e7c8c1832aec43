// A sensor_msgs/JointState received on joint_command, read as an MIT set-point for the six joints
// and, when it names the gripper, for the gripper.
#pragma once

#include <array>
#include <string>
#include <variant>

#include <movrek/usb/packets.hpp>

#include "ros2_types.h"

namespace movrek::bridge {

// The joint names the bridge publishes and accepts, by motor index: joint_0 ... joint_5 and
// gripper, each after the joint prefix.
using JointNames = std::array<std::string, usb::kMotorCount>;
JointNames joint_names(const std::string& prefix);

// By motor index; the gripper's values are meant only when `gripper` is set.
struct SetPoint {
  std::array<float, usb::kMotorCount> q{}, dq{}, tau{};
  bool gripper = false;
};

// The rules: with names, entries are matched by name: the six joints are required, the gripper
// is optional, other names are ignored (another arm's joints, say) and none of ours may appear
// twice; without names the entries are the six joints in order. position has one entry per name
// (six without names); velocity and effort as many or none (none reads as 0); every value used
// is finite. Anything else is refused with the reason, and nothing is sent.
std::variant<SetPoint, std::string> read_set_point(const sensor_msgs_msg_dds__JointState_& message,
                                                   const JointNames& names);

}  // namespace movrek::bridge
