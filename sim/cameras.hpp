// The simulator's cameras: MuJoCo renders the model's named cameras offscreen (EGL on Mesa's
// software renderer, no display needed), each frame is JPEG-encoded and published on a loopback
// port of its own in LeRobot's ZMQ camera format (sim/camera_message.hpp).
//
// One render thread serves every camera: one GL context to make (about 40 ms) and keep, and
// every camera of a frame posed from the same copy of the state. It runs under SCHED_IDLE: any
// other thread that wakes, the simulator's tick among them, takes its core at once, so on a busy
// machine the cameras lose frames before the tick loses time.
#pragma once

#include <mujoco/mujoco.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "camera_options.hpp"

namespace movrek::sim {

// Renders a model's cameras into RGB pixels. The GL context it makes is current on the thread
// that constructs it, which must be the one that renders.
class CameraRenderer {
 public:
  // Takes a copy of the model. Throws std::runtime_error when no GL context can be made.
  CameraRenderer(const mjModel& model, int width, int height);
  ~CameraRenderer();
  CameraRenderer(const CameraRenderer&) = delete;
  CameraRenderer& operator=(const CameraRenderer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // Poses the bodies (and cameras) at `qpos`, the model's nq values.
  void set_pose(std::span<const mjtNum> qpos);
  // Renders camera `id` of the model from the last pose: packed RGB, rows from the bottom up.
  // The pixels stay valid until the next call.
  std::span<const uint8_t> render(int id);

 private:
  struct Gl;
  std::unique_ptr<Gl> gl_;
  mjModel* model_;
  mjData* data_;
  int width_;
  int height_;
  std::vector<uint8_t> pixels_;
};

// What the cameras look at: the model and the latest state of the simulation.
struct CameraWorld {
  const mjModel* model = nullptr;  // not written while the cameras run
  // Copies the latest joint positions (model->nq values) into its argument; called once a frame
  // on the render thread, so it must be safe against the simulator's tick.
  std::function<void(std::span<mjtNum>)> read_qpos;
};

class SimCameras {
 public:
  struct Published {
    std::string name;
    uint16_t port;
  };

  // Binds every camera's port and makes the GL context before returning. Throws
  // std::invalid_argument for a camera the model lacks, std::system_error for a port that cannot
  // be had and std::runtime_error when no GL context can be made.
  SimCameras(const CameraWorld& world, const CameraOptions& options);
  ~SimCameras();  // stops the render thread
  SimCameras(const SimCameras&) = delete;
  SimCameras& operator=(const SimCameras&) = delete;

  const std::vector<Published>& published() const { return published_; }

 private:
  struct Camera;
  void run(CameraRenderer& renderer);

  CameraWorld world_;
  CameraOptions options_;
  std::vector<Published> published_;
  std::vector<std::unique_ptr<Camera>> cameras_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace movrek::sim
