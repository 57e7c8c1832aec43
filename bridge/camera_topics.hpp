// The cameras of --camera on DDS, as recordings hold them: each frame a sensor_msgs/CompressedImage
// (the JPEG as the camera sent it, format "jpeg") on /camera/NAME/image/compressed and a
// sensor_msgs/CameraInfo (its size; uncalibrated) on /camera/NAME/camera_info, both with frame_id
// NAME and stamped with the capture instant: the source's monotonic capture field where it has one,
// else its wall-clock stamp, else the receipt. Each camera is read on a thread of its own, never the
// bridge's control threads; a frame number that does not advance is a repeat and is not published.
#pragma once

#include <dds/dds.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera_source.hpp"

namespace movrek::bridge {

class CameraTopics {
 public:
  using Log = std::function<void(const std::string&)>;

  // Creates the writers and starts reading; throws std::runtime_error when DDS or ZeroMQ refuses.
  CameraTopics(dds_entity_t participant, const std::vector<CameraOption>& cameras, Log log);
  ~CameraTopics();  // stops and joins the readers
  CameraTopics(const CameraTopics&) = delete;
  CameraTopics& operator=(const CameraTopics&) = delete;

 private:
  struct Camera;
  void read(Camera& camera, std::stop_token stop);

  struct CloseContext {
    void operator()(void* context) const;
  };

  Log log_;
  std::unique_ptr<void, CloseContext> context_;  // ZeroMQ's
  std::vector<std::unique_ptr<Camera>> cameras_;
  std::vector<std::jthread> readers_;  // last: joined before the sockets close
};

}  // namespace movrek::bridge
