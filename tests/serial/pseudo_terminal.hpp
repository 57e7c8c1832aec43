// Test helpers: a pseudo-terminal whose slave side plays the serial device, and a
// thread-safe sink for the chunks a Serial hands to its callback.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "movrek/usb/serial.hpp"
#include "support/eventually.hpp"

namespace movrek::usb::testing {

using namespace std::chrono_literals;

using movrek::testing::kPatience;

inline size_t count_entries(const char* directory) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}
inline size_t count_threads() {
  return count_entries("/proc/self/task");
}
inline size_t count_open_fds() {
  return count_entries("/proc/self/fd");
}

// `length` bytes cycling through all 256 values, control characters included, so that any
// line processing left switched on (CR/LF mapping, XON/XOFF, signal characters) shows up.
inline std::vector<uint8_t> byte_pattern(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return bytes;
}

class PseudoTerminal {
 public:
  PseudoTerminal() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) == 0) device_ = name;
  }
  ~PseudoTerminal() {
    close_master();
    if (slave_ >= 0) ::close(slave_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& device() const { return device_; }
  int slave() const { return slave_; }
  int master() const { return master_; }  // the device's end, for tests that read it their own way

  // What a pulled cable does to the port: the line hangs up and reads fail from then on.
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // Sends bytes towards the port, as the device would.
  bool send(std::span<const uint8_t> bytes) const {
    while (!bytes.empty()) {
      const ssize_t written = ::write(master_, bytes.data(), bytes.size());
      if (written <= 0) return false;
      bytes = bytes.subspan(static_cast<size_t>(written));
    }
    return true;
  }

  // Bytes the port wrote, up to `count`; fewer if they stop coming.
  std::vector<uint8_t> receive(size_t count) const {
    std::vector<uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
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

  // Bytes the port wrote that the device side has not read.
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

class ChunkSink {
 public:
  Serial::DataCallback callback() {
    return [this](std::span<const uint8_t> chunk) {
      std::lock_guard lock(mutex_);
      chunks_.emplace_back(chunk.begin(), chunk.end());
      total_ += chunk.size();
      arrived_.notify_all();
    };
  }

  // Waits until at least `count` bytes have arrived in total (or patience runs out).
  std::vector<std::vector<uint8_t>> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, kPatience, [&] { return total_ >= count; });
    return chunks_;
  }

  std::vector<uint8_t> wait_for_bytes(size_t count) {
    std::vector<uint8_t> bytes;
    for (const auto& chunk : wait_for(count)) bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return bytes;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::vector<uint8_t>> chunks_;
  size_t total_ = 0;
};

}  // namespace movrek::usb::testing
