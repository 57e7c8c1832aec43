// A device that reads the port at a pace the test sets and parses what it reads with the
// protocol's own frame parser, as the firmware does: once a header with a good checksum has
// arrived it waits for the whole declared frame, then checks it and rescans from the next byte.
// It tells which frames it parsed, how many bytes it had read when it parsed each, and how often
// it read. The emergency-stop tests and arm_bench use it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/frame_parser.hpp"
#include "support/pseudo_terminal.hpp"

namespace movrek::usb::testing {

using movrek::testing::PseudoTerminal;

class ParsingDevice {
 public:
  struct Parsed {
    uint16_t cmd;
    size_t bytes_read;  // by the device when it parsed the frame
    std::chrono::steady_clock::time_point when;
  };

  ParsingDevice() : reader_([this] { run(); }) {}
  ~ParsingDevice() {
    done_ = true;
    reader_.join();
  }
  ParsingDevice(const ParsingDevice&) = delete;
  ParsingDevice& operator=(const ParsingDevice&) = delete;

  const std::string& device() const { return pty_.device(); }

  // Reads at most `bytes` every `period`; 0 bytes: reads nothing (a stalled device).
  void pace(size_t bytes, std::chrono::milliseconds period) {
    read_size_ = bytes;
    period_ms_ = int(period.count());
  }
  void stall() { pace(0, std::chrono::milliseconds(1)); }
  void read_freely() { pace(4096, std::chrono::milliseconds(0)); }

  std::vector<Parsed> parsed() const {
    std::lock_guard lock(mutex_);
    return parsed_;
  }
  std::vector<Parsed> parsed(uint16_t cmd) const {
    std::vector<Parsed> selected;
    for (const Parsed& frame : parsed())
      if (frame.cmd == cmd) selected.push_back(frame);
    return selected;
  }
  size_t bytes_read() const { return bytes_read_; }
  // The mean time between its reads so far (zero before the second): the floor of anything it is
  // sent.
  std::chrono::duration<double, std::micro> mean_read_period() const {
    const size_t reads = reads_;
    if (reads < 2) return {};
    const auto span = std::chrono::steady_clock::duration(last_read_ - first_read_);
    return std::chrono::duration<double, std::micro>(span) / double(reads - 1);
  }
  // Puts bytes on the line as if the host had written them: the first bytes of a frame whose
  // write was cut part-way, say.
  void write_as_host(std::span<const uint8_t> bytes) {
    (void)!::write(pty_.slave(), bytes.data(), bytes.size());
  }

 private:
  void run() {
    uint8_t chunk[4096];
    while (!done_) {
      const size_t size = read_size_;
      if (size == 0 || period_ms_ > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(period_ms_.load(), 1)));
      if (size == 0) continue;
      pollfd readable{pty_.master(), POLLIN, 0};
      if (::poll(&readable, 1, 10) <= 0) continue;
      const ssize_t got = ::read(pty_.master(), chunk, std::min(size, sizeof chunk));
      if (got <= 0) continue;
      const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      if (reads_ == 0) first_read_ = now;
      last_read_ = now;
      ++reads_;
      bytes_read_ += size_t(got);
      parser_.feed(chunk, size_t(got), [this](uint16_t cmd, const uint8_t*, size_t) {
        std::lock_guard lock(mutex_);
        parsed_.push_back({cmd, bytes_read_, std::chrono::steady_clock::now()});
      });
    }
  }

  PseudoTerminal pty_;
  CatalogueFrameParser parser_;
  std::atomic<size_t> read_size_{4096};
  std::atomic<int> period_ms_{0};
  std::atomic<size_t> bytes_read_{0};
  std::atomic<size_t> reads_{0};
  std::atomic<int64_t> first_read_{0}, last_read_{0};  // steady_clock ticks
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<Parsed> parsed_;
  std::thread reader_;  // last: starts once everything it reads is made
};

}  // namespace movrek::usb::testing
