// The simulator's end of the cable: a pseudo-terminal whose slave side the client
// opens as its serial device, and an optional stable symlink to it.
#pragma once

#include <span>
#include <string>

namespace movrek::sim {

class PseudoTerminal {
 public:
  // Opens a pseudo-terminal with a raw-mode slave and a non-blocking master;
  // throws std::system_error when the system has none to give.
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& device() const { return device_; }
  int master() const { return master_; }

  // Writes all of the bytes, or drops them when the client has let its input queue
  // fill up (nobody reading); false when they were not all written.
  bool write_all(std::span<const uint8_t> bytes);

 private:
  int master_ = -1;
  // Held open so that the master never sees a hang-up when the client closes and
  // reopens the device.
  int slave_ = -1;
  std::string device_;
};

// A symlink at a fixed path naming the current device. Replacing is atomic (a
// rename); the link is only ever created over a missing path or another symlink,
// and removed only while it still names our device.
class DeviceLink {
 public:
  explicit DeviceLink(std::string path = {}) : path_(std::move(path)) {}
  ~DeviceLink() { remove(); }
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  const std::string& path() const { return path_; }
  // Points the link at the device; throws std::system_error on failure.
  void point_to(const std::string& device);
  void remove();

 private:
  std::string path_;
  std::string target_;
};

}  // namespace movrek::sim
