/*
 * Turns a URDF into the messages that describe the arm, and tool poses into joint targets. The
 * constructor does the one-time work: it sends the URDF text and the fixed transforms, and sorts
 * out which links move. publish() then recomputes only those links, in buffers sized beforehand.
 * jointTarget() shares no changing state with it, apart from what the tracker keeps for itself: it
 * checks a pose, then hands it to the tracker, which remembers where the last step ended.
 */
#include "model_topics.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "messages.hpp"
#include "topics.hpp"

namespace movrek::bridge {
namespace {

model::Model load(const Options& options) {
  model::ModelConfig config;
  config.urdf = options.urdf;
  auto loaded = model::Model::load(config);
  // The loader returns either a model or the reason it has none; the reason becomes the
  // exception's text.
  if (auto* reason = std::get_if<std::string>(&loaded)) throw std::runtime_error(*reason);
  return std::get<model::Model>(std::move(loaded));
}

// Fills a transform of `child` in `parent` (names the caller keeps alive) from a pose.
void fill(geometry_msgs_msg_dds__TransformStamped_& t, const std::string& parent, const std::string& child,
          const model::Pose& pose) {
  // The message only points at the names, so both strings must outlive the write. The cast is
  // there because the generated type has a plain char pointer.
  t.header.frame_id = const_cast<char*>(parent.c_str());
  t.child_frame_id = const_cast<char*>(child.c_str());
  t.transform.translation = {pose.position[0], pose.position[1], pose.position[2]};
  const auto q = pose.quaternion();
  t.transform.rotation = {q[0], q[1], q[2], q[3]};
}

}  // namespace

// model_ has to be initialised before tracker_ and base_frame_, which are built from it; the order
// of declaration in the class decides that. At 100 Hz the period comes to 10,000,000 ns.
ModelTopics::ModelTopics(dds_entity_t participant, const Options& options)
    : model_(load(options)),
      tracker_(model_, {}),
      base_frame_(options.joint_prefix + model_.baseFrame()),
      period_(std::chrono::nanoseconds(int64_t(1e9 / options.tf_rate_hz))) {
  for (const std::string& link : model_.frameNames()) frames_.push_back(options.joint_prefix + link);
  const auto& parents = model_.linkParents();
  const auto& moves = model_.linkMoves();

  std::ifstream file(model_.urdfPath());
  std::stringstream text;
  text << file.rdbuf();
  const std::string urdf = text.str();
  // The handle is not kept: the writer belongs to the participant and lives as long, so late
  // subscribers still get the text.
  const dds_entity_t description =
      create_endpoint(participant, std_msgs_msg_dds__String__desc,
                      dds_topic_name(options.name_space, "robot_description"), kLatched, true);
  std_msgs_msg_dds__String_ description_message{const_cast<char*>(urdf.c_str())};
  dds_write(description, &description_message);

  // The fixed frames, once: their poses do not depend on the joints.
  model_.linkPoses({}, 0, poses_);
  std::vector<geometry_msgs_msg_dds__TransformStamped_> fixed;
  // Link 0 has no transform of its own, so the loop starts at 1 and link i finds its pose at
  // poses_[i - 1].
  for (size_t i = 1; i < frames_.size(); ++i) {
    if (moves[i]) {
      moving_.push_back(i);
      continue;
    }
    fixed.emplace_back();
    fill(fixed.back(), frames_[parents[i]], frames_[i], poses_[i - 1]);
    fixed.back().header.stamp = stamp_now();
  }
  const dds_entity_t tf_static =
      create_endpoint(participant, tf2_msgs_msg_dds__TFMessage__desc, "rt/tf_static", kLatched, true);
  // Borrowed only when fixed has stopped growing, since growth could move the elements the
  // sequence points at.
  tf2_msgs_msg_dds__TFMessage_ static_message{
      borrowed<dds_sequence_geometry_msgs_msg_dds__TransformStamped_>(fixed.data(), fixed.size())};
  dds_write(tf_static, &static_message);

  // robot_state_publisher's /tf: reliable, keep last 100.
  tf_ = create_endpoint(participant, tf2_msgs_msg_dds__TFMessage__desc, "rt/tf", {true, 100}, true);
  transforms_.resize(moving_.size());
}

void ModelTopics::publish(const usb::ArmStatus& status, int64_t received_ns) {
  // On a cadence of one period, each due within half a period: statuses that arrive with jitter
  // still give the rate asked for.
  const int64_t period = period_.count();
  if (received_ns + period / 2 < next_due_ns_) return;
  // Due at 1025 ms with a 10 ms period, a status at 1020 is sent and the next is due at 1035.
  // After a gap, a status at 1100 moves the due time to 1105, so missed periods are not sent one
  // by one afterwards.
  next_due_ns_ = std::max(next_due_ns_, received_ns - period / 2) + period;
  model::JointVector q;
  std::copy(std::begin(status.q), std::end(status.q), q.begin());
  model_.linkPoses(q, status.gripper.q, poses_);
  const auto& parents = model_.linkParents();
  const auto stamp = stamp_at(received_ns);
  for (size_t k = 0; k < moving_.size(); ++k) {
    const size_t i = moving_[k];
    fill(transforms_[k], frames_[parents[i]], frames_[i], poses_[i - 1]);
    transforms_[k].header.stamp = stamp;
  }
  tf2_msgs_msg_dds__TFMessage_ message{borrowed<dds_sequence_geometry_msgs_msg_dds__TransformStamped_>(
      transforms_.data(), transforms_.size())};
  dds_write(tf_, &message);
}

std::variant<model::JointVector, std::string> ModelTopics::jointTarget(
    const geometry_msgs_msg_dds__PoseStamped_& message, const model::JointVector& measured, bool restart) {
  const std::string frame = message.header.frame_id ? message.header.frame_id : "";
  if (frame != base_frame_) return "frame_id \"" + frame + "\" is not the base frame " + base_frame_;
  const auto& p = message.pose.position;
  const auto& o = message.pose.orientation;
  // One value that is infinite or not a number spoils the whole sum, so one test covers all seven.
  // A quaternion shorter than 0.001, such as the all-zero one of an unfilled message, gives no
  // direction to normalise.
  if (!std::isfinite(p.x + p.y + p.z + o.x + o.y + o.z + o.w) ||
      o.x * o.x + o.y * o.y + o.z * o.z + o.w * o.w < 1e-6)
    return std::string("the pose is not finite, or its orientation not a rotation");
  // Reset only after the checks above, so that a malformed message leaves the tracker where it
  // was.
  if (restart || !tracker_.started()) tracker_.reset(measured);
  const auto target = tracker_.toPose(model::Pose::fromQuaternion({p.x, p.y, p.z}, {o.x, o.y, o.z, o.w}));
  if (!target.refused.empty()) return target.refused;
  return target.joints;
}

}  // namespace movrek::bridge
