/*
 * Carries camera frames from ZeroMQ sockets to DDS, with one reader thread for each camera. The
 * constructor sets up the writers, JPEG handle and socket of all the cameras before it starts a
 * thread; from then on a camera's state belongs to its own reader. A reader receives a message,
 * picks out its camera's fields, decodes the base64, reads the size from the JPEG header and
 * writes an image and its info under one header. The readers share the log function, which must
 * therefore accept calls from several threads.
 */
#include "camera_topics.hpp"

#include <turbojpeg.h>
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "messages.hpp"
#include "ros2_types.h"
#include "topics.hpp"

namespace movrek::bridge {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReceiveTimeoutMs = 100;              // how late a stop is noticed
constexpr auto kSilence = std::chrono::seconds(2);  // a camera this long without a frame is said to be silent
// Frames waiting in the socket: a bridge that falls behind drops the newest beyond them, and says so.
constexpr int kQueuedFrames = 8;

// Reads ZeroMQ's error number when called, so call it before any other ZeroMQ function can change
// it.
std::runtime_error zmq_error(const std::string& what) {
  return std::runtime_error(what + ": " + zmq_strerror(zmq_errno()));
}

}  // namespace

struct CameraTopics::Camera {
  CameraOption option;
  std::string image_topic, info_topic;
  // The destructor below does not delete these.
  dds_entity_t images = 0, infos = 0;
  // A ZeroMQ socket must not be used by two threads at once: the constructor finishes with it
  // before the reader starts, and it is closed after the reader is joined.
  void* socket = nullptr;
  tjhandle jpeg = nullptr;  // reads the sizes from the JPEG headers, decodes nothing

  ~Camera() {
    if (socket != nullptr) zmq_close(socket);
    if (jpeg != nullptr) tjDestroy(jpeg);
  }
};

// Blocks until every socket of the context is closed, which is why context_ is declared before
// cameras_ and so destroyed after it.
void CameraTopics::CloseContext::operator()(void* context) const {
  zmq_ctx_term(context);
}

