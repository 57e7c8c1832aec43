// The arm's model on DDS, as robot_state_publisher publishes it: the URDF on robot_description
// (std_msgs/String, transient local), the fixed frames once on /tf_static (transient local) and the
// moving links on /tf (tf2_msgs/TFMessage) from the measured joints, at most a given rate. Frames
// are the URDF's link names after the joint prefix, so that two arms do not collide.
#pragma once

#include <dds/dds.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <movrek/model/cartesian_servo.hpp>
#include <movrek/model/model.hpp>
#include <movrek/usb/packets.hpp>

#include "options.hpp"
#include "ros2_types.h"

namespace movrek::bridge {

class ModelTopics {
 public:
  // Loads the model and publishes robot_description and /tf_static; throws std::runtime_error
  // naming what is wrong with the URDF or what DDS refused.
  ModelTopics(dds_entity_t participant, const Options& options);

  // From the telemetry thread, for every ArmStatus: /tf once a period (1 / tf_rate_hz).
  void publish(const usb::ArmStatus& status, int64_t received_ns);

  // From the main thread: the joint target for a tool_target (geometry_msgs/PoseStamped in the
  // base frame), stepped from the last one, or from `measured` when `restart` (another sender
  // moved the arm meanwhile); or why it is refused (another frame, a value that is not a number,
  // outside the workspace).
  std::variant<model::JointVector, std::string> jointTarget(
      const geometry_msgs_msg_dds__PoseStamped_& message, const model::JointVector& measured, bool restart);

 private:
  model::Model model_;               // the telemetry thread's
  model::CartesianTracker tracker_;  // the main thread's, with a model of its own
  std::string base_frame_;           // prefixed
  dds_entity_t tf_ = 0;
  std::chrono::nanoseconds period_;
  int64_t next_due_ns_ = 0;          // when the next /tf is due (monotonic clock)
  std::vector<std::string> frames_;  // prefixed link names
  std::vector<size_t> moving_;       // links (index - 1 into linkPoses) that move
  std::vector<model::Pose> poses_;   // buffers of publish()
  std::vector<geometry_msgs_msg_dds__TransformStamped_> transforms_;
};

}  // namespace movrek::bridge
