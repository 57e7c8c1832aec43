// The joint commands the bridge takes: a sensor_msgs/JointState received on joint_command, read as
// an MIT set-point for the six joints and, when it names the gripper, for the gripper; and a
// trajectory_msgs/JointTrajectory received on joint_trajectory, read as waypoints for the motion
// runner. Both match their entries to the joints by name, by the same rules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <movrek/motion/trajectory.hpp>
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

struct Trajectory {
  std::vector<motion::Waypoint> waypoints;  // by joint index; time_from_start as their times
  std::optional<int64_t> start_ns;          // header.stamp on the wall clock; none: on arrival
};

// joint_names follow read_set_point's rules for name, except that the gripper may not appear:
// trajectories move the six joints only. Every point has one position per name and as many
// velocities or none; accelerations and effort are not used; every value used is finite. A zero
// header.stamp starts the trajectory on arrival. Anything else is refused with the reason; what
// only the plan can tell (times that do not increase, velocities on some points only, the limits)
// is the motion runner's to refuse.
std::variant<Trajectory, std::string> read_trajectory(
    const trajectory_msgs_msg_dds__JointTrajectory_& message, const JointNames& names);

}  // namespace movrek::bridge
