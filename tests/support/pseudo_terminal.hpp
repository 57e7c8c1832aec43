// The pseudo-terminal of the C++ tests and benches: its slave side plays the serial device that
// the client opens, its master side is the firmware's end of the cable.
//
// The simulator has its own (sim/pseudo_terminal.hpp): a firmware's line, whose master never
// blocks and drops a frame that the client's full queue cannot take. Here the firmware's end
// blocks like a plain descriptor, so that a test or bench sees every byte it sends arrive.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/eventually.hpp"

namespace movrek::testing {

// Writes every byte, blocking while the descriptor is full; false when a write fails.
inline bool write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return true;
}

class PseudoTerminal {
 public:
  // The slave keeps the line settings a new pty has, so that a port under test must set its own;
  // Raw sets raw mode at once, for readers that open the device without a port.
  enum class Line { AsOpened, Raw };

  // device() is empty when the system has no pseudo-terminal to give.
  explicit PseudoTerminal(Line line = Line::AsOpened) {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    device_ = name;
    termios settings{};
    if (line == Line::Raw && ::tcgetattr(slave_, &settings) == 0) {
      ::cfmakeraw(&settings);
      ::tcsetattr(slave_, TCSANOW, &settings);
    }
  }
  ~PseudoTerminal() {
    close_master();
    if (slave_ >= 0) ::close(slave_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& device() const { return device_; }
  int slave() const { return slave_; }
  int master() const { return master_; }  // the firmware's end, for readers of their own

  // What a pulled cable does to the port: the line hangs up and reads fail from then on.
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // Sends bytes towards the port, as the firmware would.
  bool send(std::span<const uint8_t> bytes) const { return write_all(master_, bytes); }

  // Bytes the port wrote, up to `count`; fewer if they stop coming.
  std::vector<uint8_t> receive(size_t count, std::chrono::milliseconds patience = kPatience) const {
    std::vector<uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{master_, POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      uint8_t chunk[1024];
      const ssize_t got = ::read(master_, chunk, std::min(sizeof chunk, count - bytes.size()));
      if (got <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
  }

  // Bytes the port wrote that the firmware's end has not read.
  int unread_output() const {
    int count = -1;
    ::ioctl(master_, FIONREAD, &count);
    return count;
  }

  // Bytes waiting in the line's input queue, not yet read by anyone.
  int pending_input() const {
    int count = -1;
    ::ioctl(slave_, FIONREAD, &count);
    return count;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string device_;
};

}  // namespace movrek::testing
