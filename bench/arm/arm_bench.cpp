// The client's costs beside the floor each one sits on, measured in one run:
//   command-to-wire   sendMitCommand until the frame's last byte is read at the far end of a
//                     pseudo-terminal, beside a plain 136-byte write into the same kind of line;
//   request round trip homeAll against the virtual arm, beside a 14-byte write answered by a
//                     14-byte echo;
//   caller cost       sendMitCommand and getArmStatus, beside one uncontended mutex
//                     lock/unlock plus a 127-byte copy;
//   idle cost         CPU time per wall second of a connected Arm with nothing to do.
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "movrek/usb/arm.hpp"
#include "sim/virtual_arm.hpp"

namespace {

using namespace std::chrono_literals;
using movrek::usb::Arm;
using Clock = std::chrono::steady_clock;

constexpr size_t kMitFrameSize = 136;
constexpr size_t kRequestFrameSize = 14;

struct Percentiles {
  double p50_us;
  double p99_us;
};

Percentiles percentiles(std::vector<double> samples_us) {
  std::sort(samples_us.begin(), samples_us.end());
  return {samples_us[samples_us.size() / 2], samples_us[samples_us.size() * 99 / 100]};
}

double us_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// A random pause up to 2 ms, so that samples fall anywhere in the worker's 1 ms wait.
class Pauses {
 public:
  void operator()() { std::this_thread::sleep_for(std::chrono::microseconds(spread_(random_))); }

 private:
  std::mt19937 random_{12345};
  std::uniform_int_distribution<int> spread_{0, 2000};
};

bool write_all(int fd, const uint8_t* data, size_t len) {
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
    ::close(master);
    ::close(slave);
  }
  int master = -1;
  int slave = -1;
  std::string device;
};

// Reads the master side in a blocked thread and time-stamps the moment each complete frame
// of `frame_size` bytes has been read.
class FarEndReader {
 public:
  FarEndReader(int fd, size_t frame_size) : fd_(fd), frame_size_(frame_size), thread_([this] { run(); }) {}
  ~FarEndReader() {
    stop_ = true;
    thread_.join();
  }

  // Waits for the next complete frame; returns when its last byte was read.
  Clock::time_point next_frame() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return frames_ > taken_; });
    ++taken_;
    return last_arrival_;
  }

 private:
  void run() {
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
      {
        std::lock_guard lock(mutex_);
        ++frames_;
        last_arrival_ = now;
      }
      arrived_.notify_one();
    }
  }

  int fd_;
  size_t frame_size_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  size_t frames_ = 0;
  size_t taken_ = 0;
  Clock::time_point last_arrival_;
  std::thread thread_;
};

// Samples of the client and of its floor alternate, so that both see the same machine load.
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

// sendMitCommand until the far end has read the frame's last byte, beside a plain write of a
// frame of the same size into the slave of another pseudo-terminal.
Comparison command_to_wire(int samples) {
  PseudoTerminal raw_line;
  FarEndReader raw_reader(raw_line.master, kMitFrameSize);
  const uint8_t frame[kMitFrameSize] = {0xA5};

  PseudoTerminal arm_line;
  FarEndReader arm_reader(arm_line.master, kMitFrameSize);
  Arm::Config config;
  config.device = arm_line.device;
  Arm arm(config);
  if (!arm.connect()) std::fprintf(stderr, "cannot open %s\n", arm_line.device.c_str());
  const float q[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  const float zeros[6] = {};

  return alternate(
      samples,
      [&] {
        const Clock::time_point start = Clock::now();
        arm.sendMitCommand(q, zeros, zeros, zeros, zeros, 0x01);
        return us_between(start, arm_reader.next_frame());
      },
      [&] {
        const Clock::time_point start = Clock::now();
        write_all(raw_line.slave, frame, sizeof frame);
        return us_between(start, raw_reader.next_frame());
      });
}

// homeAll against the virtual arm, beside a 14-byte write that the far end echoes at once.
Comparison request_round_trip(int samples) {
  PseudoTerminal echo_line;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    uint8_t buffer[kRequestFrameSize];
    size_t have = 0;
    while (!stop) {
      pollfd readable{echo_line.master, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      const ssize_t n = ::read(echo_line.master, buffer + have, sizeof buffer - have);
      if (n <= 0) continue;
      have += size_t(n);
      if (have < sizeof buffer) continue;
      write_all(echo_line.master, buffer, sizeof buffer);
      have = 0;
    }
  });
  const uint8_t request[kRequestFrameSize] = {0xA5};

  movrek::sim::VirtualArm firmware;
  // A refusal is answered at once too, and keeps the simulated arm from homing between samples.
  firmware.set_response_status(movrek::usb::HomeAllRequestPacket::cmd, 1);
  Arm::Config config;
  config.device = firmware.device();
  Arm arm(config);
  if (!arm.connect()) std::fprintf(stderr, "cannot open %s\n", config.device.c_str());
  int failures = 0;

  const Comparison comparison = alternate(
      samples,
      [&] {
        const Clock::time_point start = Clock::now();
        if (!arm.homeAll(1000ms)) ++failures;
        return us_between(start, Clock::now());
      },
      [&] {
        const Clock::time_point start = Clock::now();
        write_all(echo_line.slave, request, sizeof request);
        uint8_t reply[kRequestFrameSize];
        for (size_t have = 0; have < sizeof reply;) {
          const ssize_t n = ::read(echo_line.slave, reply + have, sizeof reply - have);
          if (n > 0) have += size_t(n);
        }
        return us_between(start, Clock::now());
      });
  stop = true;
  echo.join();
  if (failures > 0) std::fprintf(stderr, "%d of %d requests failed\n", failures, samples);
  return comparison;
}

