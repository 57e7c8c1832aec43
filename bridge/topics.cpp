/*
 * Sets up the bridge's DDS endpoints from one table. Each row of topics() gives a name, a message
 * type, a direction and a quality of service, and create_endpoints() turns it into a writer stored
 * in a Bridge member or a reader put on a waitset with its handler. The free functions below do
 * the single steps and serve the model's topics as well. DDS reports a failure as a negative
 * handle, which checked() turns into an exception.
 */
#include "topics.hpp"

#include <stdexcept>

#include "bridge.hpp"
#include "ros2_types.h"

namespace movrek::bridge {

// A new topic needs a row here and the member that the row points to: a handler to take samples,
// or a field for the writer's handle.
std::span<const Bridge::Topic> Bridge::topics() {
  static const Topic table[] = {
      // Emergency stops are taken on a thread of their own, the others in this order. A reliable
      // reader beside the best-effort one keeps a reliable writer's retransmissions over a lossy
      // link, for stops, trajectories and requests; the best-effort reader takes every writer.
      {"emergency_stop", &std_msgs_msg_dds__Empty__desc, Subscribe{&Bridge::take_emergency_stops, true},
       kRosDefault},
      {"emergency_stop", &std_msgs_msg_dds__Empty__desc, Subscribe{&Bridge::take_emergency_stops, true},
       kFromEveryWriter},
      {"joint_command", &sensor_msgs_msg_dds__JointState__desc, Subscribe{&Bridge::take_joint_commands},
       kNewestFromEveryWriter},
      {"joint_trajectory", &trajectory_msgs_msg_dds__JointTrajectory__desc,
       Subscribe{&Bridge::take_trajectories}, kRosDefault},
      {"joint_trajectory", &trajectory_msgs_msg_dds__JointTrajectory__desc,
       Subscribe{&Bridge::take_trajectories}, kFromEveryWriter},
      {"tool_target", &geometry_msgs_msg_dds__PoseStamped__desc, Subscribe{&Bridge::take_tool_targets},
       kNewestFromEveryWriter},
      {"request", &std_msgs_msg_dds__String__desc, Subscribe{&Bridge::take_requests}, kRosDefault},
      {"request", &std_msgs_msg_dds__String__desc, Subscribe{&Bridge::take_requests}, kFromEveryWriter},
      {"joint_states", &sensor_msgs_msg_dds__JointState__desc, Publish{&Bridge::joint_states_}, kRosDefault},
      // The contact monitor's estimate of the torque from outside on each joint, as efforts.
      {"external_effort", &sensor_msgs_msg_dds__JointState__desc, Publish{&Bridge::external_effort_},
       kRosDefault},
      // ROS 2's diagnostic tools read the absolute topic; the status name tells the arms apart.
      {"/diagnostics", &diagnostic_msgs_msg_dds__DiagnosticArray__desc, Publish{&Bridge::diagnostics_},
       kRosDefault},
      {"reply", &std_msgs_msg_dds__String__desc, Publish{&Bridge::replies_}, kRosDefault},
  };
  return table;
}

void Bridge::create_endpoints() {
  for (const Topic& topic : topics()) {
    const std::string name = dds_topic_name(options_.name_space, topic.name);
    if (const auto* publish = std::get_if<Publish>(&topic.direction)) {
      // The row holds a pointer to member, so the new handle goes straight into the field that the
      // publishing code uses.
      this->*publish->writer = create_endpoint(participant_, *topic.type, name, topic.qos, true);
      continue;
    }
    const Subscribe& subscribe = std::get<Subscribe>(topic.direction);
    const dds_entity_t reader = create_endpoint(participant_, *topic.type, name, topic.qos, false);
    // The condition stays triggered while its reader holds samples, so they must be taken or the
    // wait returns at once. All are attached with the same 0, so a wake-up does not tell which
    // reader caused it.
    dds_waitset_attach(subscribe.on_stop_thread ? stop_waitset_ : waitset_,
                       checked(dds_create_readcondition(reader, DDS_ANY_STATE), "a condition"), 0);
    (subscribe.on_stop_thread ? stop_readers_ : readers_).emplace_back(reader, subscribe.take);
  }
}

// With the namespace "movrek", "request" becomes "rt/movrek/request"; with an empty one,
// "rt/request". A leading slash skips the namespace: "/diagnostics" is "rt/diagnostics" for every
// arm.
std::string dds_topic_name(std::string_view name_space, std::string_view name) {
  if (name.starts_with('/')) return "rt" + std::string(name);
  return "rt/" + (name_space.empty() ? "" : std::string(name_space) + "/") + std::string(name);
}

// Passes a good handle through, so that it can wrap a create call in place. It throws
// std::runtime_error, the type main() catches to exit with 1.
dds_entity_t checked(dds_entity_t entity, const std::string& what) {
  if (entity < 0) throw std::runtime_error("DDS cannot create " + what + ": " + dds_strretcode(entity));
  return entity;
}

dds_entity_t create_endpoint(dds_entity_t participant, const dds_topic_descriptor_t& type,
                             const std::string& topic_name, TopicQos topic_qos, bool writer) {
  const dds_entity_t topic =
      checked(dds_create_topic(participant, &type, topic_name.c_str(), nullptr, nullptr), topic_name);
  dds_qos_t* qos = dds_create_qos();
  // The 100 ms bound how long a reliable write may block when the writer's cache is full.
  dds_qset_reliability(qos, topic_qos.reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                       DDS_MSECS(100));
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, topic_qos.depth);
  if (topic_qos.transient_local) dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
  const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
  // Pins what writers send to the classic encoding; readers keep the library's default.
  if (writer) dds_qset_data_representation(qos, 1, &xcdr1);
  const dds_entity_t endpoint = writer ? dds_create_writer(participant, topic, qos, nullptr)
                                       : dds_create_reader(participant, topic, qos, nullptr);
  // Freed before the check, since the endpoint has its own copy and a throw would otherwise leak
  // it.
  dds_delete_qos(qos);
  return checked(endpoint, topic_name);
}

}  // namespace movrek::bridge
