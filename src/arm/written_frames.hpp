// The sizes of the newest frames written to the port, for telling which of them a discard of the
// operating system's output queue took back: the queue holds the newest bytes written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace movrek::usb {

class WrittenFrames {
 public:
  // Enough for a driver queue of over 100 kB of the largest frames.
  static constexpr size_t kCapacity = 1024;

  void add(size_t size, bool command) {
    frames_[next_ % kCapacity] = {uint16_t(size), command};
    ++next_;
  }

  // Command frames among the newest frames that lie at least partly within the last `bytes`
  // written: the ones a discard of `bytes` queued bytes took back, whole or in part.
  uint32_t commands_within(size_t bytes) const {
    uint32_t commands = 0;
    size_t newer = 0;  // bytes written after the frame looked at
    for (uint64_t i = next_; i > 0 && next_ - i < kCapacity && newer < bytes; --i) {
      const Frame& frame = frames_[(i - 1) % kCapacity];
      commands += frame.command;
      newer += frame.size;
    }
    return commands;
  }

  void clear() { next_ = 0; }

 private:
  struct Frame {
    uint16_t size = 0;
    bool command = false;
  };
  std::array<Frame, kCapacity> frames_{};
  uint64_t next_ = 0;
};

}  // namespace movrek::usb
