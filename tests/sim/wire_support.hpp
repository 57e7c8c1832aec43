// An independent view of the wire for checking the virtual arm: bit-by-bit
// checksums (not the project's tables), a tiny frame encoder and decoder, and a
// raw file descriptor on the device the virtual arm prints.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace movrek::sim::testing {

using namespace std::chrono_literals;

using movrek::testing::eventually;
using movrek::testing::kPatience;

constexpr uint8_t bitwise_crc8(const uint8_t* data, size_t n) {
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0x8C) : uint8_t(crc >> 1);
  }
  return crc;
}

constexpr uint16_t bitwise_crc16(const uint8_t* data, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return crc;
}

namespace detail {
constexpr uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
}
static_assert(bitwise_crc8(detail::kCheck, 9) == 0x0B);
static_assert(bitwise_crc16(detail::kCheck, 9) == 0x6F91);

struct WireFrame {
  uint8_t seq;
  uint16_t cmd;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> bytes;  // the whole frame as it was on the wire

  template <class Packet>
  Packet as() const {
    Packet packet{};
    std::memcpy(&packet, payload.data(), std::min(payload.size(), sizeof packet));
    return packet;
  }
  uint32_t request_id() const {
    uint32_t id = 0;
    std::memcpy(&id, payload.data(), std::min(payload.size(), sizeof id));
    return id;
  }
};

inline std::vector<uint8_t> encode(uint16_t cmd, std::span<const uint8_t> payload, uint8_t seq = 0) {
  std::vector<uint8_t> frame = {0xA5, uint8_t(payload.size()), uint8_t(payload.size() >> 8), seq};
  frame.push_back(bitwise_crc8(frame.data(), 4));
  frame.push_back(uint8_t(cmd));
  frame.push_back(uint8_t(cmd >> 8));
  frame.insert(frame.end(), payload.begin(), payload.end());
  const uint16_t crc = bitwise_crc16(frame.data(), frame.size());
  frame.push_back(uint8_t(crc));
  frame.push_back(uint8_t(crc >> 8));
  return frame;
}

template <class Packet>
std::vector<uint8_t> encode_packet(const Packet& packet) {
  return encode(Packet::cmd, {reinterpret_cast<const uint8_t*>(&packet), sizeof packet});
}

// Every frame whose header and frame checksums hold, in stream order.
inline std::vector<WireFrame> decode(std::span<const uint8_t> stream) {
  std::vector<WireFrame> frames;
  size_t i = 0;
  while (i + 9 <= stream.size()) {
    const uint8_t* at = stream.data() + i;
    const size_t length = size_t(at[1]) | size_t(at[2]) << 8;
    if (at[0] != 0xA5 || bitwise_crc8(at, 4) != at[4] || length > 127) {
      ++i;
      continue;
    }
    if (i + length + 9 > stream.size()) break;
    const uint16_t crc = uint16_t(at[7 + length] | at[8 + length] << 8);
    if (bitwise_crc16(at, 7 + length) != crc) {
      ++i;
      continue;
    }
    frames.push_back({at[3], uint16_t(at[5] | at[6] << 8), {at + 7, at + 7 + length}, {at, at + 9 + length}});
    i += length + 9;
  }
  return frames;
}

inline std::vector<WireFrame> frames_of(const std::vector<WireFrame>& frames, uint16_t cmd) {
  std::vector<WireFrame> selected;
  for (const WireFrame& frame : frames)
    if (frame.cmd == cmd) selected.push_back(frame);
  return selected;
}

// The client's end of the cable, opened like a serial port in raw mode.
class RawPort {
 public:
  explicit RawPort(const std::string& device) {
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios settings{};
    if (fd_ >= 0 && ::tcgetattr(fd_, &settings) == 0) {
      ::cfmakeraw(&settings);
      ::tcsetattr(fd_, TCSANOW, &settings);
      ::tcflush(fd_, TCIFLUSH);  // telemetry queued before we opened is of no interest
    }
  }
  ~RawPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPort(const RawPort&) = delete;
  RawPort& operator=(const RawPort&) = delete;

  bool is_open() const { return fd_ >= 0; }

  // Writes everything, waiting for room when the simulator lags behind; false on an error.
  bool write(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += size_t(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd writable{fd_, POLLOUT, 0};
        if (::poll(&writable, 1, int(std::chrono::milliseconds(kPatience).count())) <= 0) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Everything that arrives within `duration`; stops early on an error or hang-up.
  std::vector<uint8_t> read_for(std::chrono::milliseconds duration) {
    std::vector<uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return bytes;
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, int(left.count()) + 1) <= 0) continue;
      uint8_t chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
      } else if (!(n < 0 && errno == EAGAIN)) {
        last_read_failed_ = true;
        return bytes;
      }
    }
  }

  // Reads until `count` frames of `cmd` arrived or `timeout` passed; returns every frame seen.
  std::vector<WireFrame> read_until(uint16_t cmd, size_t count, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<uint8_t> more = read_for(20ms);
      bytes.insert(bytes.end(), more.begin(), more.end());
      if (frames_of(decode(bytes), cmd).size() >= count || last_read_failed_) break;
    }
    return decode(bytes);
  }

  bool last_read_failed() const { return last_read_failed_; }

 private:
  int fd_ = -1;
  bool last_read_failed_ = false;
};

}  // namespace movrek::sim::testing
