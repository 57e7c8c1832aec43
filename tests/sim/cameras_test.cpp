// The simulator's cameras: the message LeRobot's ZMQ camera reads, the JPEG's pixels and colours,
// rendering the arm from a scene built on its URDF, and frames published on their ports.
#include <turbojpeg.h>
#include <zmq.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "sim/camera_message.hpp"
#include "sim/cameras.hpp"
#include "sim/jpeg.hpp"
#include "sim/mujoco_physics.hpp"
#include "sim/zmq_publisher.hpp"

namespace movrek::sim {
namespace {

// Follows a simulated frame from a MuJoCo pose to the bytes a subscriber receives. Base64, JSON
// and JPEG are tested on small fixed inputs, the renderer on two poses, and SimCameras as a whole
// over local ZMQ sockets. For that last test the helpers undo the encoding step by step: field()
// cuts a value out of the JSON, base64_decode() turns it into bytes and decode() into pixels. The
// renderer and SimCameras work on a model held by a Scene, which has to outlive them.
std::vector<uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // top row first
};

// A failed decompression returns an empty image, so the size checks of the callers catch it.
Image decode(std::span<const uint8_t> jpeg) {
  Image image;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0;
  int colorspace = 0;
  // The header is read first because the pixel buffer has to be sized from it.
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &image.width, &image.height, &subsampling,
                          &colorspace) == 0) {
    image.rgb.resize(size_t(image.width) * size_t(image.height) * 3);
    // Pitch 0 means rows without padding, which matches the width * height * 3 buffer; without a
    // bottom-up flag the top row comes first.
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), image.rgb.data(), image.width, 0, image.height,
                      TJPF_RGB, 0) != 0)
      image = {};
  }
  tjDestroy(handle);
  return image;
}

// The share of pixels (packed RGB) of which some channel differs by more than 24 of 255.
double changed(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t count = 0;
  // b must be at least as long as a, and a must hold at least one pixel. The bytes are promoted to
  // int before subtracting, so a difference may be negative.
  for (size_t i = 0; i + 2 < a.size(); i += 3)
    count += std::abs(a[i] - b[i]) > 24 || std::abs(a[i + 1] - b[i + 1]) > 24 ||
             std::abs(a[i + 2] - b[i + 2]) > 24;
  return double(count) / double(a.size() / 3);
}

// Uses the mean of the squares minus the square of the mean, over all channels together. Values 0
// and 20 give 200 - 100 = 100, hence a deviation of 10. The input must not be empty.
double standard_deviation(std::span<const uint8_t> pixels) {
  double sum = 0, squares = 0;
  for (uint8_t p : pixels) sum += p, squares += double(p) * p;
  const double mean = sum / double(pixels.size());
  return std::sqrt(squares / double(pixels.size()) - mean * mean);
}

TEST(CameraMessage, Base64FollowsRfc4648) {
  using namespace std::literals;
  // The lengths cover each padding case. In the last row the sv suffix keeps the zero byte, which
  // a plain C string would lose: ff fe 00 splits into the six-bit values 63, 63, 56 and 0, written
  // as //4A.
  const std::pair<std::string_view, const char*> cases[] = {{"", ""},
                                                            {"f", "Zg=="},
                                                            {"fo", "Zm8="},
                                                            {"foo", "Zm9v"},
                                                            {"foob", "Zm9vYg=="},
                                                            {"fooba", "Zm9vYmE="},
                                                            {"foobar", "Zm9vYmFy"},
                                                            {"\xff\xfe\x00"sv, "//4A"}};
  for (const auto& [plain, encoded] : cases) {
    // The text already in the string must survive, because append_base64() adds to the end.
    std::string out = "kept:";
    append_base64(bytes(plain), out);
    EXPECT_EQ(out, std::string("kept:") + encoded) << plain;
  }
}

TEST(CameraMessage, IsLeRobotsJsonWithOurFieldsBeside) {
  // Unlike append_base64(), write_camera_message() has to replace whatever the string held.
  std::string out = "left over from the last frame";
  // Fractions of .25 and .5 are exact in binary, so the six printed decimals can be compared as
  // text.
  write_camera_message("wrist", {.frame = 42, .wall_seconds = 1767405600.25, .monotonic_seconds = 812.5},
                       bytes("foo"), out);
  EXPECT_EQ(out, R"({"timestamps": {"wrist": 1767405600.250000}, "images": {"wrist": "Zm9v"}, )"
                 R"("frames": {"wrist": 42}, "monotonic": {"wrist": 812.500000}})");
}

// A test image: the left half pure red, the right half pure blue, stored bottom row first.
std::vector<uint8_t> red_and_blue(int width, int height) {
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 3);
  // Channel 0 of a pixel is red and channel 2 blue. All rows are alike, so it does not matter
  // which one a test samples.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pixels[(size_t(y) * width + x) * 3 + (x < width / 2 ? 0 : 2)] = 255;
  return pixels;
}

