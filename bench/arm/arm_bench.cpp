// The client's latencies and costs beside the floor each one sits on, measured in one run.
// The peer at the far end of each pseudo-terminal is this program's own: a thread that answers
// requests at once, streams ArmStatus when asked and time-stamps every MIT frame it reads.
//   floors            a 14-byte write echoed back, and one-way writes in either direction;
//   request round trip homeAll, beside the 14-byte echo;
//   telemetry age     the peer writes an ArmStatus until a busy reader sees it in getArmStatus;
//   command-to-wire   sendMitCommand until the peer has read the frame's last byte;
//   caller cost       sendMitCommand and getArmStatus, beside a mutex lock/unlock + 127-byte copy;
//   idle cost         CPU and wake-ups of the client's threads: no telemetry, 500 Hz telemetry,
//                     and unplugged with a request in flight;
//   idle on movrek-sim the same against the virtual arm's own streams (ArmStatus and
//                     GripperStatus), beside a thread that only read()s another movrek-sim;
//   stream            the worker's cost per ArmStatus with and without a telemetry-stream reader,
//                     and the reader's own;
//   emergency stop    emergencyStop() until the device parsed the stop, behind a 1 kHz gripper
//                     stream on a device that reads 64 bytes every 20 ms, beside its read period;
//                     and stops lost to emergencyStop(); disconnect();
//   scaling           one and four Arms, each with 500 Hz telemetry and a 1 kHz MIT stream.
// With arguments, only the sections named run: latency, caller, idle, sim, stream, estop, scaling.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "arm/wake_event.hpp"
#include "movrek/usb/arm.hpp"
#include "movrek/usb/serial.hpp"
#include "movrek/usb/telemetry_stream.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_parser.hpp"
#include "support/pty_bench.hpp"
#include "support/sections.hpp"

