// The simulator's cameras in-process, on the built-in world, at their default size and rate:
//   frames  how long the GL context takes to make, and a frame of each camera to render (pose,
//           draw, read back) and to encode, on the calling thread with Mesa's threads as the
//           environment says (movrek-sim sets LP_NUM_THREADS=0);
//   tick    the 1 kHz tick's lateness (VirtualArm's own record: deadline -> tick's work done) with
//           the two cameras publishing, beside the physical model without them and the simple
//           model, in alternating turns of one run.
// Run it under `taskset -c 0,1` for the two-core rows: `render_bench [frames] [tick]`.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "movrek/usb/arm.hpp"
#include "sim/arm_cameras.hpp"
#include "sim/jpeg.hpp"
#include "sim/mujoco_physics.hpp"
#include "support/statistics.hpp"

using namespace movrek;
using bench::Clock;

namespace {

void print_frames() {
  constexpr int frames = 300;
  const sim::MujocoPhysics world;
  const mjModel& model = *world.model_for_rendering();
  const sim::CameraOptions size;
  const char* threads = std::getenv("LP_NUM_THREADS");
  std::printf("frames: %dx%d, %d a camera, LP_NUM_THREADS %s\n", size.width, size.height, frames,
              threads ? threads : "unset");

  const auto made = Clock::now();
  sim::CameraRenderer renderer(model, size.width, size.height);
  std::printf("  GL context and MuJoCo's render context: %.0f ms\n",
              bench::us_between(made, Clock::now()) / 1e3);

  sim::JpegEncoder encoder;
  std::vector<mjtNum> qpos(model.qpos0, model.qpos0 + model.nq);
  for (const char* name : sim::kCameraNames) {
    const int id = mj_name2id(&model, mjOBJ_CAMERA, name);
    std::vector<double> render_us, encode_us;
    size_t jpeg_bytes = 0;
    for (int i = 0; i < frames; ++i) {
      // The arm sweeps, so that every frame differs.
      for (const char* joint : sim::kMotorJoints)
        qpos[size_t(model.jnt_qposadr[mj_name2id(&model, mjOBJ_JOINT, joint)])] = 0.4 * std::sin(0.05 * i);
      const auto start = Clock::now();
      renderer.set_pose(qpos);
      const auto pixels = renderer.render(id);
      const auto rendered = Clock::now();
      jpeg_bytes += encoder.encode_bottom_up(pixels, size.width, size.height, true).size();
      const auto encoded = Clock::now();
      render_us.push_back(bench::us_between(start, rendered));
      encode_us.push_back(bench::us_between(rendered, encoded));
    }
    const auto render = bench::percentiles(render_us), encode = bench::percentiles(encode_us);
    std::printf("  %-6s render p50 %.2f ms, p99 %.2f ms; JPEG p50 %.2f ms, p99 %.2f ms, %.1f kB a frame\n",
                name, render.p50_us / 1e3, render.p99_us / 1e3, encode.p50_us / 1e3, encode.p99_us / 1e3,
                double(jpeg_bytes) / frames / 1e3);
  }
}

// The ticks of `seconds` on an arm of `physics` streaming its telemetry to a connected client, with
// the default cameras publishing or not.
std::vector<float> tick_lateness(sim::PhysicsModel physics, bool cameras, int seconds) {
  sim::VirtualArm arm(sim::SimOptions{.physics = physics});
  usb::Arm::Config config;
  config.device = arm.device();
  usb::Arm client(config);
  if (!client.connect()) std::perror("connect");
  std::optional<sim::SimCameras> publishing;
  if (cameras)
    publishing.emplace(sim::camera_world(arm), sim::CameraOptions{.names = {std::begin(sim::kCameraNames),
                                                                            std::end(sim::kCameraNames)},
                                                                  .first_port = 0});
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::vector<float> lateness = arm.tick_lateness_us();
  client.disconnect();
  return lateness;
}

void print_tick() {
  constexpr int kTurns = 5, kSeconds = 6;
  constexpr size_t kWarmTicks = 1000;  // the first second: the GL context made, the shaders compiled
  std::printf(
      "\n1 kHz tick lateness (deadline -> tick's work done), us: p50 / p99 / max after the first second,\n"
      "  %d alternating turns of %d s\n",
      kTurns, kSeconds);
  for (int turn = 0; turn < kTurns; ++turn) {
    std::printf("  turn %d:", turn + 1);
    for (const auto& [name, physics, cameras] :
         {std::tuple{"two cameras at 30 fps", sim::PhysicsModel::Mujoco, true},
          std::tuple{"no cameras", sim::PhysicsModel::Mujoco, false},
          std::tuple{"simple model (floor)", sim::PhysicsModel::Simple, false}}) {
      const auto samples = tick_lateness(physics, cameras, kSeconds);
      const size_t warm = std::min(samples.size(), kWarmTicks);
      const std::vector<double> start(samples.begin(), samples.begin() + warm),
          us(samples.begin() + warm, samples.end());
      const auto p = bench::percentiles(us);
      std::printf(" %s %.0f / %.0f / %.0f (first second p99 %.0f) |", name, p.p50_us, p.p99_us,
                  *std::max_element(us.begin(), us.end()), bench::percentiles(start).p99_us);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("LP_NUM_THREADS", "0", 0);  // as movrek-sim does
  const bool all = argc < 2;
  for (int i = 1; i < argc; ++i) {
    const std::string_view section = argv[i];
    if (section != "frames" && section != "tick") {
      std::fprintf(stderr, "usage: render_bench [frames] [tick]\n");
      return 2;
    }
  }
  const auto chosen = [&](std::string_view section) {
    return all || std::find(argv + 1, argv + argc, section) != argv + argc;
  };
  if (chosen("frames")) print_frames();
  if (chosen("tick")) print_tick();
  return 0;
}
