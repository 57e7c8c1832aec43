/*
 * Renders named cameras of a MuJoCo model off screen and publishes each frame as a JPEG inside a
 * JSON message, with one publisher per camera. The constructor looks up the names and opens the
 * publishers, then starts a thread and waits until its renderer is built or has failed. Each
 * period that thread reads the joint positions once, poses its own copy of the model and renders
 * every camera from it. The renderer lives and dies on that thread, because an EGL context is
 * current per thread.
 */
#include "cameras.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <stdexcept>

#include "camera_message.hpp"
#include "jpeg.hpp"
#include "zmq_publisher.hpp"

namespace movrek::sim {

namespace {

// LeRobot's own camera server hands OpenCV RGB pixels as if they were BGR, and its camera decodes
// with OpenCV (BGR) and calls the result RGB: the JPEGs on its wire hold red and blue swapped.
// Written the same way, frames reach a LeRobot dataset in their true colours.
constexpr bool kJpegSwapsRedBlue = true;

// Counts from the epoch of the clock passed in: Unix time for system_clock, an unrelated start for
// steady_clock.
double seconds_since_epoch(auto time_point) {
  return std::chrono::duration<double>(time_point.time_since_epoch()).count();
}

}  // namespace

// An EGL context on Mesa's surfaceless platform: no display, no window, rendering into
// MuJoCo's offscreen framebuffer.
struct CameraRenderer::Gl {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  mjrContext mjr;
  mjvScene scene;
  mjvOption option;
  mjvCamera camera;

  Gl() {
    mjr_defaultContext(&mjr);
    mjv_defaultScene(&scene);
    display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
      throw std::runtime_error("no EGL display (Mesa's EGL, libegl-mesa0, is needed)");
    const EGLint attributes[] = {EGL_RED_SIZE,
                                 8,
                                 EGL_GREEN_SIZE,
                                 8,
                                 EGL_BLUE_SIZE,
                                 8,
                                 EGL_DEPTH_SIZE,
                                 24,
                                 EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_BIT,
                                 EGL_SURFACE_TYPE,
                                 EGL_PBUFFER_BIT,
                                 EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // The order matters: eglCreateContext makes a context for the API bound at that moment, and
    // EGL's default is OpenGL ES.
    if (!eglChooseConfig(display, attributes, &config, 1, &count) || count < 1 ||
        !eglBindAPI(EGL_OPENGL_API) ||
        (context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr)) == EGL_NO_CONTEXT ||
        !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
      char error[64];
      // The error is read before release(), whose own EGL calls would replace it. release() is
      // called by hand because a constructor that throws never reaches its destructor.
      std::snprintf(error, sizeof error, "no OpenGL context on EGL (error 0x%04x)", unsigned(eglGetError()));
      release();
      throw std::runtime_error(error);
    }
  }
  ~Gl() {
    // MuJoCo's GL objects go first, while the context they belong to is still current.
    mjv_freeScene(&scene);
    mjr_freeContext(&mjr);
    release();
  }
  void release() {
    if (context != EGL_NO_CONTEXT) {
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      eglDestroyContext(display, context);
    }
    eglTerminate(display);
  }
};

CameraRenderer::CameraRenderer(const mjModel& model, int width, int height)
    : gl_(std::make_unique<Gl>()),
      model_(mj_copyModel(nullptr, &model)),
      data_(mj_makeData(model_)),
      width_(width),
      height_(height),
      pixels_(size_t(width) * size_t(height) * 3) {
  // Shadows and multisampling cost llvmpipe ten times the frame itself.
  model_->vis.global.offwidth = width;
  model_->vis.global.offheight = height;
  model_->vis.quality.shadowsize = 0;
  model_->vis.quality.offsamples = 0;
  // The offscreen buffer takes its size and sampling from the model, so the fields above must be
  // set before this call. They are set on a copy, which leaves the world's model as it was.
  mjr_makeContext(model_, &gl_->mjr, mjFONTSCALE_50);
  mjr_setBuffer(mjFB_OFFSCREEN, &gl_->mjr);
  if (gl_->mjr.currentBuffer != mjFB_OFFSCREEN) {
    // The destructor does not run when the constructor throws, so the raw MuJoCo pointers are
    // freed here; gl_ frees itself.
    mj_deleteData(data_);
    mj_deleteModel(model_);
    throw std::runtime_error("no offscreen framebuffer");
  }
  mjv_makeScene(model_, &gl_->scene, 2000);
  gl_->scene.flags[mjRND_SHADOW] = 0;
  gl_->scene.flags[mjRND_REFLECTION] = 0;
  mjv_defaultOption(&gl_->option);
  mjv_defaultCamera(&gl_->camera);
  gl_->camera.type = mjCAMERA_FIXED;
}

CameraRenderer::~CameraRenderer() {
  gl_.reset();
  mj_deleteData(data_);
  mj_deleteModel(model_);
}

void CameraRenderer::set_pose(std::span<const mjtNum> qpos) {
  // Copies the shorter of the two lengths; coordinates beyond a short `qpos` keep their last
  // values.
  mju_copy(data_->qpos, qpos.data(), std::min<int>(model_->nq, int(qpos.size())));
  // Frames only: no velocities, forces or contacts are drawn.
  mj_kinematics(model_, data_);
  // Needs the body frames from mj_kinematics, and mj_camlight in turn uses the centres of mass for
  // cameras and lights that track them.
  mj_comPos(model_, data_);
  mj_camlight(model_, data_);
}

// The result views pixels_, so the next call overwrites it. OpenGL returns the bottom row first,
// which is why run() encodes bottom up.
std::span<const uint8_t> CameraRenderer::render(int id) {
  gl_->camera.fixedcamid = id;
  mjv_updateScene(model_, data_, &gl_->option, nullptr, &gl_->camera, mjCAT_ALL, &gl_->scene);
  const mjrRect viewport{0, 0, width_, height_};
  mjr_render(viewport, &gl_->scene, &gl_->mjr);
  mjr_readPixels(pixels_.data(), nullptr, viewport, &gl_->mjr);
  return pixels_;
}

struct SimCameras::Camera {
  std::string name;
  int id;
  ZmqPublisher publisher;
  CameraFrameStamp stamp;
};

SimCameras::SimCameras(const CameraWorld& world, const CameraOptions& options)
    : world_(world), options_(options) {
  for (size_t i = 0; i < options.names.size(); ++i) {
    const auto& name = options.names[i];
    const int id = mj_name2id(world.model, mjOBJ_CAMERA, name.c_str());
    if (id < 0) throw std::invalid_argument("the model has no camera " + name);
    // With first_port 5560 the cameras get 5560, 5561 and so on. With 0, the port actually taken
    // is read back from the publisher into published_.
    const uint16_t port = options.first_port == 0 ? 0 : uint16_t(options.first_port + i);
    cameras_.push_back(std::unique_ptr<Camera>(new Camera{name, id, ZmqPublisher(port), {}}));
    published_.push_back({name, cameras_.back()->publisher.port()});
  }
  // Carries the renderer's success or exception from the thread back to the constructor.
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, started = std::move(started)]() mutable {
    const sched_param none{};
    // At idle priority, rendering takes processor time that other threads leave over.
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
    std::optional<CameraRenderer> renderer;
    try {
      renderer.emplace(*world_.model, options_.width, options_.height);
    } catch (...) {
      started.set_exception(std::current_exception());
      return;
    }
    started.set_value();
    run(*renderer);
  });
  try {
    ready.get();
  } catch (...) {
    // Joined before the exception leaves, since destroying a joinable std::thread ends the
    // program.
    thread_.join();
    throw;
  }
}