TEST(Jpeg, KeepsSizeAndSwapsRedAndBlueOnlyWhenAsked) {
  const int width = 64, height = 48;
  const auto pixels = red_and_blue(width, height);
  JpegEncoder encoder;
  for (const bool swap : {false, true}) {
    const auto jpeg = encoder.encode_bottom_up(pixels, width, height, swap);
    ASSERT_GE(jpeg.size(), 4u);
    // ff d8 is the marker that opens every JPEG stream.
    EXPECT_EQ(jpeg[0], 0xff);
    EXPECT_EQ(jpeg[1], 0xd8);
    const auto image = decode(jpeg);
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    // Row 24, column 8: well inside the red half, which ends at column 31, so blur at the colour
    // edge cannot reach it.
    const uint8_t* left = &image.rgb[(size_t(height / 2) * width + 8) * 3];
    // JPEG is lossy, so the channels are held to wide bounds instead of exactly 255 and 0. With
    // the swap, red must turn up in the blue channel.
    EXPECT_GT(left[swap ? 2 : 0], 200) << "swap " << swap;
    EXPECT_LT(left[swap ? 0 : 2], 50) << "swap " << swap;
  }
}

TEST(Jpeg, RefusesTooFewPixels) {
  JpegEncoder encoder;
  // 299 bytes, one short of the 300 that a 10 by 10 image needs.
  const std::vector<uint8_t> pixels(10 * 10 * 3 - 1);
  EXPECT_TRUE(encoder.encode_bottom_up(pixels, 10, 10, false).empty());
  // A width of zero is refused even though the buffer is more than large enough.
  EXPECT_TRUE(encoder.encode_bottom_up(pixels, 0, 10, false).empty());
}

// The built-in world (the arm of description/movrek_arm.urdf, a table, a cube) with its two
// cameras: front, fixed, and wrist, on the gripper's housing.
struct Scene {
  // Declared before the model pointer because members are initialised in this order and the
  // pointer is obtained from physics.
  MujocoPhysics physics;
  const mjModel* model = physics.model_for_rendering();
  int camera(const char* name) const { return mj_name2id(model, mjOBJ_CAMERA, name); }
  std::vector<mjtNum> pose(std::initializer_list<std::pair<const char*, double>> joints) const {
    // Starts from the model's reference pose, so joints that are not named keep their default. A
    // joint's place in qpos comes from jnt_qposadr, not from its id, since a free joint takes
    // seven entries. The names must exist in the model: mj_name2id() gives -1 for others.
    std::vector<mjtNum> qpos(model->qpos0, model->qpos0 + model->nq);
    for (const auto& [name, angle] : joints)
      qpos[size_t(model->jnt_qposadr[mj_name2id(model, mjOBJ_JOINT, name)])] = angle;
    return qpos;
  }
};

TEST(CameraRenderer, SeesTheArmMoveFromBothCameras) {
  const Scene scene;
  CameraRenderer renderer(*scene.model, 160, 120);
  const auto home = scene.pose({});
  const auto bent = scene.pose({{"joint_0", 0.8},
                                {"joint_1", 0.9},
                                {"joint_2", -1.2},
                                {"joint_4", 0.7},
                                {"finger_left_joint", 0.015},
                                {"finger_right_joint", 0.015}});
  for (const char* name : {"front", "wrist"}) {
    renderer.set_pose(home);
    const auto at_home = std::vector<uint8_t>(renderer.render(scene.camera(name)).begin(),
                                              renderer.render(scene.camera(name)).end());
    renderer.set_pose(bent);
    const auto pixels = renderer.render(scene.camera(name));
    ASSERT_EQ(pixels.size(), 160u * 120u * 3u);
    // A frame of one flat colour has a deviation of 0.
    EXPECT_GT(standard_deviation(at_home), 10) << name << ": a blank frame";
    // One percent of 160 * 120 pixels is 192 that must differ visibly.
    EXPECT_GT(changed(at_home, pixels), 0.01) << name << ": the arm moved but the frame did not change";
    // The same pose renders the same frame: nothing but the pose changes it.
    renderer.set_pose(home);
    // Zero here means that no channel moved by more than 24, not that the frames are identical bit
    // for bit.
    EXPECT_EQ(changed(at_home, renderer.render(scene.camera(name))), 0) << name;
  }
}

// A subscriber as LeRobot's camera is: every message of the port, the newest kept.
struct Subscriber {
  void* context = zmq_ctx_new();
  void* socket = zmq_socket(context, ZMQ_SUB);
  explicit Subscriber(uint16_t port) {
    // Bounds every receive(), so a camera that publishes nothing fails the test instead of
    // blocking it.
    const int timeout_ms = 5000;
    // A SUB socket drops everything until it has a subscription; without this line receive() could
    // only time out.
    zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    zmq_connect(socket, ("tcp://127.0.0.1:" + std::to_string(port)).c_str());
  }
  ~Subscriber() {
    // The socket has to be closed first, because zmq_ctx_term() blocks while the context still has
    // an open one.
    zmq_close(socket);
    zmq_ctx_term(context);
  }
  // Returns an empty string on a timeout or error, which the caller takes to mean that no frame
  // came.
  std::string receive() {
    zmq_msg_t message;
    zmq_msg_init(&message);
    std::string text;
    if (zmq_msg_recv(&message, socket, 0) >= 0)
      text.assign(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message));
    zmq_msg_close(&message);
    return text;
  }
};