namespace {

using namespace movrek::bench;

constexpr size_t kRequestFrameSize = sizeof(HomeAllRequestPacket) + kFrameOverhead;

// CPU time and times scheduled of the threads of this process that `counted` picks.
struct ThreadUsage {
  double cpu_ns = 0;
  double runs = 0;
};

template <class Counted>
ThreadUsage thread_usage(const Counted& counted) {
  ThreadUsage usage;
  DIR* tasks = ::opendir("/proc/self/task");
  while (const dirent* task = ::readdir(tasks)) {
    const pid_t tid = pid_t(std::atoi(task->d_name));
    if (tid == 0 || !counted(tid)) continue;
    std::ifstream schedstat(std::string("/proc/self/task/") + task->d_name + "/schedstat");
    double on_cpu = 0, waiting = 0, runs = 0;
    if (schedstat >> on_cpu >> waiting >> runs) {
      usage.cpu_ns += on_cpu;
      usage.runs += runs;
    }
  }
  ::closedir(tasks);
  return usage;
}

// CPU (% of one core) and scheduling (per second) of the counted threads over `period`.
struct Load {
  double cpu_percent;
  double wakeups_per_s;
};

template <class Counted>
Load load_of(const Counted& counted, std::chrono::milliseconds period) {
  const ThreadUsage before = thread_usage(counted);
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(period);
  const ThreadUsage after = thread_usage(counted);
  const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  return {(after.cpu_ns - before.cpu_ns) / 1e7 / wall_s, (after.runs - before.runs) / wall_s};
}

// The client's threads (its worker and serial I/O threads): every thread that is not the bench's.
Load client_load(std::chrono::milliseconds period) {
  return load_of([](pid_t tid) { return !bench_threads.contains(tid); }, period);
}

// Waits for the MIT frame tagged `tag` at the peer; the epoch after a second without it.
Clock::time_point wait_for_mit(const Peer& peer, int tag) {
  const auto give_up = Clock::now() + 1s;
  while (peer.mit_arrival(tag) == Clock::time_point{} && Clock::now() < give_up) std::this_thread::yield();
  return peer.mit_arrival(tag);
}

Comparison command_to_wire(int samples) {
  PseudoTerminal floor_line;
  Peer peer;
  const auto arm = connected_arm(peer.device());
  const float zeros[6] = {};
  int tag = 0;
  return alternate(
      samples,
      [&] {
        const float q[6] = {float(++tag)};
        const Clock::time_point start = Clock::now();
        arm->sendMitCommand(q, zeros, zeros, zeros, zeros, kControlMit);
        return us_between(start, wait_for_mit(peer, tag));
      },
      one_way_floor(floor_line.slave, floor_line.master, kMitFrameSize));
}

// The busy reader: getArmStatus in a tight loop until the written status shows.
Comparison telemetry_age(int samples) {
  PseudoTerminal floor_line;
  Peer peer;
  const auto arm = connected_arm(peer.device());
  uint32_t seq = 0;
  return alternate(
      samples,
      [&] {
        const Clock::time_point written = peer.write_status(++seq);
        // Busy, but yielding: the pty's delivery work is queued on this core and must get to run.
        while (arm->getArmStatus().seq != seq) std::this_thread::yield();
        return us_between(written, Clock::now());
      },
      one_way_floor(floor_line.master, floor_line.slave, kStatusFrameSize));
}

Comparison request_round_trip(int samples) {
  PseudoTerminal echo_line;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    bench_threads.add(this_thread_id());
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

  Peer peer;
  const auto arm = connected_arm(peer.device());
  int failures = 0;
  const Comparison comparison = alternate(
      samples,
      [&] {
        const Clock::time_point start = Clock::now();
        if (!arm->homeAll(1000ms)) ++failures;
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

  Peer peer;
  const auto arm = connected_arm(peer.device());
  float q[6] = {};
  const float zeros[6] = {};
  const double send_mit = median_call_ns([&](int i) {
    q[0] = float(i);
    arm->sendMitCommand(q, zeros, zeros, zeros, zeros, kControlMit);
  });
  uint32_t sink = 0;
  const double get_status = median_call_ns([&](int) { sink += arm->getArmStatus().seq; });
  asm volatile("" : : "r"(sink));
  return {lock_and_copy, send_mit, get_status};
}

// --- idle cost ---

struct IdleCosts {
  Load quiet;           // connected, no telemetry, nothing to do
  Load streaming;       // 500 Hz ArmStatus
  Load unplugged;       // the line hung up under a connected Arm with a request in flight
  Load reader_floor;    // 500 Hz ArmStatus read by one thread blocked in read()
  Load hand_off_floor;  // the same reader waking a second thread for each chunk
};

// The floor under the 500 Hz case: what it costs only to be woken by each status. One thread
// blocks in read() on the peer's line; with `hand_off` it wakes a second, sleeping thread for
// each chunk, as a port's own I/O thread handing chunks to a worker would.
class FloorReader {
 public:
  FloorReader(Peer& peer, bool hand_off)
      : peer_(peer), fd_(::open(peer.device().c_str(), O_RDONLY | O_NOCTTY)), reader_([this, hand_off] {
          counted_thread();
          uint8_t buffer[4096];
          while (!stop_ && ::read(fd_, buffer, sizeof buffer) > 0) {
            if (hand_off) chunk_arrived_.notify();
          }
        }) {
    if (hand_off) {
      woken_ = std::thread([this] {
        counted_thread();
        while (!stop_) chunk_arrived_.wait_until(chunk_arrived_.count(), WakeEvent::Clock::time_point::max());
      });
    }
  }
  ~FloorReader() {
    stop_ = true;
    peer_.write_status(0);  // ends the reader's read
    chunk_arrived_.notify();
    reader_.join();
    if (woken_.joinable()) woken_.join();
    ::close(fd_);
  }

  Load load(std::chrono::milliseconds period) {
    return load_of(
        [this](pid_t tid) {
          std::lock_guard lock(tids_mutex_);
          return tids_.contains(tid);
        },
        period);
  }

 private:
  void counted_thread() {
    bench_threads.add(this_thread_id());
    std::lock_guard lock(tids_mutex_);
    tids_.insert(this_thread_id());
  }

  Peer& peer_;
  int fd_;
  WakeEvent chunk_arrived_;
  std::atomic<bool> stop_{false};
  std::mutex tids_mutex_;
  std::set<pid_t> tids_;
  std::thread reader_;
  std::thread woken_;
};

// 500 Hz ArmStatus on the peer's line while `measure` runs.
template <class Measure>
Load while_streaming(Peer& peer, const Measure& measure) {
  peer.stream_status(500);
  std::this_thread::sleep_for(100ms);
  const Load load = measure();
  peer.stream_status(0);
  return load;
}

Load median(std::vector<Load> loads) {
  std::ranges::sort(loads, {}, &Load::cpu_percent);
  return loads[loads.size() / 2];
}

IdleCosts idle_costs() {
  IdleCosts costs;
  {
    Peer peer;
    const auto arm = connected_arm(peer.device());
    std::this_thread::sleep_for(100ms);
    costs.quiet = client_load(2s);
  }
  {
    // The Arm and both floors take turns, a second at a time on lines of their own, so that all
    // three see the same load; the median of each is kept.
    Peer arm_line, reader_line, hand_off_line;
    const auto arm = connected_arm(arm_line.device());
    FloorReader reader(reader_line, false);
    FloorReader hand_off(hand_off_line, true);
    std::vector<Load> streaming, reader_floor, hand_off_floor;
    for (int round = 0; round < 5; ++round) {
      streaming.push_back(while_streaming(arm_line, [] { return client_load(1s); }));
      reader_floor.push_back(while_streaming(reader_line, [&] { return reader.load(1s); }));
      hand_off_floor.push_back(while_streaming(hand_off_line, [&] { return hand_off.load(1s); }));
    }
    costs.streaming = median(streaming);
    costs.reader_floor = median(reader_floor);
    costs.hand_off_floor = median(hand_off_floor);
  }
  {
    Peer peer;
    const auto arm = connected_arm(peer.device());
    peer.unplug();
    arm->homeAll(10ms);  // stays in flight: the session retransmits it into the dead line
    std::this_thread::sleep_for(100ms);
    costs.unplugged = client_load(2s);
  }
  return costs;
}

// --- idle on movrek-sim: the virtual arm streams ArmStatus (500 Hz) and GripperStatus (100 Hz) ---

// A movrek-sim process with default options; its device is the path it prints first.
class SimProcess {
 public:
  SimProcess() {
    int out[2];
    if (::pipe(out) != 0) std::perror("pipe");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(MOVREK_SIM_PATH), nullptr};
    if (::posix_spawn(&pid_, MOVREK_SIM_PATH, &actions, nullptr, argv, environ) != 0)
      std::perror("movrek-sim");
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) device_ += c;
    output_ = out[0];  // kept open: the simulator's later lines must not meet a closed pipe
  }
  ~SimProcess() { stop(); }
  void stop() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);  // its end of the line closes: reads of the device then fail
    ::waitpid(pid_, nullptr, 0);
    ::close(output_);
    pid_ = 0;
  }
  const std::string& device() const { return device_; }

 private:
  pid_t pid_ = 0;
  int output_ = -1;
  std::string device_;
};