SimCameras::~SimCameras() {
  {
    // Set under the mutex so that the change cannot fall between the thread's check of the flag
    // and its going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SimCameras::run(CameraRenderer& renderer) {
  JpegEncoder encoder;
  std::vector<mjtNum> qpos(size_t(world_.model->nq));
  std::string message;
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1 / options_.fps));
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  // False means the deadline passed and a frame is due; true means stop. The first deadline is
  // already reached, so the first frame comes at once.
  while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
    // Unlocked while rendering, so the destructor can set the flag without waiting; the frame in
    // progress is still finished.
    lock.unlock();
    world_.read_qpos(qpos);
    // Both clocks are read right after the pose and before the slow rendering, so the stamps date
    // the pose, and all cameras share them.
    const auto monotonic = std::chrono::steady_clock::now();
    const auto wall = std::chrono::system_clock::now();
    renderer.set_pose(qpos);
    for (auto& camera : cameras_) {
      const auto jpeg = encoder.encode_bottom_up(renderer.render(camera->id), renderer.width(),
                                                 renderer.height(), kJpegSwapsRedBlue);
      camera->stamp.wall_seconds = seconds_since_epoch(wall);
      camera->stamp.monotonic_seconds = seconds_since_epoch(monotonic);
      write_camera_message(camera->name, camera->stamp, jpeg, message);
      camera->publisher.publish(message);
      ++camera->stamp.frame;
    }
    // Frames keep to the rate's grid; a renderer more than a frame behind starts a new grid
    // rather than publish a burst of stale frames.
    next += period;
    const auto now = std::chrono::steady_clock::now();
    // With a 33 ms period and next at 100 ms, finishing at 120 keeps the grid and renders at once;
    // finishing at 140 moves next to 140.
    if (now > next + period) next = now;
    lock.lock();
  }
}

}  // namespace movrek::sim
