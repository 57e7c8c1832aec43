// Contact detection on the in-process virtual arm (its physical model), each row beside its floor
// from the same run.
//   push    the forearm pushed sideways (20 N and 10 N, 0.3 s, five times each) with the runner
//           holding the arm reaching forward: from the first status after the push began to the
//           first collision estimate, in firmware time (p50, max). Floor: today's tracking-error
//           abort on the same push (the runner's own reason), or "never" where the push cannot
//           make the arm lag 0.25 rad.
//   moves   fast moves between targets clear of the table, at the velocity and acceleration
//           limits, for SECONDS (default 120): false alarms per hour, each one the start of a run of
//           flagged estimates (a contact: any joint flagged; a collision: any joint above its upper
//           threshold), and the statuses flagged.
//   servo   the same count over SECONDS of servo streaming, a set-point every 2 ms sweeping every
//           joint at 80 % of its velocity limit about a pose clear of the table.
//           Each row also gives how late the simulator's ticks ran over its last 16 s (p99, max):
//           the host's load the row was measured under.
//   cpu     one observer update (mass matrix, Coriolis, gravity, friction, the integral), per
//           status, beside the period between statuses (2 ms) and one Model::gravity call.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model/contact_test_support.hpp"
#include "movrek/model/contact.hpp"
#include "movrek/motion/runner.hpp"
#include "movrek/motion/servo.hpp"
#include "sim/virtual_arm.hpp"

namespace {

using namespace std::chrono_literals;
using movrek::model::ContactMonitor;
using movrek::model::ContactThresholds;
using movrek::model::Model;
using movrek::model::MomentumObserver;
using movrek::model::testing::clearTarget;
using movrek::model::testing::moveFast;
using movrek::model::testing::Sweep;
using movrek::motion::JointVector;
using movrek::usb::Arm;
using movrek::usb::ContactEstimate;
using Clock = std::chrono::steady_clock;

Model load() {
  return std::get<Model>(Model::load());
}

struct Rig {
  movrek::sim::VirtualArm sim;
  std::unique_ptr<Arm> arm;
  std::unique_ptr<ContactMonitor> monitor;
  std::mutex mutex;
  std::vector<ContactEstimate> seen;