// A thread that only read()s the simulator's device, raw, as fast as it can: the floor of being
// woken by each chunk it writes.
class BareReader {
 public:
  explicit BareReader(SimProcess& sim) : sim_(sim), fd_(::open(sim.device().c_str(), O_RDWR | O_NOCTTY)) {
    termios raw{};
    ::tcgetattr(fd_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd_, TCSANOW, &raw);
    thread_ = std::thread([this] {
      bench_threads.add(tid_ = this_thread_id());
      uint8_t buffer[4096];
      while (::read(fd_, buffer, sizeof buffer) > 0) {
      }
    });
  }
  ~BareReader() {
    sim_.stop();
    thread_.join();
    ::close(fd_);
  }
  Load load(std::chrono::milliseconds period) const {
    return load_of([this](pid_t tid) { return tid == tid_; }, period);
  }

 private:
  SimProcess& sim_;
  int fd_;
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

struct SimIdle {
  Load arm;
  Load bare_reader;
};

SimIdle sim_idle() {
  SimProcess arm_sim, reader_sim;
  const auto arm = connected_arm(arm_sim.device());
  BareReader reader(reader_sim);
  std::this_thread::sleep_for(300ms);
  std::vector<Load> arm_loads, reader_loads;
  for (int turn = 0; turn < 5; ++turn) {
    arm_loads.push_back(client_load(1s));
    reader_loads.push_back(reader.load(1s));
  }
  return {median(arm_loads), median(reader_loads)};
}

void print_sim_idle() {
  const SimIdle idle = sim_idle();
  std::printf(
      "\nidle cost against movrek-sim (500 Hz ArmStatus, 100 Hz GripperStatus; 5 alternating turns)\n");
  std::printf(
      "  connected Arm                         %6.2f %% of a core %8.1f wake-ups/s   %.2fx the floor (target "
      "<= 2x)\n",
      idle.arm.cpu_percent, idle.arm.wakeups_per_s, idle.arm.cpu_percent / idle.bare_reader.cpu_percent);
  std::printf("    floor: one thread blocked in read() %6.2f %% of a core %8.1f wake-ups/s\n",
              idle.bare_reader.cpu_percent, idle.bare_reader.wakeups_per_s);
}

// --- the telemetry stream: what a reader costs the worker, and itself ---

struct StreamCosts {
  double worker_us_per_status;
  double worker_us_per_status_with_reader;
  double reader_us_per_status;
  Load arm;              // the client's threads, no reader
  Load arm_with_reader;  // the client's threads, a reader waiting for every record
};

StreamCosts stream_costs() {
  constexpr double kStatusHz = 500;
  Peer peer(kStatusHz);
  const auto arm = connected_arm(peer.device());
  std::atomic<bool> reading{false}, stop{false};
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    bench_threads.add(reader_tid = this_thread_id());
    TelemetryReader stream(*arm);
    std::vector<TelemetryRecord> records(256);
    while (!stop) {
      if (reading) {
        stream.read(records, 100ms);
      } else {
        std::this_thread::sleep_for(10ms);
        stream = TelemetryReader(*arm);  // skips what arrived while not reading
      }
    }
  });
  std::this_thread::sleep_for(200ms);
  std::vector<Load> without, with, reader_loads;
  for (int turn = 0; turn < 5; ++turn) {
    reading = false;
    std::this_thread::sleep_for(50ms);
    without.push_back(client_load(1s));
    reading = true;
    std::this_thread::sleep_for(50ms);
    const ThreadUsage before = thread_usage([&](pid_t tid) { return tid == reader_tid; });
    with.push_back(client_load(1s));
    const ThreadUsage after = thread_usage([&](pid_t tid) { return tid == reader_tid; });
    reader_loads.push_back({(after.cpu_ns - before.cpu_ns) / 1e7, after.runs - before.runs});
  }
  stop = true;
  reader.join();
  const auto per_status = [&](const Load& load) { return load.cpu_percent * 1e4 / kStatusHz; };  // us
  const Load reader_load = median(reader_loads);
  return {per_status(median(without)), per_status(median(with)), per_status(reader_load), median(without),
          median(with)};
}

