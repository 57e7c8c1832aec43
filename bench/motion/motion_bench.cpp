// The motion runner's pacing and teleoperation's latency, each beside its floor in the same run.
// The far end of every line is a fake firmware thread of this program's own (bench/support/fake_firmware.hpp)
// that time-stamps each MIT frame as it reads it and reports the arm in its control session.
//   pacing   the interval between MIT frames read at the far end during a 10 s trajectory, as its
//            deviation from 1 ms: the runner, and a Python loop paced as examples/control_loop.py
//            paces it (movrek_usb from .venv, or the interpreter MOVREK_PYTHON names), in turns,
//            twice; beside a bare thread on absolute deadlines writing frames to a pty of its own
//            (the floor), alongside every turn.
//   teleop   a leader ArmStatus written at the leader's far end until the follower's MIT frame is
//            read at the follower's far end, beside a one-way pty write of an MIT frame, in
//            alternate samples; then its two halves: the leader's status through its telemetry
//            stream to a reader, and a follower command to the far end.
// With arguments, only the sections named run: pacing, teleop.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "movrek/motion/runner.hpp"
#include "movrek/motion/teleop.hpp"
#include "movrek/usb/telemetry_stream.hpp"
#include "support/arrival_reader.hpp"
#include "support/fake_firmware.hpp"
#include "support/sections.hpp"

extern char** environ;

