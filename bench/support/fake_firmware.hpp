// The firmware's end of a bench's line, played by a thread of the bench's own, and an Arm
// connected to it.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "movrek/usb/arm.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_parser.hpp"
#include "support/bench_threads.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/statistics.hpp"

namespace movrek::bench {

using movrek::testing::PseudoTerminal;
using movrek::testing::write_all;

using namespace movrek::usb;

inline constexpr size_t kMitFrameSize = sizeof(JointCommandPacket) + kFrameOverhead;
inline constexpr size_t kStatusFrameSize = sizeof(ArmStatus) + kFrameOverhead;

// The firmware's end of one line, as fast as it can be: a blocked thread that answers
// every request at once (status 0), time-stamps each MIT frame by the tag in its q[0], and
// streams ArmStatus at `status_hz` (0: only when the bench writes one).
class FakeFirmware {
 public:
  static constexpr size_t kTags = 1 << 16;

  // Its ArmStatus reports `mode` (a motion needs the arm in its control session).
  explicit FakeFirmware(double status_hz = 0, FirmwareMode mode = FirmwareMode::Idle)
      : mode_(mode), mit_arrival_(kTags) {
    stream_status(status_hz);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeFirmware() {
    stop_ = true;
    thread_.join();
  }

  const std::string& device() const { return line_.device(); }
  // Starts or (0) stops the ArmStatus stream, within 50 ms.
  void stream_status(double status_hz) { status_period_ = status_hz > 0 ? 1.0 / status_hz : 0; }
  void unplug() {
    std::lock_guard lock(write_mutex_);
    line_.close_master();
  }

  // Writes one ArmStatus carrying `seq`; returns when the write was made.
  Clock::time_point write_status(uint32_t seq) {
    ArmStatus status{};
    status.mode = uint8_t(mode_);
    status.seq = seq;
    const auto frame = frame_packet(status);
    std::lock_guard lock(write_mutex_);
    const Clock::time_point now = Clock::now();
    write_all(line_.master(), frame);
    return now;
  }

  // Every MIT frame's arrival since the last call, in order.
  std::vector<Clock::time_point> take_mit_arrivals() {
    std::lock_guard lock(arrivals_mutex_);
    return std::exchange(mit_arrivals_, {});
  }
  size_t mit_frames() const { return mit_frames_.load(std::memory_order_acquire); }
  // Waits (busily, yielding) for the MIT frame after the first `frames`; when it was read, or the
  // epoch after a second without it.
  Clock::time_point next_mit_after(size_t frames) const {
    const auto give_up = Clock::now() + 1s;
    while (mit_frames() <= frames)
      if (Clock::now() > give_up)
        return {};
      else
        std::this_thread::yield();
    return Clock::time_point(Clock::duration(last_mit_arrival_.load(std::memory_order_acquire)));
  }

  // When the MIT frame tagged `tag` was read; the epoch if it has not been (yet).
  Clock::time_point mit_arrival(int tag) const {
    return Clock::time_point(
        Clock::duration(mit_arrival_[size_t(tag) % kTags].load(std::memory_order_acquire)));
  }

 private:
  void run() {
    bench_threads.add(this_thread_id());
    CatalogueFrameParser parser;
    uint8_t buffer[4096];
    uint32_t seq = 0;
    auto next_status = Clock::now();
    while (!stop_) {
      int timeout_ms = 50;
      const double status_period = status_period_;
      if (status_period > 0) {
        const auto now = Clock::now();
        if (now >= next_status) {
          write_status(++seq);
          next_status +=
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(status_period));
        }
        timeout_ms = int(std::chrono::ceil<std::chrono::milliseconds>(next_status - Clock::now()).count());
      }
      int fd;
      {
        std::lock_guard lock(write_mutex_);
        fd = line_.master();
      }
      if (fd < 0) return;
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, std::max(timeout_ms, 0)) <= 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      const Clock::time_point now = Clock::now();
      if (n <= 0) continue;
      parser.feed(buffer, size_t(n), [&](uint16_t cmd, const uint8_t* payload, size_t len) {
        if (cmd == JointCommandPacket::cmd && len == sizeof(JointCommandPacket)) {
          JointCommandPacket command;
          std::memcpy(&command, payload, sizeof command);
          mit_arrival_[size_t(command.q[0]) % kTags].store(now.time_since_epoch().count(),
                                                           std::memory_order_release);
          {
            std::lock_guard lock(arrivals_mutex_);
            mit_arrivals_.push_back(now);
          }
          last_mit_arrival_.store(now.time_since_epoch().count(), std::memory_order_release);
          mit_frames_.fetch_add(1, std::memory_order_acq_rel);
        } else if (cmd == HomeAllRequestPacket::cmd && len == sizeof(HomeAllRequestPacket)) {
          HomeAllResponsePacket response{};
          std::memcpy(&response.request_id, payload, sizeof response.request_id);
          const auto frame = frame_packet(response);
          std::lock_guard lock(write_mutex_);
          write_all(line_.master(), frame);
        }
      });
    }
  }

  PseudoTerminal line_{PseudoTerminal::Line::Raw};
  const FirmwareMode mode_;
  std::atomic<double> status_period_;
  std::atomic<bool> stop_{false};
  std::mutex write_mutex_;
  std::vector<std::atomic<int64_t>> mit_arrival_;
  std::mutex arrivals_mutex_;
  std::vector<Clock::time_point> mit_arrivals_;
  std::atomic<int64_t> last_mit_arrival_{0};
  std::atomic<size_t> mit_frames_{0};
  std::thread thread_;
};

inline std::unique_ptr<Arm> connected_arm(const std::string& device) {
  Arm::Config config;
  config.device = device;
  auto arm = std::make_unique<Arm>(config);
  if (!arm->connect()) std::fprintf(stderr, "cannot open %s\n", device.c_str());
  return arm;
}

}  // namespace movrek::bench
