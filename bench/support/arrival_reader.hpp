// The floor of a one-way trip: a blocked reader time-stamping each complete frame it reads.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "support/bench_threads.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/statistics.hpp"

namespace movrek::bench {

using movrek::testing::write_all;

// Reads one end of a line in a blocked thread and time-stamps the moment each complete frame
// of `frame_size` bytes has been read: the floor of a one-way trip. The caller waits for it
// busily, as the client's samples do, so that both leave the same cores to the rest.
class ArrivalReader {
 public:
  ArrivalReader(int fd, size_t frame_size) : fd_(fd), frame_size_(frame_size), thread_([this] { run(); }) {}
  ~ArrivalReader() {
    stop_ = true;
    thread_.join();
  }

  Clock::time_point next_frame() {
    while (frames_.load(std::memory_order_acquire) == taken_) std::this_thread::yield();
    ++taken_;
    return Clock::time_point(Clock::duration(last_arrival_.load(std::memory_order_acquire)));
  }

 private:
  void run() {
    bench_threads.add(this_thread_id());
    uint8_t buffer[4096];
    size_t pending = 0;
    while (!stop_) {
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      const Clock::time_point now = Clock::now();
      if (n <= 0) continue;
      pending += size_t(n);
      if (pending < frame_size_) continue;
      pending -= frame_size_;
      last_arrival_.store(now.time_since_epoch().count(), std::memory_order_release);
      frames_.fetch_add(1, std::memory_order_release);
    }
  }

  int fd_;
  size_t frame_size_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> frames_{0};
  size_t taken_ = 0;
  std::atomic<int64_t> last_arrival_{0};
  std::thread thread_;
};

// A plain one-way write of `size` bytes from `from` to a blocked reader on `to`.
inline auto one_way_floor(int from, int to, size_t size) {
  return [from, size, reader = std::make_shared<ArrivalReader>(to, size)] {
    const std::vector<uint8_t> bytes(size, 0x5A);
    const Clock::time_point start = Clock::now();
    write_all(from, bytes);
    return us_between(start, reader->next_frame());
  };
}

}  // namespace movrek::bench