  Rig() {
    Arm::Config config;
    config.device = sim.device();
    arm = std::make_unique<Arm>(config);
    arm->connect();
    while (!arm->isConnected()) std::this_thread::sleep_for(1ms);
    arm->startSession(1000ms);
    auto thresholds =
        std::get<ContactThresholds>(movrek::model::readThresholds(movrek::model::defaultThresholdsFile()));
    monitor =
        std::move(std::get<std::unique_ptr<ContactMonitor>>(ContactMonitor::start(*arm, load(), thresholds)));
    monitor->subscribe([this](const ContactEstimate& e) {
      std::lock_guard lock(mutex);
      seen.push_back(e);
    });
  }
  ~Rig() { monitor.reset(); }
  std::vector<ContactEstimate> take() {
    std::lock_guard lock(mutex);
    return std::exchange(seen, {});
  }
};

movrek::motion::RunnerConfig runnerConfig(movrek::motion::Reflex reflex) {
  movrek::motion::RunnerConfig config;
  config.limits.link_timeout = 1000ms;
  config.reflex = reflex;
  return config;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

void pushes() {
  const JointVector reaching{0, 1.0, 0.6, 0, 0.4, 0};
  for (const double force : {20.0, 10.0}) {
    std::vector<double> delays;
    int floor_aborts = 0;
    Rig rig;
    for (int i = 0; i < 5; ++i) {
      // The observer's delay: a runner that does not act on collisions holds the arm.
      movrek::motion::Runner runner(*rig.arm, runnerConfig(movrek::motion::Reflex::Off));
      moveFast(runner, reaching);
      runner.wait(5s);
      runner.moveTo(reaching, 3.0);  // held at the pose by a motion running through the push
      std::this_thread::sleep_for(300ms);
      rig.take();
      rig.sim.push("forearm_link", {0, i % 2 ? -force : force, 0}, 0.3);
      const uint64_t pushed_us = rig.sim.arm_status().timestamp_us;
      std::this_thread::sleep_for(600ms);
      for (const auto& e : rig.take())
        if (e.collision_mask != 0 && e.timestamp_us >= pushed_us) {
          delays.push_back(double(e.timestamp_us - pushed_us) * 1e-3);
          break;
        }
      runner.wait(5s);
      // Today's abort on the same push: did the runner's tracking error end the motion?
      floor_aborts += runner.status().state == movrek::motion::MotionState::Aborted;
    }
    std::printf(
        "push %2.0f N   detected %zu of 5, delay p50 %.1f ms, max %.1f ms   | floor: tracking-error abort "
        "%d of 5%s\n",
        force, delays.size(), percentile(delays, 0.5), percentile(delays, 1.0), floor_aborts,
        floor_aborts == 0 ? " (never: the push lags the arm less than 0.25 rad)" : "");
  }
}

// Alarms without contact: an alarm is an estimate flagged after one that was not.
struct FalseAlarms {
  size_t statuses = 0, flagged = 0, contacts = 0, collisions = 0;
  bool was_flagged = false, was_collision = false;

  void add(const std::vector<ContactEstimate>& estimates) {
    for (const auto& e : estimates) {
      const bool any = (e.contact_mask | e.collision_mask) != 0, collision = e.collision_mask != 0;
      ++statuses;
      flagged += any;
      contacts += any && !was_flagged;
      collisions += collision && !was_collision;
      was_flagged = any;
      was_collision = collision;
    }
  }
  void print(const char* name, double seconds, const char* what, const movrek::sim::VirtualArm& sim) const {
    const double hours = seconds / 3600;
    std::vector<double> late;
    for (const float us : sim.tick_lateness_us()) late.push_back(us * 1e-3);
    std::printf(
        "%-5s %.0f s (%s, %zu statuses)   false alarms: contacts %.0f/h, collisions %.0f/h; statuses flagged "
        "%zu; ticks late p99 %.2f ms, max %.1f ms   | floor: 0/h\n",
        name, seconds, what, statuses, double(contacts) / hours, double(collisions) / hours, flagged,
        percentile(late, 0.99), percentile(late, 1.0));
  }
};

void moves(double seconds) {
  Rig rig;
  movrek::motion::Runner runner(*rig.arm, runnerConfig(movrek::motion::Reflex::Off));
  std::mt19937 random(11);
  FalseAlarms alarms;
  size_t moves_made = 0;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    moveFast(runner, clearTarget(random));
    runner.wait(10s);
    ++moves_made;
    alarms.add(rig.take());
  }
  alarms.print("moves", seconds, (std::to_string(moves_made) + " moves").c_str(), rig.sim);
}

void servo(double seconds) {
  Rig rig;
  movrek::motion::ServoConfig config;
  config.limits.link_timeout = 1000ms;
  config.reflex = movrek::motion::Reflex::Off;
  movrek::motion::Servo servo(*rig.arm, config);
  Sweep sweep;
  sweep.omega = 2 * std::numbers::pi * 0.5;
  for (size_t j = 0; j < 6; ++j)
    sweep.amplitude[j] = 0.8 * movrek::motion::kDefaultJointLimits[j].max_velocity / sweep.omega;
  FalseAlarms alarms;
  size_t refused = 0;
  const auto start = Clock::now();
  for (double t = 0; t < seconds; t = std::chrono::duration<double>(Clock::now() - start).count()) {
    JointVector q, dq, ddq;
    sweep.at(t, q, dq, ddq);
    refused += !servo.send(q).aborted.empty();
    std::this_thread::sleep_for(2ms);
    alarms.add(rig.take());
  }
  alarms.print(
      "servo", seconds,
      (std::to_string(refused) + " set-points refused, sweeps at 80 % of the velocity limits").c_str(),
      rig.sim);
}

void cpu() {
  MomentumObserver observer(load());
  Model model = load();
  constexpr int kStatuses = 20000;
  std::vector<JointVector> q(kStatuses), dq(kStatuses), tau(kStatuses);
  for (int k = 0; k < kStatuses; ++k)
    for (size_t j = 0; j < 6; ++j) {
      q[k][j] = 0.5 * std::sin(0.001 * k + double(j));
      dq[k][j] = 0.5 * std::cos(0.001 * k + double(j));
      tau[k][j] = 0.1 * double(j);
    }
  double sink = 0;
  const auto start = Clock::now();
  for (int k = 0; k < kStatuses; ++k) sink += observer.update(q[k], dq[k], tau[k], 0, 0.002)[0];
  const double per_update_us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kStatuses;
  const auto start_gravity = Clock::now();
  for (int k = 0; k < kStatuses; ++k) sink += model.gravity(q[k])[0];
  const double per_gravity_us =
      std::chrono::duration<double, std::micro>(Clock::now() - start_gravity).count() / kStatuses;
  std::printf(
      "cpu   %.2f µs per status   | floor: one Model::gravity %.2f µs; the period between statuses 2000 "
      "µs%s\n",
      per_update_us, per_gravity_us, sink == 12345 ? " " : "");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 120;
  cpu();
  pushes();
  moves(seconds);
  servo(seconds);
}
