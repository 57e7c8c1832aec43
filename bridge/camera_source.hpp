// A camera for the bridge to publish: `--camera NAME=SOURCE`, and the frames of its source.
//
// The bridge reads cameras in LeRobot's ZMQ camera format (what the virtual arm publishes and
// LeRobot's own camera server sends): a PUB socket whose every message is a JSON object
//   {"timestamps": {CAMERA: wall-clock s}, "images": {CAMERA: "<base64 JPEG>"}, ...}
// beside which movrek-sim adds {"frames": {CAMERA: n}, "monotonic": {CAMERA: CLOCK_MONOTONIC s}}.
// V4L2 and synthetic cameras are the Python package's (movrek record, movrek view).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace movrek::bridge {

struct CameraOption {
  std::string name;      // the ROS 2 topics' camera: /camera/NAME/...
  std::string source;    // as given: zmq://HOST:PORT/CAMERA
  std::string endpoint;  // tcp://HOST:PORT
  std::string camera;    // CAMERA, the message's key
};

// `NAME=SOURCE` as an option, or why it is not one.
std::variant<CameraOption, std::string> parse_camera_option(std::string_view text);

// One camera's fields of a message: the JPEG still in base64, and the stamps that were there.
struct CameraMessage {
  std::string_view image_base64;
  std::optional<double> wall_seconds;
  std::optional<double> monotonic_seconds;
  std::optional<uint64_t> frame;
};

// The fields of `camera` in a message (nullopt: not JSON of that shape, or no image of that camera).
std::optional<CameraMessage> read_camera_message(std::string_view json, std::string_view camera);

// Base64 (RFC 4648, padding optional) into `out`; false on a character outside the alphabet.
bool decode_base64(std::string_view text, std::vector<uint8_t>& out);

}  // namespace movrek::bridge