void print_stream_costs() {
  const StreamCosts costs = stream_costs();
  std::printf("\ntelemetry stream, 500 Hz ArmStatus (5 alternating turns)\n");
  std::printf(
      "  worker per ArmStatus, no reader       %8.1f us    client %5.2f %% of a core %8.1f wake-ups/s\n",
      costs.worker_us_per_status, costs.arm.cpu_percent, costs.arm.wakeups_per_s);
  std::printf(
      "  worker per ArmStatus, one reader      %8.1f us    client %5.2f %% of a core %8.1f wake-ups/s\n",
      costs.worker_us_per_status_with_reader, costs.arm_with_reader.cpu_percent,
      costs.arm_with_reader.wakeups_per_s);
  std::printf("  the reader's own, per ArmStatus       %8.1f us\n", costs.reader_us_per_status);
}

// --- the emergency stop: behind a gripper stream on a slow device, and right before a disconnect ---

// The device's end of a line: reads `chunk` bytes every `period` and parses them as the firmware
// does, noting when the first emergency stop was parsed and how many it parsed in all.
class ParsingFirmware {
 public:
  ParsingFirmware(int fd, size_t chunk, std::chrono::milliseconds period)
      : fd_(fd), chunk_(chunk), period_(period), thread_([this] { run(); }) {}
  ~ParsingFirmware() {
    stop_ = true;
    thread_.join();
  }
  Clock::time_point stop_parsed() const { return Clock::time_point(Clock::duration(stop_parsed_.load())); }
  int stops() const { return stops_; }
  // The device's own mean time between reads: the floor of anything it is sent.
  double read_period_us() const { return reads_ > 1 ? read_span_us_ / double(reads_ - 1) : 0; }

