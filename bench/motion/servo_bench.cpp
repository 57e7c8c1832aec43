// The servo against the in-process virtual arm, each row beside its floor from the same run.
//   sine   a 0.5 Hz, 0.5 rad sine on every joint fed to the servo at 30 Hz with ±5 ms of jitter:
//          the set-points written (from the telemetry stream) against the range, velocity and
//          acceleration limits, and the measured path against the sine at its best lag (RMS).
//          Floor: the same sine written straight as 1 kHz MIT set-points (position and velocity)
//          on absolute deadlines, measured the same way: what the arm's own springs allow.
//   step   a 1.2 rad step on joint 0: when the set-points arrive, beside the least time its
//          limits allow (the floor, exact), and how far they pass the target.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "movrek/motion/servo.hpp"
#include "movrek/motion/trajectory.hpp"
#include "movrek/usb/telemetry_stream.hpp"
#include "sim/virtual_arm.hpp"

namespace {

using namespace std::chrono_literals;
using movrek::motion::JointVector;
using movrek::motion::Limits;
using movrek::motion::Servo;
using movrek::motion::ServoConfig;
using movrek::usb::Arm;
using movrek::usb::ArmStatus;
using movrek::usb::JointCommandPacket;
using movrek::usb::kJointCount;
using movrek::usb::TelemetryReader;
using movrek::usb::TelemetryRecord;
using Clock = std::chrono::steady_clock;

constexpr double kSineAmplitude = 0.5, kSineHz = 0.5, kSineSeconds = 8, kSkipSeconds = 1;
const JointVector kCentre{0, 0.4, -0.6, 0, 0.3, 0};  // the virtual arm's power-up pose

double seconds_of(int64_t ns, Clock::time_point origin) {
  return double(ns - origin.time_since_epoch().count()) * 1e-9;
}

double sine_at(size_t joint, double t) {
  return kCentre[joint] + kSineAmplitude * std::sin(2 * M_PI * kSineHz * t);
}

// One arm in its control session, and everything its stream held from `origin` on.
struct Recording {
  std::vector<std::pair<double, JointCommandPacket>> commands;  // written, s since origin
  std::vector<std::pair<double, ArmStatus>> statuses;           // received
};

struct Rig {
  movrek::sim::VirtualArm sim;
  std::unique_ptr<Arm> arm;
  Rig() {
    Arm::Config config;
    config.device = sim.device();
    arm = std::make_unique<Arm>(config);
    arm->connect();
    const auto give_up = Clock::now() + 2s;
    while (!arm->isConnected() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    arm->startSession(1000ms);
  }
};

// Reads the arm's stream on a thread of its own while `drive` runs.
template <class Drive>
Recording record(Arm& arm, Clock::time_point origin, Drive&& drive) {
  Recording out;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    TelemetryReader stream(arm);
    std::vector<TelemetryRecord> records(512);
    while (!done) {
      const auto batch = stream.read(records, 50ms);
      if (batch.lost) std::fprintf(stderr, "stream: %llu records lost\n", (unsigned long long)batch.lost);
      for (size_t i = 0; i < batch.count; ++i) {
        const double t = seconds_of(records[i].host_time_ns, origin);
        if (records[i].is<JointCommandPacket>())
          out.commands.emplace_back(t, records[i].as<JointCommandPacket>());
        else if (records[i].is<ArmStatus>())
          out.statuses.emplace_back(t, records[i].as<ArmStatus>());
      }
    }
  });
  drive();
  std::this_thread::sleep_for(100ms);
  done = true;
  reader.join();
  return out;
}

// Worst ratio of |value| to its limit over the set-points: position outside the range (rad past
// it), velocity, acceleration between consecutive set-points (seq apart).
struct LimitUse {
  double outside_range = 0, velocity = 0, acceleration = 0;
};

LimitUse limit_use(const Recording& r, const Limits& limits, double period_s) {
  LimitUse use;
  for (size_t k = 0; k < r.commands.size(); ++k) {
    const JointCommandPacket& c = r.commands[k].second;
    for (size_t j = 0; j < kJointCount; ++j) {
      const auto& limit = limits.joints[j];
      use.outside_range =
          std::max({use.outside_range, limit.min_position - c.q[j], c.q[j] - limit.max_position});
      use.velocity = std::max(use.velocity, std::abs(c.dq[j]) / limit.max_velocity);
      if (k == 0) continue;
      const JointCommandPacket& before = r.commands[k - 1].second;
      const int periods = uint16_t(c.seq - before.seq);
      use.acceleration = std::max(
          use.acceleration, std::abs(c.dq[j] - before.dq[j]) / (periods * period_s) / limit.max_acceleration);
    }
  }
  return use;
}

// The lag (0..100 ms, 1 ms steps) at which a path (measured, or the set-points) is nearest the
// sine, and its RMS.
template <class Sample>
std::pair<double, double> best_lag(const std::vector<std::pair<double, Sample>>& path) {
  double best_rms = 1e9, best = 0;
  for (int lag_ms = 0; lag_ms <= 100; ++lag_ms) {
    double sum = 0;
    size_t n = 0;
    for (const auto& [t, sample] : path) {
      if (t < kSkipSeconds || t > kSineSeconds) continue;
      for (size_t j = 0; j < kJointCount; ++j) {
        const double error = sample.q[j] - sine_at(j, t - lag_ms * 1e-3);
        sum += error * error;
        ++n;
      }
    }
    const double rms = n ? std::sqrt(sum / double(n)) : 1e9;
    if (rms < best_rms) {
      best_rms = rms;
      best = lag_ms * 1e-3;
    }
  }
  return {best, best_rms};
}

