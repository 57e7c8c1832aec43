// The simulator's cameras in-process, on the built-in world: how long the GL context takes to make,
// and a frame of each camera to render (pose, draw, read back) and to encode, at the cameras'
// default size. The renderer runs on the calling thread with Mesa's threads as the environment
// says (movrek-sim sets LP_NUM_THREADS=1); run it under `taskset -c 0,1` for the two-core rows.
//
//   build/bench/sim/render_bench [FRAMES]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/cameras.hpp"
#include "sim/jpeg.hpp"
#include "sim/mujoco_physics.hpp"
#include "support/statistics.hpp"

using namespace movrek;
using bench::Clock;

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  const sim::MujocoPhysics world;
  const mjModel& model = *world.model_for_rendering();
  const sim::CameraOptions size;
  const char* threads = std::getenv("LP_NUM_THREADS");
  std::printf("render_bench: %dx%d, %d frames a camera, LP_NUM_THREADS %s\n", size.width, size.height, frames,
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
  return 0;
}