 private:
  void run() {
    bench_threads.add(this_thread_id());
    CatalogueFrameParser parser;
    std::vector<uint8_t> chunk(chunk_);
    Clock::time_point first_read{}, last_read{};
    while (!stop_) {
      if (period_.count() > 0) std::this_thread::sleep_for(period_);
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, period_.count() > 0 ? 0 : 10) <= 0) continue;
      const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
      if (n <= 0) continue;
      last_read = Clock::now();
      if (reads_++ == 0) first_read = last_read;
      read_span_us_ = us_between(first_read, last_read);
      parser.feed(chunk.data(), size_t(n), [this](uint16_t cmd, const uint8_t*, size_t) {
        if (cmd != EmergencyStopPacket::cmd) return;
        if (stops_++ == 0) stop_parsed_ = Clock::now().time_since_epoch().count();
      });
    }
  }

  int fd_;
  size_t chunk_;
  std::chrono::milliseconds period_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> stop_parsed_{0};
  std::atomic<int> stops_{0};
  std::atomic<uint64_t> reads_{0};
  std::atomic<double> read_span_us_{0};
  std::thread thread_;
};

struct StopBehindStream {
  Percentiles to_parsed;  // emergencyStop() until the device parsed the stop
  Percentiles read_period;
};

// A 1 kHz gripper stream for a second on a device that reads 64 bytes every 20 ms (3.2 kB/s, a
// tenth of the stream): the line is full, then the stop is called while the stream goes on.
StopBehindStream emergency_stop_behind_gripper_stream(int samples) {
  std::vector<double> to_parsed, read_period;
  for (int sample = 0; sample < samples; ++sample) {
    PseudoTerminal line;
    const auto arm = connected_arm(line.device);
    ParsingFirmware firmware(line.master, 64, 20ms);
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
      bench_threads.add(this_thread_id());
      for (auto next = Clock::now(); streaming; std::this_thread::sleep_until(next += 1ms))
        arm->sendGripperCommand(0.1f, 0, 0, 5, 0.1f, kControlMit);
    });
    std::this_thread::sleep_for(1s);
    const Clock::time_point called = Clock::now();
    arm->emergencyStop();
    while (firmware.stop_parsed() == Clock::time_point{} && Clock::now() - called < 20s)
      std::this_thread::sleep_for(1ms);
    streaming = false;
    stream.join();
    to_parsed.push_back(us_between(called, firmware.stop_parsed()));
    read_period.push_back(firmware.read_period_us());
  }
  return {percentiles(to_parsed), percentiles(read_period)};
}