// --- caller cost: per-call time of batches of 1000 calls, median over 100 batches ---

template <class Call>
double median_call_ns(Call&& call) {
  constexpr int kBatches = 100;
  constexpr int kCallsPerBatch = 1000;
  std::vector<double> per_call;
  for (int b = 0; b < kBatches; ++b) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kCallsPerBatch; ++i) call(i);
    per_call.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                       kCallsPerBatch);
  }
  std::sort(per_call.begin(), per_call.end());
  return per_call[per_call.size() / 2];
}

struct CallerCosts {
  double lock_and_copy_ns;
  double send_mit_ns;
  double get_status_ns;
};

CallerCosts caller_costs() {
  std::mutex mutex;
  uint8_t source[127] = {1};
  uint8_t target[127];
  const double lock_and_copy = median_call_ns([&](int i) {
    source[0] = uint8_t(i);
    std::lock_guard lock(mutex);
    std::memcpy(target, source, sizeof target);
    asm volatile("" : : "r"(target) : "memory");  // keep the copy
  });

  PseudoTerminal line;
  FarEndReader reader(line.master, 1u << 30);  // only drains
  Arm::Config config;
  config.device = line.device;
  Arm arm(config);
  if (!arm.connect()) std::fprintf(stderr, "cannot open %s\n", line.device.c_str());
  float q[6] = {};
  const float zeros[6] = {};
  const double send_mit = median_call_ns([&](int i) {
    q[0] = float(i);
    arm.sendMitCommand(q, zeros, zeros, zeros, zeros, 0x01);
  });
  uint32_t sink = 0;
  const double get_status = median_call_ns([&](int) { sink += arm.getArmStatus().seq; });
  asm volatile("" : : "r"(sink));
  return {lock_and_copy, send_mit, get_status};
}

// --- idle cost ---

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double idle_cpu_percent() {
  PseudoTerminal line;
  Arm::Config config;
  config.device = line.device;
  Arm arm(config);
  if (!arm.connect()) std::fprintf(stderr, "cannot open %s\n", line.device.c_str());
  std::this_thread::sleep_for(100ms);
  const double cpu_before = cpu_seconds();
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(2s);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return 100.0 * (cpu_seconds() - cpu_before) / wall;
}

}  // namespace

int main() {
  constexpr int kWireSamples = 2000;
  constexpr int kRoundTrips = 1000;

  const Comparison wire = command_to_wire(kWireSamples);
  std::printf("command-to-wire (%d samples)           p50 %8.1f us   p99 %8.1f us\n", kWireSamples,
              wire.client.p50_us, wire.client.p99_us);
  std::printf("  raw 136-byte write, blocked reader    p50 %8.1f us   p99 %8.1f us\n", wire.floor.p50_us,
              wire.floor.p99_us);
  std::printf("  ratio p50 %.2fx (target <= 3x), p99 %.0f us (target < 1500 us)\n\n",
              wire.client.p50_us / wire.floor.p50_us, wire.client.p99_us);

  const Comparison trip = request_round_trip(kRoundTrips);
  std::printf("request round trip, homeAll (%d)      p50 %8.1f us   p99 %8.1f us\n", kRoundTrips,
              trip.client.p50_us, trip.client.p99_us);
  std::printf("  14-byte write + 14-byte echo          p50 %8.1f us   p99 %8.1f us\n", trip.floor.p50_us,
              trip.floor.p99_us);
  std::printf("  ratio p50 %.2fx, p99 %.2fx\n\n", trip.client.p50_us / trip.floor.p50_us,
              trip.client.p99_us / trip.floor.p99_us);

  const CallerCosts costs = caller_costs();
  std::printf("caller cost per call (median of 100 batches of 1000 calls)\n");
  std::printf("  mutex lock/unlock + 127-byte copy     %8.1f ns\n", costs.lock_and_copy_ns);
  std::printf("  sendMitCommand                        %8.1f ns   %.2fx (target <= 5x)\n", costs.send_mit_ns,
              costs.send_mit_ns / costs.lock_and_copy_ns);
  std::printf("  getArmStatus                          %8.1f ns   %.2fx (target <= 5x)\n\n",
              costs.get_status_ns, costs.get_status_ns / costs.lock_and_copy_ns);

  std::printf("idle cost of a connected Arm            %8.2f %% of one core (target < 3 %%)\n",
              idle_cpu_percent());
  return 0;
}
