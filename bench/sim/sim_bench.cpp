// The virtual arm's physical model beside the simple one, in the same run: the cost of a tick, the
// 1 kHz tick's lateness with a client streaming, movrek-sim's CPU while streaming, tracking at the
// firmware's top gains and a scripted pick. `sim_bench [step] [tick] [cpu] [track] [pick]`.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "movrek/usb/arm.hpp"
#include "sim/physical_arm.hpp"
#include "sim/virtual_arm.hpp"
#include "support/statistics.hpp"

// Each argument picks one print function, which builds fresh arms or processes for its cases and
// prints a table to stdout. The step, track and pick modes call the model directly on the calling
// thread, tick streams commands from a client to a VirtualArm in the same process, and cpu spawns
// the simulator as a child and reads its processor time from /proc. Timing samples from step and
// tick are reduced by the same percentile helper, and tick applies it a second time to the p99
// values of its turns.
extern char** environ;

namespace movrek::bench {
namespace {

using testing::DrivenArm;

struct Spread {
  double p50, p99, max;
};

// Takes the samples by value, so sorting leaves the caller's order alone. The indexes round down:
// 20000 samples give p50 at index 10000 and p99 at 19800, while 7 samples give indexes 3 and 6, so
// p99 is then the maximum. An empty set yields zeros.
template <class T>
Spread spread(std::vector<T> samples) {
  if (samples.empty()) return {0, 0, 0};
  std::sort(samples.begin(), samples.end());
  return {double(samples[samples.size() / 2]), double(samples[samples.size() * 99 / 100]),
          double(samples.back())};
}

constexpr sim::PerMotor<double> kTarget{0.4, 0.3, -0.5, 0.3, 0.4, -0.3, 0.5};

// --- step: one tick of the model (the drive laws and the physics), no threads ---

template <class Drive>
Spread tick_cost(sim::ArmModel& arm, Drive&& drive, int ticks = 20000) {
  std::vector<double> samples;
  samples.reserve(size_t(ticks));
  for (int i = 0; i < ticks; ++i) {
    // The drive runs before the clock starts, so the cost of computing and setting a command stays
    // out of the sample.
    drive(i);
    const auto start = Clock::now();
    arm.tick();
    samples.push_back(us_between(start, Clock::now()));
  }
  return spread(samples);
}

void print_step() {
  std::printf("\none tick of the model (drive laws + physics), us: p50 / p99 / max of 20000\n");
  auto row = [](const char* what, Spread physical, Spread simple) {
    std::printf("  %-44s mujoco %5.1f / %5.1f / %6.1f   simple %5.2f / %5.2f / %5.1f\n", what, physical.p50,
                physical.p99, physical.max, simple.p50, simple.p99, simple.max);
  };
  const sim::PerMotor<double> kp{40, 40, 30, 10, 10, 5, 5}, kd{2, 2, 2, 0.5, 0.5, 0.3, 0.1};
  auto sine = [&](DrivenArm& a) {
    return [&](int i) {
      sim::PerMotor<double> q;
      // i / 1000.0 counts a tick as 1 ms, so a 0.5 Hz period takes 2000 ticks and the 20000
      // samples span ten periods. Adding m radians shifts each motor's phase, so they don't all
      // reverse together.
      for (size_t m = 0; m < q.size(); ++m) q[m] = 0.5 * std::sin(2 * M_PI * 0.5 * i / 1000.0 + double(m));
      a.mit(q, kp, kd);
    };
  };
  {
    DrivenArm physical, simple(false);
    row("holding the power-up pose", tick_cost(physical.arm, [](int) {}), tick_cost(simple.arm, [](int) {}));
  }
  {
    DrivenArm physical, simple(false);
    row("0.5 Hz sine on every motor, MIT kp 40", tick_cost(physical.arm, sine(physical)),
        tick_cost(simple.arm, sine(simple)));
  }
  {
    DrivenArm physical, simple(false);
    // Only the physical arm does the pick; the simple arm is ticked from its fresh state as a
    // baseline.
    scripted_pick(physical, 0.3, 0, 0);
    row("holding the cube up after the scripted pick", tick_cost(physical.arm, [](int) {}),
        tick_cost(simple.arm, [](int) {}));
  }
}

// --- tick: the 1 kHz tick's lateness on a VirtualArm with a client streaming MIT at 1 kHz ---

std::vector<float> streamed_lateness(sim::PhysicsModel physics, std::chrono::seconds length) {
  // Declared before the client, so it is destroyed after it and the device outlives the
  // connection.
  sim::VirtualArm firmware(sim::SimOptions{.physics = physics});
  usb::Arm::Config config;
  config.device = firmware.device();
  usb::Arm arm(config);
  if (!arm.connect() || !arm.startSession(std::chrono::milliseconds(1000))) std::perror("connect");
  std::array<float, 6> q{}, zero{}, kp{}, kd{};
  kp.fill(40);
  kd.fill(2);
  auto next = Clock::now();
  const auto end = next + length;
  for (int i = 0; next < end; ++i) {
    for (size_t j = 0; j < q.size(); ++j) q[j] = float(0.3 * std::sin(2 * M_PI * 0.5 * i / 1000.0));
    arm.sendMitCommand(q.data(), zero.data(), zero.data(), kp.data(), kd.data(), usb::kControlMit);
    // The deadline advances from the previous deadline, not from the wake-up, so oversleeping does
    // not accumulate: a late pass is followed by shorter sleeps until the schedule is met. A 5 s
    // turn sends 5000 commands.
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  // Taken before the disconnect, so ticks during teardown are not among the samples.
  std::vector<float> lateness = firmware.tick_lateness_us();
  arm.disconnect();
  return lateness;
}

void print_tick() {
  constexpr int kTurns = 7;
  std::printf("\n1 kHz tick lateness (deadline -> tick's work done), a client streaming MIT at 1 kHz, us\n");
  std::printf("  %d alternating turns of 5 s each (every tick of a turn)\n", kTurns);
  std::vector<double> physical_p99, simple_p99;
  for (int turn = 0; turn < kTurns; ++turn) {
    const Spread simple = spread(streamed_lateness(sim::PhysicsModel::Simple, std::chrono::seconds(5)));
    const Spread physical = spread(streamed_lateness(sim::PhysicsModel::Mujoco, std::chrono::seconds(5)));
    physical_p99.push_back(physical.p99);
    simple_p99.push_back(simple.p99);
    std::printf(
        "  turn %d: mujoco p50 %6.1f p99 %7.1f max %7.1f | simple (floor) p50 %6.1f p99 %7.1f max %7.1f\n",
        turn + 1, physical.p50, physical.p99, physical.max, simple.p50, simple.p99, simple.max);
  }
  // The p50 of seven p99 values is the fourth smallest, so one or two disturbed turns cannot
  // dominate the ratio.
  const double physical = spread(physical_p99).p50, simple = spread(simple_p99).p50;
  std::printf("  median p99 of the turns: mujoco %.1f, simple %.1f: %.2fx (goal <= 1.5x)\n", physical, simple,
              physical / simple);
}

// --- cpu: movrek-sim's own CPU while streaming 500 Hz ArmStatus to a reader ---

class SimProcess {
 public:
  explicit SimProcess(const char* physics) {
    int out[2];
    if (::pipe(out) != 0) std::perror("pipe");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(MOVREK_SIM_PATH), const_cast<char*>("--physics"),
                    const_cast<char*>(physics), nullptr};
    if (::posix_spawn(&pid_, MOVREK_SIM_PATH, &actions, nullptr, argv, environ) != 0)
      std::perror("movrek-sim");
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string device;
    // The first line of the child's output is the device path. Reading byte by byte stops exactly
    // at the newline, and because the parent has closed its write end, a child that exits early
    // ends the loop with end of file.
    for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) device += c;
    // The read end stays open for the child's lifetime, since a later write to a pipe without a
    // reader would raise SIGPIPE in it.
    output_ = out[0];
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    // Without raw mode the terminal would hold input back until a newline and echo the binary
    // stream to its sender.
    termios raw{};
    ::tcgetattr(fd_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd_, TCSANOW, &raw);
    // Discards the stream so that it keeps flowing, and ends when read reports end of file or an
    // error.
    reader_ = std::thread([this] {
      uint8_t buffer[4096];
      while (::read(fd_, buffer, sizeof buffer) > 0) {
      }
    });
  }
  // The order matters: the child's exit closes its end of the line, which releases the blocked
  // read so the join can finish, and only then are the descriptors closed.
  ~SimProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
    ::close(fd_);
    ::close(output_);
  }
  double cpu_seconds() const {  // utime + stime
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    unsigned long utime = 0, stime = 0;
    // The command name in parentheses may itself contain spaces or parentheses, so parsing starts
    // two characters past the last one. Eleven fields are skipped to reach the two times, which
    // are in clock ticks.
    std::sscanf(text.c_str() + text.rfind(')') + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                &utime, &stime);
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = 0;
  int output_ = -1, fd_ = -1;
  std::thread reader_;
};

double streaming_cpu_percent(const char* physics, std::chrono::seconds length) {
  SimProcess sim(physics);
  // Keeps most of the start-up work out of the measured window.
  std::this_thread::sleep_for(500ms);
  const double before = sim.cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(length);
  // Divides by the time really elapsed, not the requested length: 0.5 s of CPU over 10 s is 5 %.
  // Several busy threads can exceed 100 %.
  return 100 * (sim.cpu_seconds() - before) / std::chrono::duration<double>(Clock::now() - start).count();
}

void print_cpu() {
  std::printf(
      "\nmovrek-sim's CPU, idle in a session-less stream (500 Hz ArmStatus, 100 Hz GripperStatus) to a bare "
      "reader\n");
  for (int turn = 0; turn < 3; ++turn) {
    const double simple = streaming_cpu_percent("simple", std::chrono::seconds(10));
    const double physical = streaming_cpu_percent("mujoco", std::chrono::seconds(10));
    std::printf("  turn %d: --physics mujoco %5.2f %% of a core | --physics simple (floor) %5.2f %%\n",
                turn + 1, physical, simple);
  }
}

// --- track: MIT at the firmware's top gains ---

void print_track() {
  std::printf("\ntracking a step on every joint under MIT, gravity bit set, 3 s\n");
  for (const auto& [kp_value, kd_value] : {std::pair{500.0, 50.0}, std::pair{40.0, 2.0}}) {
    for (bool physical : {true, false}) {
      DrivenArm a(physical);
      sim::PerMotor<double> kp, kd;
      kp.fill(kp_value);
      kd.fill(kd_value);
      a.mit(kTarget, kp, kd);
      a.run(2);
      double fastest = 0;
      // After the run to settle, these 1000 ticks record the peak joint speed, which exposes
      // leftover oscillation that the final position error alone could miss.
      for (int i = 0; i < 1000; ++i) {
        a.arm.tick();
        for (size_t j = 0; j < usb::kJointCount; ++j)
          fastest = std::max(fastest, std::abs(a.arm.physics().velocity(j)));
      }
      double error = 0;
      for (size_t j = 0; j < usb::kJointCount; ++j) error = std::max(error, std::abs(a.q(j) - kTarget[j]));
      std::printf(
          "  kp %3.0f kd %2.0f, %-6s: final error %.2e rad, largest |dq| over the third second %.2e rad/s\n",
          kp_value, kd_value, a.arm.physics().name(), error, fastest);
    }
  }
}

// --- pick: approach, close, lift 0.1 m ---

void print_pick() {
  std::printf("\nscripted pick (approach, close, lift 0.1 m), cube lifted by, m (goal >= 0.08 in 5 of 5)\n ");
  int lifted = 0;
  for (const auto& [x, y, yaw] : testing::kPickPlacements) {
    DrivenArm a;
    const double rise = scripted_pick(a, x, y, yaw);
    // Compares the unrounded rise, so 0.07996 prints as 0.0800 but does not count.
    lifted += rise >= 0.08;
    std::printf(" %.4f", rise);
  }
  std::printf("  -> %d of 5\n", lifted);
}

}  // namespace
}  // namespace movrek::bench

int main(int argc, char** argv) {
  using namespace movrek::bench;
  const std::set<std::string> all{"step", "tick", "cpu", "track", "pick"};
  // The set drops repeats and order: "pick step pick" runs step once, then pick once.
  std::set<std::string> chosen(argv + 1, argv + argc);
  if (chosen.empty()) chosen = all;
  // Every name is checked before anything runs, so a mistyped one exits with 2 without spending
  // time on the others.
  for (const std::string& name : chosen)
    if (!all.contains(name)) {
      std::fprintf(stderr, "usage: sim_bench [step] [tick] [cpu] [track] [pick]\n");
      return 2;
    }
  if (chosen.contains("step")) print_step();
  if (chosen.contains("tick")) print_tick();
  if (chosen.contains("cpu")) print_cpu();
  if (chosen.contains("track")) print_track();
  if (chosen.contains("pick")) print_pick();
}