// The text after `"field": {"name": ` up to the next delimiter.
std::string field(const std::string& message, const std::string& key, const std::string& name) {
  const std::string opening = "\"" + key + "\": {\"" + name + "\": ";
  const size_t at = message.find(opening);
  // An empty result makes std::stol or std::stod throw in the caller, so a missing number fails
  // the test.
  if (at == std::string::npos) return {};
  const size_t begin = at + opening.size();
  // Numbers come back bare, but a string keeps its quotes, which the caller has to strip.
  return message.substr(begin, message.find_first_of(",}", begin) - begin);
}

std::vector<uint8_t> base64_decode(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = strchr(digits, c);
    if (c == '=' || at == nullptr) break;
    bits = bits << 6 | uint32_t(at - digits);
    // count is the number of bits not yet written out. For "Zg==", Z is 25 and g is 32: after
    // both, count is 12 and bits is 1632, so 1632 >> 4 = 102, the letter f, is written and 4 bits
    // stay behind until the padding ends the loop.
    if ((count += 6) >= 8) out.push_back(uint8_t(bits >> (count -= 8)));
  }
  return out;
}

// The auto parameter accepts time points of both the system and the steady clock.
double now_seconds(auto clock_now) {
  return std::chrono::duration<double>(clock_now.time_since_epoch()).count();
}

TEST(SimCameras, PublishNumberedFramesOfEachCameraOnItsOwnPort) {
  const Scene scene;
  // The world's callback refers to this mutex and to latest, so both are declared before cameras
  // and are destroyed after it.
  std::mutex mutex;
  std::vector<mjtNum> latest = scene.pose({});
  CameraWorld world{scene.model, [&](std::span<mjtNum> qpos) {
                      std::lock_guard lock(mutex);
                      std::copy(latest.begin(), latest.end(), qpos.begin());
                    }};
  SimCameras cameras(world,
                     {.names = {"wrist", "front"}, .first_port = 0, .width = 96, .height = 64, .fps = 30});
  ASSERT_EQ(cameras.published().size(), 2u);
  EXPECT_EQ(cameras.published()[0].name, "wrist");
  EXPECT_EQ(cameras.published()[1].name, "front");
  // Port 0 was requested, so the real numbers are known only from published().
  EXPECT_NE(cameras.published()[0].port, cameras.published()[1].port);

  for (const auto& camera : cameras.published()) {
    Subscriber subscriber(camera.port);
    long last = -1;
    for (int i = 0; i < 8; ++i) {
      const std::string message = subscriber.receive();
      ASSERT_FALSE(message.empty()) << camera.name << ": no frame within 5 s";
      const long frame = std::stol(field(message, "frames", camera.name));
      // The first frame may carry any number, since publishing began before this subscriber
      // joined. From then on the numbers must rise by one, which shows that no frame was lost.
      if (last >= 0) {
        EXPECT_EQ(frame, last + 1) << camera.name;
      }
      last = frame;
      const double wall = std::stod(field(message, "timestamps", camera.name));
      const double monotonic = std::stod(field(message, "monotonic", camera.name));
      EXPECT_NEAR(wall, now_seconds(std::chrono::system_clock::now()), 5.0);
      EXPECT_NEAR(monotonic, now_seconds(std::chrono::steady_clock::now()), 5.0);
      const std::string image = field(message, "images", camera.name);
      // Cuts off the quotes that field() leaves around the image text.
      const auto decoded = decode(base64_decode(image.substr(1, image.size() - 2)));
      EXPECT_EQ(decoded.width, 96) << camera.name;
      EXPECT_EQ(decoded.height, 64) << camera.name;
      EXPECT_EQ(message.find("\"" + std::string(camera.name == "front" ? "wrist" : "front") + "\""),
                std::string::npos)
          << "one camera a port";
    }
  }
}

TEST(SimCameras, RefuseAnUnknownCameraAndATakenPort) {
  const Scene scene;
  const CameraWorld world{scene.model, [](std::span<mjtNum>) {}};
  // The unknown name comes second, so checking only the first one would not be enough.
  EXPECT_THROW(SimCameras(world, {.names = {"front", "top"}, .first_port = 0}), std::invalid_argument);
  // Holds its port until the test ends, so the SimCameras below finds it in use.
  const ZmqPublisher taken(0);
  EXPECT_THROW(SimCameras(world, {.names = {"front"}, .first_port = taken.port()}), std::system_error);
}

}  // namespace
}  // namespace movrek::sim