// emergencyStop() and at once disconnect(), as every shutdown path does; the device reads freely.
int stops_lost_to_disconnect(int cycles) {
  PseudoTerminal line;
  ParsingFirmware firmware(line.master, 4096, 0ms);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const auto arm = connected_arm(line.device);
    arm->emergencyStop();
    arm->disconnect();
  }
  std::this_thread::sleep_for(500ms);
  return cycles - firmware.stops();
}

void print_emergency_stop() {
  const StopBehindStream stop = emergency_stop_behind_gripper_stream(5);
  std::printf("\nemergency stop behind a 1 kHz gripper stream, the device reading 64 bytes every 20 ms\n");
  std::printf("  emergencyStop() to the stop parsed    p50 %8.1f ms  max %8.1f ms\n",
              stop.to_parsed.p50_us / 1000, stop.to_parsed.p99_us / 1000);
  std::printf("    floor: the device's read period     p50 %8.1f ms  max %8.1f ms\n",
              stop.read_period.p50_us / 1000, stop.read_period.p99_us / 1000);
  constexpr int kCycles = 100;
  std::printf("  stops lost in %d emergencyStop(); disconnect(); cycles: %d\n", kCycles,
              stops_lost_to_disconnect(kCycles));
}

// --- scaling: n Arms, each with 500 Hz telemetry and a 1 kHz MIT stream of its own ---

struct Scaling {
  double cpu_percent_per_arm;
  Percentiles command_to_wire;
};

Scaling scaling(int arms, std::chrono::seconds duration) {
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::unique_ptr<Arm>> clients;
  for (int i = 0; i < arms; ++i) {
    peers.push_back(std::make_unique<Peer>(500));
    clients.push_back(connected_arm(peers.back()->device()));
  }
  std::vector<std::vector<double>> latencies{size_t(arms)};
  std::atomic<bool> streaming{true};
  std::vector<std::thread> streams;
  for (int i = 0; i < arms; ++i) {
    streams.emplace_back([&, i] {
      bench_threads.add(this_thread_id());
      const float zeros[6] = {};
      std::vector<Clock::time_point> sent(Peer::kTags);
      auto next = Clock::now();
      int tag = 0;
      for (; streaming && tag + 1 < int(Peer::kTags); std::this_thread::sleep_until(next += 1ms)) {
        const float q[6] = {float(++tag)};
        sent[size_t(tag)] = Clock::now();
        clients[size_t(i)]->sendMitCommand(q, zeros, zeros, zeros, zeros, kControlMit);
      }
      std::this_thread::sleep_for(50ms);  // the last frames' way to the peer
      for (int t = 1; t <= tag; ++t) {
        const Clock::time_point arrival = peers[size_t(i)]->mit_arrival(t);
        if (arrival != Clock::time_point{})
          latencies[size_t(i)].push_back(us_between(sent[size_t(t)], arrival));
      }
    });
  }
  std::this_thread::sleep_for(200ms);
  const Load load = client_load(duration);
  streaming = false;
  for (auto& stream : streams) stream.join();
  std::vector<double> all;
  for (const auto& samples : latencies) all.insert(all.end(), samples.begin(), samples.end());
  return {load.cpu_percent / arms, percentiles(all)};
}

