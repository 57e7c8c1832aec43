// Building ROS 2 messages for DDS: stamps from the clocks, sequences over the caller's memory.
#pragma once

#include <chrono>
#include <cstdint>

#include "ros2_types.h"

namespace movrek::bridge {

inline int64_t nanoseconds_since_epoch(auto time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

inline builtin_interfaces_msg_dds__Time_ stamp_of(int64_t wall_ns) {
  return {int32_t(wall_ns / 1'000'000'000), uint32_t(wall_ns % 1'000'000'000)};
}

inline builtin_interfaces_msg_dds__Time_ stamp_now() {
  return stamp_of(nanoseconds_since_epoch(std::chrono::system_clock::now()));
}

// The wall-clock time of an instant the client took on the monotonic clock (a record's receipt).
inline builtin_interfaces_msg_dds__Time_ stamp_at(int64_t monotonic_ns) {
  const int64_t age = nanoseconds_since_epoch(std::chrono::steady_clock::now()) - monotonic_ns;
  return stamp_of(nanoseconds_since_epoch(std::chrono::system_clock::now()) - age);
}

// A sequence over memory the caller keeps alive until the write returns.
template <class Sequence, class Element>
Sequence borrowed(Element* data, size_t count) {
  return Sequence{uint32_t(count), uint32_t(count), data, false};
}

}  // namespace movrek::bridge