namespace {

using namespace movrek::bench;
using movrek::motion::Runner;
using movrek::motion::RunnerConfig;
using movrek::motion::Teleop;
using movrek::motion::Waypoint;

constexpr double kTrajectorySeconds = 10;
constexpr int kPacingRounds = 2;
constexpr auto kPeriod = 1ms;

// |interval − 1 ms| between consecutive frames, µs.
std::vector<double> deviations(const std::vector<Clock::time_point>& arrivals) {
  std::vector<double> out;
  for (size_t k = 1; k < arrivals.size(); ++k)
    out.push_back(std::abs(us_between(arrivals[k - 1], arrivals[k]) - 1000));
  return out;
}

std::unique_ptr<Arm> arm_in_session(const FakeFirmware& firmware) {
  auto arm = connected_arm(firmware.device());
  const auto give_up = Clock::now() + 2s;
  while (!arm->isConnected() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  return arm;
}

// A 10 s swing of every joint through waypoints every half second, positions only.
std::vector<Waypoint> swing() {
  std::vector<Waypoint> waypoints;
  for (double t = 0.5; t <= kTrajectorySeconds + 1e-9; t += 0.5) {
    const double q = t < kTrajectorySeconds ? 0.3 * std::sin(2 * M_PI * t / 4) : 0;
    waypoints.push_back({t, std::vector<double>(kJointCount, q), {}});
  }
  return waypoints;
}

std::vector<double> runner_turn() {
  FakeFirmware firmware(500, FirmwareMode::Session);
  const auto arm = arm_in_session(firmware);
  // The fake firmware is not an arm: it reports q = 0 however it is commanded, so the tracking bound is
  // opened; and this machine may stall a thread for longer than the default link time-out.
  RunnerConfig config;
  config.limits.max_tracking_error = 10;
  config.limits.link_timeout = 1s;
  Runner runner(*arm, config);
  firmware.take_mit_arrivals();
  if (const std::string reason = runner.run(swing()); !reason.empty())
    std::fprintf(stderr, "runner refused the trajectory: %s\n", reason.c_str());
  runner.wait(std::chrono::milliseconds(int(kTrajectorySeconds * 1000) + 5000));
  if (!runner.status().reason.empty()) std::fprintf(stderr, "runner: %s\n", runner.status().reason.c_str());
  std::this_thread::sleep_for(50ms);  // the last frames' way to the fake firmware
  return deviations(firmware.take_mit_arrivals());
}

// The floor: a bare thread on absolute deadlines writing one MIT frame a period to a pty of its
// own, alongside the turn it is the floor of, so that both see the same load.
class Floor {
 public:
  Floor()
      : device_(::open(firmware_.device().c_str(), O_RDWR | O_NOCTTY)), writer_([this] { write_frames(); }) {}
  ~Floor() { finish(); }

  // Stops writing; the deviations of the intervals the fake firmware saw.
  std::vector<double> finish() {
    if (!writer_.joinable()) return {};
    stop_ = true;
    writer_.join();
    std::this_thread::sleep_for(50ms);  // the last frames' way to the fake firmware
    ::close(device_);
    return deviations(firmware_.take_mit_arrivals());
  }

 private:
  void write_frames() {
    bench_threads.add(this_thread_id());
    const auto frame = frame_packet(JointCommandPacket{});
    timespec next;
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stop_) {
      next.tv_nsec += std::chrono::nanoseconds(kPeriod).count();
      if (next.tv_nsec >= 1'000'000'000) {
        next.tv_nsec -= 1'000'000'000;
        ++next.tv_sec;
      }
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
      write_all(device_, frame);
    }
  }

  FakeFirmware firmware_;
  int device_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

std::string python_path() {
  if (const char* python = std::getenv("MOVREK_PYTHON")) return python;
  return MOVREK_SOURCE_DIR "/.venv/bin/python";
}

// nullopt when there is no Python with movrek_usb to run.
std::optional<std::vector<double>> python_turn() {
  const std::string python = python_path();
  if (::access(python.c_str(), X_OK) != 0) return std::nullopt;
  FakeFirmware firmware;
  const std::string script = MOVREK_SOURCE_DIR "/bench/motion/python_pacing.py";
  const std::string seconds = std::to_string(kTrajectorySeconds);
  const char* argv[] = {python.c_str(), script.c_str(), firmware.device().c_str(), seconds.c_str(), nullptr};
  pid_t child;
  if (::posix_spawn(&child, python.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return std::nullopt;
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return deviations(firmware.take_mit_arrivals());
}

void print_pacing() {
  std::vector<double> floor, runner, python;
  bool python_ran = true;
  const auto append = [](std::vector<double>& to, const std::vector<double>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  for (int round = 0; round < kPacingRounds; ++round) {
    {
      Floor alongside;
      append(runner, runner_turn());
      append(floor, alongside.finish());
    }
    Floor alongside;
    if (const auto turn = python_turn())
      append(python, *turn);
    else
      python_ran = false;
    append(floor, alongside.finish());
  }
  std::printf(
      "pacing: MIT frame intervals at the far end, deviation from 1 ms (us); %d turns of %.0f s each,\n"
      "the floor alongside every turn\n",
      kPacingRounds * 2, kTrajectorySeconds);
  std::printf("  %-58s %8s %8s %8s %9s\n", "", "p50", "p99", "max", "intervals");
  const auto row = [](const char* name, const std::vector<double>& samples) {
    const Percentiles p = percentiles(samples);
    const double largest = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
    std::printf("  %-58s %8.1f %8.1f %8.1f %9zu\n", name, p.p50_us, p.p99_us, largest, samples.size());
  };
  row("floor: bare thread, absolute deadlines, writing to a pty", floor);
  row("motion runner (10 s trajectory)", runner);
  if (python_ran)
    row("Python loop, time.sleep pacing (examples/control_loop.py)", python);
  else
    std::printf("  Python loop: not run (no %s with movrek_usb; bash scripts/install_sdk.sh)\n",
                python_path().c_str());
  std::printf("  runner p99 / floor p99: %.2fx (target <= 1.5x)\n",
              percentiles(runner).p99_us / percentiles(floor).p99_us);
}

struct TeleopLatency {
  Comparison whole;   // teleoperation, beside the one-way floor
  Comparison parts;   // the leader's stream, beside the follower's command-to-wire
  Percentiles relay;  // the least any relay pays: one thread reading one line and writing another
};

// A bare relay: a thread blocked in read() on one line's device end writes an MIT frame to a
// second line as soon as a whole ArmStatus frame has come in. Between a status written at the
// first line's far end and the frame read at the second's, it crosses the two lines and the
// wake-ups of its own thread and of the far-end reader: the floor of any program that copies one
// arm's telemetry to another arm's commands.
class BareRelay {
 public:
  BareRelay()
      : out_reader_(out_.master(), kMitFrameSize), thread_([this] {
          bench_threads.add(this_thread_id());
          const std::vector<uint8_t> frame(kMitFrameSize, 0x5A);
          uint8_t buffer[4096];
          size_t pending = 0;
          while (!stop_) {
            pollfd readable{in_.slave(), POLLIN, 0};
            if (::poll(&readable, 1, 50) <= 0) continue;
            const ssize_t n = ::read(in_.slave(), buffer, sizeof buffer);
            if (n <= 0) continue;
            for (pending += size_t(n); pending >= kStatusFrameSize; pending -= kStatusFrameSize)
              write_all(out_.slave(), frame);
          }
        }) {}
  ~BareRelay() {
    stop_ = true;
    thread_.join();
  }
  double sample() {
    const std::vector<uint8_t> status(kStatusFrameSize, 0x5A);
    const Clock::time_point start = Clock::now();
    write_all(in_.master(), status);
    return us_between(start, out_reader_.next_frame());
  }

 private:
  PseudoTerminal in_{PseudoTerminal::Line::Raw}, out_{PseudoTerminal::Line::Raw};
  ArrivalReader out_reader_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TeleopLatency teleop_latency(int samples) {
  FakeFirmware leader_firmware(500, FirmwareMode::Session), follower_firmware(500, FirmwareMode::Session);
  const auto leader = arm_in_session(leader_firmware);
  const auto follower = arm_in_session(follower_firmware);
  // The bench writes the leader's statuses itself, one per sample, after a pause of its own.
  movrek::motion::TeleopConfig config;
  config.limits.link_timeout = 1s;
  Teleop teleop(*leader, *follower, config);
  if (const std::string reason = teleop.start(); !reason.empty()) {
    std::fprintf(stderr, "teleop did not start: %s\n", reason.c_str());
    return {};
  }
  leader_firmware.stream_status(0);  // from here on the bench writes the leader's statuses
  std::this_thread::sleep_for(100ms);
  PseudoTerminal floor_line{PseudoTerminal::Line::Raw};
  BareRelay relay;
  std::vector<double> relay_samples;
  uint32_t seq = 1'000'000;
  int missing = 0;
  TeleopLatency latency;
  latency.whole = alternate(
      samples,
      [&] {
        if (!movrek::motion::isMoving(teleop.status().state)) return ++missing, 0.0;  // reported below
        const size_t before = follower_firmware.mit_frames();
        const Clock::time_point written = leader_firmware.write_status(++seq);
        const Clock::time_point arrival = follower_firmware.next_mit_after(before);
        if (arrival == Clock::time_point{}) ++missing;
        relay_samples.push_back(relay.sample());  // in the same turn as the teleoperation sample
        return us_between(written, arrival);
      },
      one_way_floor(floor_line.slave(), floor_line.master(), kMitFrameSize));
  latency.relay = percentiles(relay_samples);

  // Where the time goes: the leader's status through its stream to a reader, and a command through
  // the follower to its far end (teleoperation sends nothing meanwhile: no leader status comes).
  TelemetryReader reader(*leader);
  std::vector<TelemetryRecord> records(64);
  const float zeros[kJointCount] = {};
  latency.parts = alternate(
      samples,
      [&] {
        const Clock::time_point written = leader_firmware.write_status(++seq);
        for (;;) {
          const auto batch = reader.read(records, 1000ms);
          if (batch.count == 0) return ++missing, 0.0;
          for (size_t i = 0; i < batch.count; ++i)
            if (records[i].is<ArmStatus>() && records[i].as<ArmStatus>().seq == seq)
              return us_between(written, Clock::now());
        }
      },
      [&] {
        const size_t before = follower_firmware.mit_frames();
        const Clock::time_point start = Clock::now();
        follower->sendMitCommand(zeros, zeros, zeros, zeros, zeros, kControlMit | kGravityCompensation);
        return us_between(start, follower_firmware.next_mit_after(before));
      });
  teleop.stop();
  if (missing > 0) std::fprintf(stderr, "%d leader statuses got no follower frame or reader\n", missing);
  if (!teleop.status().reason.empty()) std::fprintf(stderr, "teleop: %s\n", teleop.status().reason.c_str());
  return latency;
}

void print_teleop() {
  const TeleopLatency latency = teleop_latency(2000);
  const auto row = [](const char* name, const Percentiles& p) {
    std::printf("  %-58s %8.1f %8.1f\n", name, p.p50_us, p.p99_us);
  };
  std::printf("\nteleop latency: leader ArmStatus written -> follower MIT frame read (us), 2000 samples\n");
  std::printf("  %-58s %8s %8s\n", "", "p50", "p99");
  row("floor: one-way 136-byte pty write", latency.whole.floor);
  row("floor: a bare relay (status in on one pty, frame out on another)", latency.relay);
  row("teleoperation (two Arms, one process)", latency.whole.client);
  row("  its parts: leader status -> TelemetryReader::read", latency.parts.client);
  row("  its parts: follower sendMitCommand -> frame read", latency.parts.floor);
  std::printf("  teleop p50 / floor p50: %.2fx (target <= 2x); / bare relay p50: %.2fx\n",
              latency.whole.client.p50_us / latency.whole.floor.p50_us,
              latency.whole.client.p50_us / latency.relay.p50_us);
}

}  // namespace

int main(int argc, char** argv) {
  bench_threads.add(this_thread_id());
  const Section sections[] = {{"pacing", print_pacing}, {"teleop", print_teleop}};
  return run_sections(argc, argv, sections);
}
