// Serial test helpers: the shared pseudo-terminal, counts of the process's threads and
// descriptors, a byte pattern, and a thread-safe sink for the chunks a Serial hands to its callback.
#pragma once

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
#include "support/pseudo_terminal.hpp"

namespace movrek::usb::testing {

using namespace std::chrono_literals;

using movrek::testing::kPatience;
using movrek::testing::PseudoTerminal;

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
