/*
 * Turns a received message into arrays indexed by motor, or into a string that says why it cannot
 * be used. Both readers first let entry_order map each motor to its entry in the message, then
 * hand that map and the expected length to read_array for each field. The map has to succeed
 * first, since it tells which value belongs to which motor and which motors to skip. The first
 * reason found is returned in place of the result, so a caller never sees a half-filled one.
 */
#include "joint_command.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace movrek::bridge {
namespace {

using usb::kJointCount;
using usb::kMotorCount;

// Where each motor's value is in the message's arrays; none for a motor the message leaves out.
using EntryOfMotor = std::array<std::optional<uint32_t>, kMotorCount>;

// `field` names the message's list of names, for the reasons.
std::variant<EntryOfMotor, std::string> entry_order(const std::string& field,
                                                    const dds_sequence_string& message_names,
                                                    const JointNames& names) {
  EntryOfMotor entry_of_motor{};
  if (message_names._length == 0) {
    // The gripper keeps no entry here, so a message without names cannot command it.
    for (uint32_t joint = 0; joint < kJointCount; ++joint) entry_of_motor[joint] = joint;
    return entry_of_motor;
  }
  for (uint32_t entry = 0; entry < message_names._length; ++entry) {
    // A null pointer reads as an empty name, because building a std::string from null is
    // undefined.
    const std::string name = message_names._buffer[entry] ? message_names._buffer[entry] : "";
    // A name that is not ours gives kMotorCount, the index of end(). With the names gripper, lamp,
    // joint_0, motor 6 gets entry 0, lamp is passed over and motor 0 gets entry 2.
    const size_t motor = size_t(std::find(names.begin(), names.end(), name) - names.begin());
    if (motor == kMotorCount) continue;
    if (entry_of_motor[motor]) return "joint name '" + name + "' given twice";
    entry_of_motor[motor] = entry;
  }
  // The loop stops short of the gripper, which may be absent.
  for (size_t joint = 0; joint < kJointCount; ++joint)
    if (!entry_of_motor[joint]) return "joint '" + names[joint] + "' missing from " + field;
  return entry_of_motor;
}

// Checks one array and copies the values of the motors in the message to `out`; returns the reason
// it is unusable.
template <class Value>
std::string read_array(const std::string& field, const dds_sequence_double& values, uint32_t expected,
                       bool may_be_empty, const EntryOfMotor& entry_of_motor, const JointNames& names,
                       std::array<Value, kMotorCount>& out) {
  if (values._length == 0 && may_be_empty) return {};
  // This check must come before the loop: the mapped entries are all below expected, so equal
  // lengths keep the indexing inside the buffer.
  if (values._length != expected)
    return field + " has " + std::to_string(values._length) + " entries, expected " +
           std::to_string(expected);
  for (size_t motor = 0; motor < kMotorCount; ++motor) {
    // A skipped motor keeps what out already held, and a value under an ignored name is not looked
    // at, even when it is not finite.
    if (!entry_of_motor[motor]) continue;
    const double value = values._buffer[*entry_of_motor[motor]];
    if (!std::isfinite(value)) return field + " of " + names[motor] + " is not a finite number";
    out[motor] = Value(value);
  }
  return {};
}

// The number of entries each array of a message has when it is not empty.
uint32_t entry_count(const dds_sequence_string& message_names) {
  // Ignored names count too: six joints and two foreign names need eight positions.
  return message_names._length > 0 ? message_names._length : uint32_t(kJointCount);
}

}  // namespace

JointNames joint_names(const std::string& prefix) {
  JointNames names;
  for (size_t joint = 0; joint < kJointCount; ++joint)
    names[joint] = prefix + "joint_" + std::to_string(joint);
  names[usb::kGripperMotor] = prefix + "gripper";
  return names;
}

std::variant<SetPoint, std::string> read_set_point(const sensor_msgs_msg_dds__JointState_& message,
                                                   const JointNames& names) {
  const auto order = entry_order("name", message.name, names);
  if (const auto* reason = std::get_if<std::string>(&order)) return *reason;
  const auto& entry_of_motor = std::get<EntryOfMotor>(order);
  const uint32_t expected = entry_count(message.name);
  SetPoint set_point;
  set_point.gripper = entry_of_motor[usb::kGripperMotor].has_value();
  // All three arrays are read, in this order, before the loop looks at the first reason. An array
  // left empty leaves its zeros in set_point.
  for (const auto& reason :
       {read_array("position", message.position, expected, false, entry_of_motor, names, set_point.q),
        read_array("velocity", message.velocity, expected, true, entry_of_motor, names, set_point.dq),
        read_array("effort", message.effort, expected, true, entry_of_motor, names, set_point.tau)})
    if (!reason.empty()) return reason;
  return set_point;
}

std::variant<Trajectory, std::string> read_trajectory(
    const trajectory_msgs_msg_dds__JointTrajectory_& message, const JointNames& names) {
  const auto order = entry_order("joint_names", message.joint_names, names);
  if (const auto* reason = std::get_if<std::string>(&order)) return *reason;
  const auto& entry_of_motor = std::get<EntryOfMotor>(order);
  if (entry_of_motor[usb::kGripperMotor])
    return "joint '" + names[usb::kGripperMotor] + "' in joint_names: trajectories move the six joints only";
  const uint32_t expected = entry_count(message.joint_names);
  Trajectory trajectory;
  // A message without points passes through with no waypoints and is not refused here.
  for (uint32_t index = 0; index < message.points._length; ++index) {
    const auto& point = message.points._buffer[index];
    const std::string field = "points[" + std::to_string(index) + "].";
    // Sized for every motor because read_array writes by motor index; the gripper's slot stays 0
    // and is cut off when the joints are copied out.
    std::array<double, kMotorCount> positions{}, velocities{};
    for (const auto& reason :
         {read_array(field + "positions", point.positions, expected, false, entry_of_motor, names, positions),
          read_array(field + "velocities", point.velocities, expected, true, entry_of_motor, names,
                     velocities)})
      if (!reason.empty()) return reason;
    motion::Waypoint& waypoint = trajectory.waypoints.emplace_back();
    // For example, sec 1 and nanosec 500000000 give 1.5.
    waypoint.time_s = point.time_from_start.sec + point.time_from_start.nanosec * 1e-9;
    waypoint.positions.assign(positions.begin(), positions.begin() + kJointCount);
    // Velocities that were not sent stay an empty list, which keeps them distinct from a point
    // that asks for zero velocity.
    if (point.velocities._length > 0)
      waypoint.velocities.assign(velocities.begin(), velocities.begin() + kJointCount);
  }
  const auto& stamp = message.header.stamp;
  // The product is taken in 64 bits, as 3 s in nanoseconds is already too large for 32 signed
  // bits.
  if (stamp.sec != 0 || stamp.nanosec != 0)
    trajectory.start_ns = stamp.sec * int64_t(1'000'000'000) + stamp.nanosec;
  return trajectory;
}

}  // namespace movrek::bridge