CameraTopics::CameraTopics(dds_entity_t participant, const std::vector<CameraOption>& cameras, Log log)
    : log_(std::move(log)), context_(zmq_ctx_new()) {
  if (context_ == nullptr) throw zmq_error("ZeroMQ cannot start");
  for (const CameraOption& option : cameras) {
    auto camera = std::make_unique<Camera>();
    camera->option = option;
    camera->image_topic = "/camera/" + option.name + "/image/compressed";
    camera->info_topic = "/camera/" + option.name + "/camera_info";
    camera->images = create_endpoint(participant, sensor_msgs_msg_dds__CompressedImage__desc,
                                     dds_topic_name("", camera->image_topic), kRosDefault, true);
    camera->infos = create_endpoint(participant, sensor_msgs_msg_dds__CameraInfo__desc,
                                    dds_topic_name("", camera->info_topic), kRosDefault, true);
    camera->jpeg = tjInitDecompress();
    camera->socket = zmq_socket(context_.get(), ZMQ_SUB);
    // Stored before the checks, so that if one throws, cameras_ is destroyed and releases whatever
    // this camera already holds.
    cameras_.push_back(std::move(camera));
    Camera& made = *cameras_.back();
    if (made.jpeg == nullptr) throw std::runtime_error("libjpeg-turbo cannot start");
    const int timeout = kReceiveTimeoutMs, queued = kQueuedFrames, linger = 0;
    // The options come before the connect because the queue limit applies only to later
    // connections. The prefix length of 0 subscribes to every message. Connecting does not wait
    // for the source, so one that is not running yet shows up later as silence, not as an error
    // here.
    if (made.socket == nullptr || zmq_setsockopt(made.socket, ZMQ_SUBSCRIBE, "", 0) != 0 ||
        zmq_setsockopt(made.socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        zmq_setsockopt(made.socket, ZMQ_RCVHWM, &queued, sizeof queued) != 0 ||
        zmq_setsockopt(made.socket, ZMQ_LINGER, &linger, sizeof linger) != 0 ||
        zmq_connect(made.socket, option.endpoint.c_str()) != 0)
      throw zmq_error("camera " + option.name + " (" + option.source + ")");
  }
  // Started last, so a camera that fails above throws while no thread is running. The captured
  // reference stays good because each Camera is on the heap.
  for (auto& camera : cameras_)
    readers_.emplace_back([this, &camera = *camera](std::stop_token stop) { read(camera, stop); });
}

CameraTopics::~CameraTopics() = default;  // joins the readers, then closes their sockets and the context

void CameraTopics::read(Camera& camera, std::stop_token stop) {
  const std::string& name = camera.option.name;
  const std::string about = "camera " + name + " (" + camera.option.source + ")";
  zmq_msg_t message;
  zmq_msg_init(&message);
  std::vector<uint8_t> jpeg;
  std::optional<uint64_t> last_frame;
  // Starting from now lets a camera that has never sent anything be reported as silent too.
  auto last_seen = Clock::now();
  bool silent = false, said_unreadable = false;
  while (!stop.stop_requested()) {
    if (zmq_msg_recv(&message, camera.socket, 0) < 0) {
      // EAGAIN is the receive timeout, which brings the loop back to the stop test; EINTR is an
      // interrupted call. Any other error ends this reader only.
      if (zmq_errno() != EAGAIN && zmq_errno() != EINTR) {
        log_(about + ": " + zmq_strerror(zmq_errno()) + "; its topics end here");
        break;
      }
      if (!silent && Clock::now() - last_seen > kSilence) {
        log_(about + ": no frame for " + std::to_string(kSilence.count()) + " s; still waiting for it");
        silent = true;
      }
      continue;
    }
    // Taken before parsing and decoding, so that their time does not enter the fallback stamp.
    const int64_t received_ns = nanoseconds_since_epoch(Clock::now());
    const std::string_view text(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message));
    const auto fields = read_camera_message(text, camera.option.camera);
    int width = 0, height = 0, subsampling = 0, colours = 0;
    // The order matters: the fields must exist before the image is decoded, and jpeg must be
    // filled before its header is read.
    if (!fields || !decode_base64(fields->image_base64, jpeg) ||
        tjDecompressHeader3(camera.jpeg, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colours) !=
            0) {
      if (!said_unreadable)
        log_(about + ": a message without a JPEG of camera " + camera.option.camera +
             " in LeRobot's ZMQ camera format; such messages are skipped");
      said_unreadable = true;
      continue;
    }
    // Set before the test for repeats, so a camera that resends an old frame does not count as
    // silent.
    last_seen = Clock::now();
    if (silent) log_(about + ": frames again");
    silent = false;
    if (fields->frame) {
      // After frame 5, another 5 or a 4 is dropped. Messages without a frame number are all
      // published.
      if (last_frame && *fields->frame <= *last_frame) continue;  // a repeat
      last_frame = fields->frame;
    }
    // Seconds become whole nanoseconds: 12.5 gives 12500000000. The monotonic field and the
    // receipt go through stamp_at, the wall clock through stamp_of; the two must not be swapped.
    const builtin_interfaces_msg_dds__Time_ stamp =
        fields->monotonic_seconds ? stamp_at(std::llround(*fields->monotonic_seconds * 1e9))
        : fields->wall_seconds    ? stamp_of(std::llround(*fields->wall_seconds * 1e9))
                                  : stamp_at(received_ns);
    // The name belongs to camera.option and outlives the writes. Image and info carry the same
    // stamp, so a subscriber can pair them.
    const std_msgs_msg_dds__Header_ header{stamp, const_cast<char*>(name.c_str())};
    sensor_msgs_msg_dds__CompressedImage_ image{};
    image.header = header;
    image.format = const_cast<char*>("jpeg");
    // Built on jpeg's own buffer, which must stay unchanged until the image is written.
    image.data = borrowed<dds_sequence_octet>(jpeg.data(), jpeg.size());
    sensor_msgs_msg_dds__CameraInfo_ info{};
    info.header = header;
    info.width = uint32_t(width);
    info.height = uint32_t(height);
    info.distortion_model = const_cast<char*>("");
    dds_write(camera.images, &image);
    dds_write(camera.infos, &info);
  }
  zmq_msg_close(&message);
}

}  // namespace movrek::bridge
