// DDS for the bridge's topics: ROS 2's topic names and QoS, endpoints, taking samples.
#pragma once

#include <dds/dds.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace movrek::bridge {

// Reliability, history depth and durability: volatile (ROS 2's default) or transient local (a late
// reader gets the last `depth` samples, as robot_state_publisher's robot_description and
// /tf_static).
struct TopicQos {
  bool reliable;
  int32_t depth;
  bool transient_local = false;
};

// ROS 2's default: reliable, keep last 10. A reliable writer reaches reliable and best-effort
// readers alike.
inline constexpr TopicQos kRosDefault{true, 10};
// Best effort, so that reliable and best-effort writers alike reach the reader.
inline constexpr TopicQos kFromEveryWriter{false, 10};
// The same for a stream where only the newest sample counts.
inline constexpr TopicQos kNewestFromEveryWriter{false, 1};
// Latched: reliable, transient local, the last sample.
inline constexpr TopicQos kLatched{true, 1, true};

// The DDS name of a ROS 2 topic: "rt/" + namespace + "/" + name; a name that starts with '/' is
// absolute, and an empty namespace is the root.
std::string dds_topic_name(std::string_view name_space, std::string_view name);

// A writer or reader on the topic. Writers offer XCDR1 only: it is the one data representation
// ROS 2's middlewares read. Throws std::runtime_error when DDS refuses.
dds_entity_t create_endpoint(dds_entity_t participant, const dds_topic_descriptor_t& type,
                             const std::string& topic_name, TopicQos qos, bool writer);

// Throws std::runtime_error naming `what` when DDS refused to create an entity.
dds_entity_t checked(dds_entity_t entity, const std::string& what);

// Takes every sample waiting in `reader`, handing each valid one and its info to `handle`.
template <class Message, class Handle>
void take_each(dds_entity_t reader, Handle&& handle) {
  void* sample = nullptr;
  dds_sample_info_t info;
  while (dds_take(reader, &sample, &info, 1, 1) > 0) {
    if (info.valid_data) handle(*static_cast<const Message*>(sample), info);
    dds_return_loan(reader, &sample, 1);
    sample = nullptr;
  }
}

// A topic read by a reliable and a best-effort reader gets a reliable writer's samples twice:
// this remembers the last few handled, by writer and source time, so that each is handled once.
class SeenSamples {
 public:
  bool first_time(const dds_sample_info_t& info) {
    const std::pair sample{info.publication_handle, info.source_timestamp};
    if (std::find(recent_.begin(), recent_.end(), sample) != recent_.end()) return false;
    recent_[next_++ % recent_.size()] = sample;
    return true;
  }

 private:
  std::array<std::pair<dds_instance_handle_t, dds_time_t>, 16> recent_{};
  size_t next_ = 0;
};

}  // namespace movrek::bridge
