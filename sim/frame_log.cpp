/*
 * Keeps a bounded record of received bytes and frames under one mutex, and lets a caller wait
 * until enough frames of one command have arrived. Readers get copies, so later recording or
 * clearing does not affect what they hold.
 */
#include "frame_log.hpp"

#include <algorithm>

namespace movrek::sim {

void FrameLog::record_bytes(std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  // Drops the oldest bytes, leaving the newest kMaxRecordedBytes.
  if (bytes_.size() > VirtualArm::kMaxRecordedBytes)
    bytes_.erase(bytes_.begin(), bytes_.end() - VirtualArm::kMaxRecordedBytes);
}

void FrameLog::record_frame(uint16_t cmd, std::span<const uint8_t> payload,
                            std::chrono::steady_clock::time_point arrival) {
  {
    std::lock_guard lock(mutex_);
    frames_.push_back({cmd, std::vector<uint8_t>(payload.begin(), payload.end()), arrival});
    if (frames_.size() > VirtualArm::kMaxRecordedFrames) {
      frames_.pop_front();
      ++frames_before_;
    }
  }
  // Wakes every waiter, as each may want a different command, and does so after the lock is
  // released.
  recorded_.notify_all();
}

std::vector<ReceivedFrame> FrameLog::frames() const {
  std::lock_guard lock(mutex_);
  return {frames_.begin(), frames_.end()};
}

std::vector<uint8_t> FrameLog::bytes() const {
  std::lock_guard lock(mutex_);
  return {bytes_.begin(), bytes_.end()};
}

void FrameLog::clear() {
  std::lock_guard lock(mutex_);
  // Counting the cleared frames keeps absolute indexes growing, so a waiter's position stays
  // valid.
  frames_before_ += frames_.size();
  frames_.clear();
  bytes_.clear();
}

std::vector<ReceivedFrame> FrameLog::wait_for(uint16_t cmd, size_t count,
                                              std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<ReceivedFrame> found;
  std::unique_lock lock(mutex_);
  uint64_t scanned = frames_before_;  // absolute frame index, so each frame is looked at once
  for (bool timed_out = false;;) {
    // Skips frames dropped while waiting. With 100 frames gone and 5 stored, index 103 is
    // frames_[3] and end is 105.
    scanned = std::max(scanned, frames_before_);
    const uint64_t end = frames_before_ + frames_.size();
    for (; scanned < end && found.size() < count; ++scanned) {
      const ReceivedFrame& frame = frames_[scanned - frames_before_];
      if (frame.cmd == cmd) found.push_back(frame);
    }
    if (found.size() >= count || timed_out) return found;
    // A timeout still allows one last scan before returning what was found, which may be fewer
    // than count.
    timed_out = recorded_.wait_until(lock, deadline) == std::cv_status::timeout;
  }
}

}  // namespace movrek::sim
