// What the virtual arm received, kept for tests: every raw byte and every valid frame, in order,
// the oldest forgotten first once VirtualArm's limits are reached. Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "virtual_arm.hpp"

namespace movrek::sim {

class FrameLog {
 public:
  void record_bytes(std::span<const uint8_t> data);
  void record_frame(uint16_t cmd, std::span<const uint8_t> payload,
                    std::chrono::steady_clock::time_point arrival);

  std::vector<ReceivedFrame> frames() const;
  std::vector<uint8_t> bytes() const;
  void clear();
  // The first `count` frames of `cmd` since the last clear (fewer on time-out).
  std::vector<ReceivedFrame> wait_for(uint16_t cmd, size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::deque<ReceivedFrame> frames_;
  uint64_t frames_before_ = 0;  // frames forgotten or cleared before frames_.front()
  std::deque<uint8_t> bytes_;
};

}  // namespace movrek::sim