void print_latencies() {
  constexpr int kSamples = 2000;
  const Comparison trip = request_round_trip(kSamples);
  const Comparison age = telemetry_age(kSamples);
  const Comparison wire = command_to_wire(kSamples);
  std::printf("%-40s %10s %8s %10s %8s %10s\n", "latency (us)", "client p50", "p99", "floor p50", "p99",
              "ratio p50");
  const auto row = [](const char* name, const Comparison& c, const char* floor, const char* target) {
    std::printf("%-40s %10.1f %8.1f %10.1f %8.1f %9.2fx   floor: %s; %s\n", name, c.client.p50_us,
                c.client.p99_us, c.floor.p50_us, c.floor.p99_us, c.client.p50_us / c.floor.p50_us, floor,
                target);
  };
  row("request round trip (homeAll)", trip, "14-byte write, echoed back", "target p50 <= 2x, p99 < 500 us");
  row("telemetry age (busy reader)", age, "one-way ArmStatus write", "target p50 <= 2x, p99 < 500 us");
  row("command-to-wire (sendMitCommand)", wire, "one-way 136-byte write", "target p50 <= 2x");
}

void print_caller_costs() {
  const CallerCosts costs = caller_costs();
  std::printf("\ncaller cost per call (median of 100 batches of 1000 calls)\n");
  std::printf("  mutex lock/unlock + 127-byte copy     %8.1f ns\n", costs.lock_and_copy_ns);
  std::printf("  sendMitCommand                        %8.1f ns   %.2fx (target <= 5x)\n", costs.send_mit_ns,
              costs.send_mit_ns / costs.lock_and_copy_ns);
  std::printf("  getArmStatus                          %8.1f ns   %.2fx (target <= 5x)\n",
              costs.get_status_ns, costs.get_status_ns / costs.lock_and_copy_ns);
}

void print_idle_costs() {
  const IdleCosts idle = idle_costs();
  std::printf("\nidle cost of a connected Arm (its threads)\n");
  std::printf(
      "  no telemetry                          %6.2f %% of a core %8.1f wake-ups/s (target: none periodic)\n",
      idle.quiet.cpu_percent, idle.quiet.wakeups_per_s);
  std::printf("  500 Hz telemetry                      %6.2f %% of a core %8.1f wake-ups/s (target < 1 %%)\n",
              idle.streaming.cpu_percent, idle.streaming.wakeups_per_s);
  std::printf("    floor: one thread blocked in read() %6.2f %% of a core %8.1f wake-ups/s\n",
              idle.reader_floor.cpu_percent, idle.reader_floor.wakeups_per_s);
  std::printf("    floor: that thread waking a second  %6.2f %% of a core %8.1f wake-ups/s\n",
              idle.hand_off_floor.cpu_percent, idle.hand_off_floor.wakeups_per_s);
  std::printf(
      "  unplugged, a request in flight        %6.2f %% of a core %8.1f wake-ups/s (target < 0.5 %%)\n",
      idle.unplugged.cpu_percent, idle.unplugged.wakeups_per_s);
}

void print_scaling() {
  const Scaling one = scaling(1, 3s);
  const Scaling four = scaling(4, 3s);
  std::printf("\nscaling: 500 Hz telemetry and a 1 kHz MIT stream per Arm\n");
  std::printf("  1 Arm    %6.2f %% of a core per Arm   command-to-wire p50 %7.1f us  p99 %7.1f us\n",
              one.cpu_percent_per_arm, one.command_to_wire.p50_us, one.command_to_wire.p99_us);
  std::printf("  4 Arms   %6.2f %% of a core per Arm   command-to-wire p50 %7.1f us  p99 %7.1f us\n",
              four.cpu_percent_per_arm, four.command_to_wire.p50_us, four.command_to_wire.p99_us);
  std::printf("  4 vs 1   CPU per Arm %.2fx, command-to-wire p99 %.2fx (target <= 1.5x each)\n",
              four.cpu_percent_per_arm / one.cpu_percent_per_arm,
              four.command_to_wire.p99_us / one.command_to_wire.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  bench_threads.add(this_thread_id());
  const Section sections[] = {{"latency", print_latencies},   {"caller", print_caller_costs},
                              {"idle", print_idle_costs},     {"sim", print_sim_idle},
                              {"stream", print_stream_costs}, {"estop", print_emergency_stop},
                              {"scaling", print_scaling}};
  return run_sections(argc, argv, sections);
}
