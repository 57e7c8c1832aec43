#include "joint_command.hpp"

#include <cmath>
#include <cstring>

namespace movrek::bridge {
namespace {

constexpr uint32_t kJoints = 6;

// Checks one array and copies it to `out` in joint order; returns the reason it is unusable.
std::string read_array(const char* field, const dds_sequence_double& values, bool may_be_empty,
                       const std::array<uint32_t, kJoints>& index_of_joint, std::array<float, 6>& out) {
  if (values._length == 0 && may_be_empty) return {};
  if (values._length != kJoints)
    return std::string(field) + " has " + std::to_string(values._length) + " entries, expected 6";
  for (uint32_t joint = 0; joint < kJoints; ++joint) {
    const double value = values._buffer[index_of_joint[joint]];
    if (!std::isfinite(value))
      return std::string(field) + " of " + kJointNames[joint] + " is not a finite number";
    out[joint] = float(value);
  }
  return {};
}

// Where each joint's entry is in the message.
std::variant<std::array<uint32_t, kJoints>, std::string> entry_order(const dds_sequence_string& names) {
  std::array<uint32_t, kJoints> index_of_joint{0, 1, 2, 3, 4, 5};
  if (names._length == 0) return index_of_joint;
  if (names._length != kJoints) return "name has " + std::to_string(names._length) + " entries, expected 6";
  std::array<bool, kJoints> seen{};
  for (uint32_t entry = 0; entry < kJoints; ++entry) {
    const char* name = names._buffer[entry] ? names._buffer[entry] : "";
    uint32_t joint = 0;
    while (joint < kJoints && std::strcmp(name, kJointNames[joint]) != 0) ++joint;
    if (joint == kJoints) return "unknown joint name '" + std::string(name) + "'";
    if (seen[joint]) return "joint name '" + std::string(name) + "' given twice";
    seen[joint] = true;
    index_of_joint[joint] = entry;
  }
  return index_of_joint;
}

}  // namespace

std::variant<SetPoint, std::string> read_set_point(const sensor_msgs_msg_dds__JointState_& message) {
  const auto order = entry_order(message.name);
  if (const auto* reason = std::get_if<std::string>(&order)) return *reason;
  const auto& index_of_joint = std::get<0>(order);
  SetPoint set_point;
  for (const auto& reason : {read_array("position", message.position, false, index_of_joint, set_point.q),
                             read_array("velocity", message.velocity, true, index_of_joint, set_point.dq),
                             read_array("effort", message.effort, true, index_of_joint, set_point.tau)})
    if (!reason.empty()) return reason;
  return set_point;
}

}  // namespace movrek::bridge
