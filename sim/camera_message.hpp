// One camera frame as LeRobot's ZMQ camera reads it: a JSON object
//   {"timestamps": {NAME: wall-clock seconds}, "images": {NAME: "<base64 JPEG>"},
//    "frames": {NAME: frame number}, "monotonic": {NAME: seconds on CLOCK_MONOTONIC}}
// LeRobot reads "images" (and its own server fills "timestamps" the same way); "frames" and
// "monotonic" are ours, keyed by name like the others, and LeRobot ignores them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace movrek::sim {

struct CameraFrameStamp {
  uint64_t frame = 0;            // 0 for the camera's first frame, then one more each frame
  double wall_seconds = 0;       // CLOCK_REALTIME at the capture instant
  double monotonic_seconds = 0;  // CLOCK_MONOTONIC at the same instant
};

// Appends the base64 (RFC 4648, padded) of `bytes` to `out`.
void append_base64(std::span<const uint8_t> bytes, std::string& out);

// Replaces `out` with the message for one camera; `name` is used as it is (camera names are
// identifiers, nothing in them needs escaping). `out` keeps its capacity from frame to frame.
void write_camera_message(std::string_view name, const CameraFrameStamp& stamp, std::span<const uint8_t> jpeg,
                          std::string& out);

}  // namespace movrek::sim
