// A ZeroMQ PUB socket on loopback, one per camera: LeRobot's ZMQ camera keeps only the latest
// message of its port and takes the first image when its name is missing, so cameras sharing a
// port would stand in for each other unnoticed.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

namespace movrek::sim {

class ZmqPublisher {
 public:
  // Binds tcp://127.0.0.1:PORT (port 0: one the system picks); throws std::system_error when the
  // port cannot be had.
  explicit ZmqPublisher(uint16_t port);
  ~ZmqPublisher();
  ZmqPublisher(const ZmqPublisher&) = delete;
  ZmqPublisher& operator=(const ZmqPublisher&) = delete;

  uint16_t port() const { return port_; }
  // Sends one message to every subscriber that keeps up; a slow one loses it rather than delay
  // the sender. False when it could not be queued at all.
  bool publish(std::string_view message);

 private:
  void* context_;
  void* socket_;
  uint16_t port_ = 0;
};

}  // namespace movrek::sim
