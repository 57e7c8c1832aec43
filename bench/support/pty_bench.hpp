// What the pseudo-terminal benches share: a raw pty; a peer thread that plays the firmware's end
// (answers requests, streams ArmStatus, time-stamps every MIT frame it reads); a blocked far-end
// reader for one-way floors; percentiles; and client and floor samples taken in alternate turns,
// so that both see the same load.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "movrek/usb/arm.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_parser.hpp"

namespace movrek::bench {

using namespace std::chrono_literals;
using namespace movrek::usb;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kMitFrameSize = sizeof(JointCommandPacket) + kFrameOverhead;
inline constexpr size_t kStatusFrameSize = sizeof(ArmStatus) + kFrameOverhead;

struct Percentiles {
  double p50_us;
  double p99_us;
};

inline Percentiles percentiles(std::vector<double> samples_us) {
  if (samples_us.empty()) return {0, 0};
  std::sort(samples_us.begin(), samples_us.end());
  return {samples_us[samples_us.size() / 2], samples_us[samples_us.size() * 99 / 100]};
}

inline double us_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

inline pid_t this_thread_id() {
  return pid_t(::syscall(SYS_gettid));
}

// A random pause up to 2 ms between samples, so that they fall anywhere in the client's cycle.
class Pauses {
 public:
  void operator()() { std::this_thread::sleep_for(std::chrono::microseconds(spread_(random_))); }

 private:
  std::mt19937 random_{12345};
  std::uniform_int_distribution<int> spread_{0, 2000};
};

inline bool write_all(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n <= 0) return false;
    data += n;
    len -= size_t(n);
  }
  return true;
}

// A raw pseudo-terminal: the slave plays the serial device, the master the firmware's end.
struct PseudoTerminal {
  PseudoTerminal() {
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) std::perror("openpty");
    device = name;
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
  }
  ~PseudoTerminal() {
    close_master();
    ::close(slave);
  }
  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  int master = -1;
  int slave = -1;
  std::string device;
};

// The bench's own threads, left out when the client's threads are measured.
class BenchThreads {
 public:
  void add(pid_t tid) {
    std::lock_guard lock(mutex_);
    tids_.insert(tid);
  }
  bool contains(pid_t tid) const {
    std::lock_guard lock(mutex_);
    return tids_.contains(tid);
  }

 private:
  mutable std::mutex mutex_;
  std::set<pid_t> tids_;
};

inline BenchThreads bench_threads;

// Reads one end of a line in a blocked thread and time-stamps the moment each complete frame
// of `frame_size` bytes has been read: the floor of a one-way trip. The caller waits for it
// busily, as the client's samples do, so that both leave the same cores to the rest.
class FarEndReader {
 public:
  FarEndReader(int fd, size_t frame_size) : fd_(fd), frame_size_(frame_size), thread_([this] { run(); }) {}
  ~FarEndReader() {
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

// The firmware's end of one line, as fast as a peer can be: a blocked thread that answers
// every request at once (status 0), time-stamps each MIT frame by the tag in its q[0], and
// streams ArmStatus at `status_hz` (0: only when the bench writes one).
class Peer {
 public:
  static constexpr size_t kTags = 1 << 16;

  // Its ArmStatus reports `mode` (a motion needs the arm in its control session).
  explicit Peer(double status_hz = 0, FirmwareMode mode = FirmwareMode::Idle)
      : mode_(mode), mit_arrival_(kTags) {
    stream_status(status_hz);
    thread_ = std::thread([this] { run(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
  }

  const std::string& device() const { return line_.device; }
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
    write_all(line_.master, frame.data(), frame.size());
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
        fd = line_.master;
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
          write_all(line_.master, frame.data(), frame.size());
        }
      });
    }
  }

  PseudoTerminal line_;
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

// --- floors and latencies: client and floor samples alternate, so both see the same load ---

struct Comparison {
  Percentiles client;
  Percentiles floor;
};

template <class ClientSample, class FloorSample>
Comparison alternate(int samples, ClientSample&& client_sample, FloorSample&& floor_sample) {
  Pauses pause;
  std::vector<double> client, floor;
  for (int i = 0; i < samples; ++i) {
    pause();
    floor.push_back(floor_sample());
    pause();
    client.push_back(client_sample());
  }
  return {percentiles(client), percentiles(floor)};
}

// A plain one-way write of `size` bytes from `from` to a blocked reader on `to`.
inline auto one_way_floor(int from, int to, size_t size) {
  return [from, size, reader = std::make_shared<FarEndReader>(to, size)] {
    const std::vector<uint8_t> bytes(size, 0x5A);
    const Clock::time_point start = Clock::now();
    write_all(from, bytes.data(), bytes.size());
    return us_between(start, reader->next_frame());
  };
}

}  // namespace movrek::bench
