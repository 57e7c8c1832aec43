#include "zmq_publisher.hpp"

#include <sched.h>
#include <zmq.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace movrek::sim {

ZmqPublisher::ZmqPublisher(uint16_t port) : context_(zmq_ctx_new()), socket_(nullptr) {
  if (context_ == nullptr) throw std::system_error(errno, std::generic_category(), "zmq context");
  // Its I/O thread yields to the simulator's tick as the render thread does.
  zmq_ctx_set(context_, ZMQ_THREAD_SCHED_POLICY, SCHED_IDLE);
  socket_ = zmq_socket(context_, ZMQ_PUB);
  // A few frames queued for a slow subscriber, and nothing kept back at exit (as LeRobot's
  // own server).
  const int high_water = 4;
  const int linger = 0;
  const std::string endpoint = "tcp://127.0.0.1:" + (port == 0 ? std::string("*") : std::to_string(port));
  if (socket_ == nullptr || zmq_setsockopt(socket_, ZMQ_SNDHWM, &high_water, sizeof high_water) != 0 ||
      zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger) != 0 ||
      zmq_bind(socket_, endpoint.c_str()) != 0) {
    const int error = zmq_errno();
    if (socket_ != nullptr) zmq_close(socket_);
    zmq_ctx_term(context_);
    throw std::system_error(error, std::generic_category(), "camera port " + endpoint);
  }
  char bound[64] = {};
  size_t size = sizeof bound;
  zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, bound, &size);
  const std::string_view text(bound);
  port_ = uint16_t(std::strtoul(text.substr(text.rfind(':') + 1).data(), nullptr, 10));
}

ZmqPublisher::~ZmqPublisher() {
  zmq_close(socket_);
  zmq_ctx_term(context_);
}

bool ZmqPublisher::publish(std::string_view message) {
  return zmq_send(socket_, message.data(), message.size(), ZMQ_DONTWAIT) == int(message.size());
}

}  // namespace movrek::sim