void sleep_until(Clock::time_point when) {
  std::this_thread::sleep_until(when);
}

void print_sine() {
  ServoConfig config;
  config.limits.link_timeout = 1000ms;
  const double period_s = std::chrono::duration<double>(config.period).count();

  Rig servo_rig;
  Recording servo_run;
  {
    Servo servo(*servo_rig.arm, config);
    const auto origin = Clock::now();
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-0.005, 0.005);
    servo_run = record(*servo_rig.arm, origin, [&] {
      for (int k = 0; k * (1 / 30.0) < kSineSeconds; ++k) {
        sleep_until(origin + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(k / 30.0 + jitter(random))));
        const double t = std::chrono::duration<double>(Clock::now() - origin).count();
        JointVector target;
        for (size_t j = 0; j < kJointCount; ++j) target[j] = sine_at(j, t);
        servo.send(target);
      }
    });
    if (!servo.status().reason.empty()) std::fprintf(stderr, "servo: %s\n", servo.status().reason.c_str());
  }

  Rig floor_rig;
  const auto floor_origin = Clock::now();
  const Recording floor_run = record(*floor_rig.arm, floor_origin, [&] {
    std::array<float, kJointCount> q, dq, tau{}, kp, kd;
    kp.fill(40);
    kd.fill(2);
    auto tick = floor_origin;
    for (double t = 0; t < kSineSeconds; t = std::chrono::duration<double>(tick - floor_origin).count()) {
      for (size_t j = 0; j < kJointCount; ++j) {
        q[j] = float(sine_at(j, t));
        dq[j] = float(kSineAmplitude * 2 * M_PI * kSineHz * std::cos(2 * M_PI * kSineHz * t));
      }
      floor_rig.arm->sendMitCommand(q.data(), dq.data(), tau.data(), kp.data(), kd.data(),
                                    movrek::usb::kControlMit | movrek::usb::kGravityCompensation);
      tick += config.period;
      sleep_until(tick);
    }
  });

  const LimitUse use = limit_use(servo_run, config.limits, period_s);
  const auto [lag, rms] = best_lag(servo_run.statuses);
  const auto [floor_lag, floor_rms] = best_lag(floor_run.statuses);
  const auto [setpoint_lag, setpoint_rms] = best_lag(servo_run.commands);
  std::printf(
      "servo, 0.5 Hz 0.5 rad sine on every joint fed at 30 Hz +-5 ms (%zu set-points, %zu statuses)\n",
      servo_run.commands.size(), servo_run.statuses.size());
  std::printf(
      "  set-points: beyond the range %.4f rad, velocity %.4f of its limit, acceleration %.4f of its "
      "limit (goal: 0, <= 1, <= 1)\n",
      std::max(0.0, use.outside_range), use.velocity, use.acceleration);
  std::printf("  %-44s %10s %12s\n", "", "lag ms", "RMS rad");
  std::printf("  %-44s %10.0f %12.4f\n", "floor: the sine as 1 kHz set-points", floor_lag * 1e3, floor_rms);
  std::printf("  %-44s %10.0f %12.4f   (goal: lag <= 50 ms, RMS <= 0.02)\n", "servo: measured", lag * 1e3,
              rms);
  std::printf("  %-44s %10.0f %12.4f\n", "servo: its set-points", setpoint_lag * 1e3, setpoint_rms);
}

void print_step() {
  ServoConfig config;
  config.limits.link_timeout = 1000ms;
  const auto& limit = config.limits.joints[0];
  const double distance = 1.2;
  // Least time at the limits: accelerate, cruise, brake (or a triangle when too short to cruise).
  const double floor_s = distance > limit.max_velocity * limit.max_velocity / limit.max_acceleration
                             ? distance / limit.max_velocity + limit.max_velocity / limit.max_acceleration
                             : 2 * std::sqrt(distance / limit.max_acceleration);
  Rig rig;
  JointVector target = kCentre;
  target[0] += distance;
  const auto origin = Clock::now();
  double overshoot = 0, arrived_s = -1;
  uint16_t first_seq = 0;
  {
    Servo servo(*rig.arm, config);
    const Recording run = record(*rig.arm, origin, [&] {
      for (auto until = Clock::now() + 1500ms; Clock::now() < until;) {
        servo.send(target);
        std::this_thread::sleep_for(20ms);
      }
    });
    if (!run.commands.empty()) first_seq = run.commands.front().second.seq;
    for (const auto& [t, c] : run.commands) {
      overshoot = std::max(overshoot, double(c.q[0]) - target[0]);
      if (arrived_s < 0 && std::abs(c.q[0] - target[0]) < 1e-5 && c.dq[0] == 0)
        arrived_s = (uint16_t(c.seq - first_seq) + 1) * std::chrono::duration<double>(config.period).count();
    }
  }
  std::printf("\nservo, a 1.2 rad step on joint 0 (limits %.1f rad/s, %.0f rad/s^2)\n", limit.max_velocity,
              limit.max_acceleration);
  std::printf("  floor: least time its limits allow   %.3f s\n", floor_s);
  std::printf("  set-points arrive after               %.3f s   (%.1f %% over; goal <= 5 %%)\n", arrived_s,
              (arrived_s / floor_s - 1) * 100);
  std::printf("  overshoot                             %.5f rad (goal <= 0.01)\n", std::max(0.0, overshoot));
}

}  // namespace

int main() {
  print_sine();
  print_step();
  return 0;
}
