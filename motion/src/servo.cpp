#include "movrek/motion/servo.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "movrek/motion/follower.hpp"
#include "movrek/motion/trajectory.hpp"
#include "movrek/usb/telemetry_stream.hpp"
#include "supervision.hpp"
#include "text.hpp"

namespace movrek::motion {
namespace {

constexpr size_t kJoints = usb::kJointCount;
// How often an idle servo reads the telemetry stream for the last set-point written: well within
// the time the stream's ring holds (4096 records, about 2.7 s of statuses and 1 kHz set-points).
constexpr auto kIdleReadInterval = std::chrono::milliseconds(500);
// A set-point written this recently belongs to a stream still running: the servo takes over from
// it, position and velocity (the runner's rule).
constexpr auto kFreshSetpoint = std::chrono::milliseconds(50);
// An older set-point is where the servo starts only when the arm is at it within the lag it has
// there at rest (every joint within this): the firmware still holds it. Otherwise (a home, a
// zeroing, a replug, a hand) it starts at rest where the arm is measured.
constexpr double kRestLag = 0.03;  // rad
// When the watchdog bites with every joint's set-point within this of the last target (a stream
// that stopped while the set-point chased it), the servo goes on to that target as one that
// stands, braking past it and coming back if it must; a farther target is left: the servo brakes.
constexpr double kStreamEndReach = 0.5;  // rad
// A target counts as standing once this many of its arrival intervals pass without a newer one.
constexpr double kStandingIntervals = 1.5;

enum class Phase : uint8_t {
  Idle,      // sends nothing: never started, at rest after braking, aborted or handed over
  Chasing,   // the latest target
  Settling,  // on to the last target, standing: no new target for the watchdog time, close to it
  Braking,   // to rest: no new target for the watchdog time
  Stopping,  // to rest: stop()
};

// The config, or std::invalid_argument with why the servo cannot keep to it: limits the runner
// would refuse, or a period or watchdog too short to mean anything (a thread that spins, a brake
// at the first tick).
ServoConfig checked(ServoConfig config) {
  std::string reason = checkLimits(config.limits);
  if (reason.empty() && config.period < std::chrono::microseconds(1))
    reason = "servo: period must be at least 1 µs";
  if (reason.empty() && config.watchdog < std::chrono::milliseconds(1))
    reason = "servo: watchdog must be at least 1 ms";
  if (!reason.empty()) throw std::invalid_argument(reason);
  return config;
}

}  // namespace

struct Servo::Impl {
  Impl(usb::Arm& arm_, ServoConfig config_)
      : arm(arm_), config(std::move(config_)), setpoints(arm_), watch(arm_), collisions(arm_) {
    thread.start([this] { run(); });
  }
  ~Impl() { thread.stop(mutex, quitting, wake); }

  void run();
  void go_idle();  // with `mutex` held
  bool begin(bool from_measured);
  void tick(Clock::time_point now);
  void abort(const Measurement& measured, std::string reason, Reflex frame = Reflex::Hold);
  bool collide(const Measurement& measured);
  bool at_rest(Phase current, const JointVector& target) const;

  usb::Arm& arm;
  const ServoConfig config;
  StatusBoard board;
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> stops{0};  // stop() calls: safe in a signal handler, as the wake-up
  Wake wake;
  // Held by the servo's thread from a tick's decision to its frame, so that handOver() returns
  // only once nothing more goes out.
  std::mutex sending;

  // Handed over between send(), handOver() and the servo's thread.
  std::mutex mutex;
  JointVector latest{}, previous{}, earlier{};  // the last three targets, clamped
  Clock::time_point latest_at, previous_at, earlier_at;
  std::optional<JointVector> caller_velocity;  // with the latest target
  JointVector feed_forward{};                  // N·m, with the latest target
  uint64_t targets = 0;                        // taken since the servo was made
  std::optional<double> gripper;               // its latest target
  bool gripper_changed = false;
  Phase phase = Phase::Idle;
  uint64_t targets_when_idle = 0;  // a target taken since starts the servo
  uint64_t stops_at_latest = 0;    // stop() calls before the latest target was taken
  bool from_measured = false;      // after an abort: start again from rest where the arm is
  std::string unreported_abort;
  bool quitting = false;

  // The servo's thread's own.
  SetpointWatch setpoints;
  StatusWatch watch;
  CollisionWatch collisions;
  std::string braking_from;  // the collision the servo brakes from: it ends Aborted with it at rest
  std::vector<Follower> followers;
  std::optional<Follower> gripper_follower;  // once a gripper target was taken, from the measured gripper
  Clock::time_point next_tick;
  uint64_t stops_seen = 0;
  uint64_t targets_at_stop = 0;  // a target taken after a stop() resumes
  uint64_t targets_decided = 0;  // targets taken when the tick decided its phase
  Clock::time_point started;     // when the servo last started
  MotionThread thread;
};

// Idle, the thread reads the telemetry stream now and then and waits for a target; with one, it
// starts, then ticks until it is idle again.
void Servo::Impl::run() {
  for (;;) {
    bool idle, start, cancelled = false, measured_start = false;
    {
      std::lock_guard lock(mutex);
      idle = phase == Phase::Idle;
      if (quitting && idle) return;  // a servo still moving ends in a hold, at its next tick
      // A stop() that came after the latest target, before this thread took it, cancels it: the
      // caller saw the servo running (send() says so) and asked for rest.
      const uint64_t stopped = stops.load();
      if (idle && stopped != stops_seen) {
        cancelled = stopped != stops_at_latest && targets > targets_when_idle;
        if (cancelled) targets_when_idle = targets;
        stops_seen = stopped;
      }
      start = idle && targets > targets_when_idle && unreported_abort.empty();
      if (start) std::swap(measured_start, from_measured);
    }
    if (cancelled) board.finish(MotionState::Stopped);
    if (idle) {
      setpoints.latest();  // keeps up with the stream
      if (!start) {
        wake.wait_until(Clock::now() + kIdleReadInterval);
        continue;
      }
      if (!begin(measured_start)) continue;
    }
    // Absolute deadlines; after a stall longer than a period, pick up from now rather than burst.
    next_tick += config.period;
    if (Clock::now() - next_tick > config.period) next_tick = Clock::now();
    sleep_until(next_tick);
    tick(next_tick);
  }
}

void Servo::Impl::go_idle() {
  phase = Phase::Idle;
  targets_when_idle = targets;
}

// The followers start from the last set-point written, or at rest where the arm is measured.
bool Servo::Impl::begin(bool from_measured_position) {
  const auto measured = watch.fresh(config.limits.link_timeout);
  std::string reason;
  if (!measured)
    reason = printed("no ArmStatus from the arm within %.2f s",
                     std::chrono::duration<double>(config.limits.link_timeout).count());
  else
    reason = checkLink(*measured, config.limits);
  if (!reason.empty()) {
    abort(measured.value_or(Measurement{}), std::move(reason));
    return false;
  }
  const auto now = Clock::now();
  JointVector position, velocity{};
  for (size_t joint = 0; joint < kJoints; ++joint) position[joint] = measured->status.q[joint];
  // The last set-point while it is still being streamed (a sender handed over), or while the arm
  // stands at it; otherwise rest where the arm is.
  const auto& written = setpoints.latest();
  const auto near = [&](const JointVector& setpoint, double distance) {
    for (size_t joint = 0; joint < kJoints; ++joint)
      if (!(std::abs(setpoint[joint] - position[joint]) <= distance)) return false;
    return true;
  };
  if (written && !from_measured_position) {
    if (now - written->written < kFreshSetpoint &&
        near(written->position, config.limits.max_tracking_error)) {
      position = written->position;
      velocity = written->velocity;
    } else if (near(written->position, kRestLag)) {
      position = written->position;
    }
  }
  followers.clear();
  for (size_t joint = 0; joint < kJoints; ++joint)
    followers.emplace_back(config.limits.joints[joint], Follower::State{position[joint], velocity[joint]});
  gripper_follower.reset();
  {
    std::lock_guard lock(mutex);
    phase = Phase::Chasing;
    targets_at_stop = targets;
  }
  board.update([](MotionStatus& status) {
    status = MotionStatus{};
    status.state = MotionState::Running;
  });
  collisions.look();  // one that began before the servo started is not its own
  braking_from.clear();
  started = next_tick = now;
  return true;
}

// Every follower at rest, the gripper's too; settling, on the target as well.
bool Servo::Impl::at_rest(Phase current, const JointVector& target) const {
  if (gripper_follower && gripper_follower->state().velocity != 0) return false;
  for (size_t joint = 0; joint < kJoints; ++joint) {
    const Follower::State& state = followers[joint].state();
    if (state.velocity != 0 || (current == Phase::Settling && state.position != target[joint])) return false;
  }
  return true;
}

// One hold frame (or the limp reflex's), Aborted with the reason, reported by the next send().
void Servo::Impl::abort(const Measurement& measured, std::string reason, Reflex frame) {
  if (frame == Reflex::Limp)
    sendLimp(arm, measured.status, config.gains);
  else
    sendHold(arm, measured.status);
  {
    std::lock_guard lock(mutex);
    go_idle();
    from_measured = true;
    unreported_abort = reason;
  }
  board.finish(MotionState::Aborted, std::move(reason));
}

// A collision that began since the last tick, acted on by the reflex: a hold or the limp frame and
// Aborted, or braking to rest (Stopping, then Aborted at rest, a new target not resuming it). True
// when the tick is over.
bool Servo::Impl::collide(const Measurement& measured) {
  const auto hit = collisions.look();
  if (!hit || config.reflex == Reflex::Off || !braking_from.empty()) return false;
  if (config.reflex != Reflex::Brake) {
    abort(measured, collisionReason(*hit), config.reflex);
    return true;
  }
  braking_from = collisionReason(*hit);
  std::lock_guard lock(mutex);
  phase = Phase::Stopping;
  return false;
}

void Servo::Impl::tick(Clock::time_point now) {
  std::lock_guard send_lock(sending);
  const Measurement measured = watch.measure(Clock::now());
  if (collide(measured)) return;
  Phase current;
  JointVector targets_now, target_velocity{}, target_acceleration{}, torque{};
  std::optional<double> gripper_target;
  bool gripper_retargeted;
  {
    std::lock_guard lock(mutex);
    if (quitting) {
      if (phase != Phase::Idle) {
        sendHold(arm, measured.status);
        go_idle();
        board.finish(MotionState::Aborted, "the servo was closed");
      }
      return;
    }
    if (stops.load() != stops_seen) {
      stops_seen = stops.load();
      targets_at_stop = targets;
      if (phase != Phase::Idle) phase = Phase::Stopping;
    }
    if (phase == Phase::Idle) return;  // handed over
    const bool newer = targets > targets_at_stop;
    if (phase == Phase::Stopping && newer && braking_from.empty()) phase = Phase::Chasing;
    if ((phase == Phase::Braking || phase == Phase::Settling) &&
        seconds_between(latest_at, now) * 1000 < config.watchdog.count())
      phase = Phase::Chasing;
    if (phase == Phase::Chasing && std::chrono::duration<double>(now - latest_at) > config.watchdog) {
      bool close = true;
      for (size_t joint = 0; joint < kJoints; ++joint)
        close = close && std::abs(followers[joint].state().position - latest[joint]) <= kStreamEndReach;
      phase = close ? Phase::Settling : Phase::Braking;
    }
    current = phase;
    targets_decided = targets;

    // Where the target is at this tick: the latest, moving on as the last three moved (velocity
    // and acceleration from their arrival times, or the caller's velocity) until it stands.
    targets_now = latest;
    const double interval = seconds_between(previous_at, latest_at);
    const double earlier_interval = seconds_between(earlier_at, previous_at);
    const double since = std::max(0.0, seconds_between(latest_at, now));
    const auto recent = [&](double gap) { return gap > 0 && gap * 1000 < config.watchdog.count(); };
    const bool estimated = targets >= 2 && recent(interval);
    const bool curving = !caller_velocity && estimated && targets >= 3 && recent(earlier_interval);
    if ((caller_velocity || estimated) && since < kStandingIntervals * interval && phase == Phase::Chasing) {
      for (size_t joint = 0; joint < kJoints; ++joint) {
        // The slopes between targets are velocities half an interval before each later one. A
        // velocity or acceleration beyond the joint's limit (a unit slip, a bad estimate) counts as
        // the limit, and the target moves on no farther than the velocity limit carries it.
        const JointLimits& limit = config.limits.joints[joint];
        const double slope = (latest[joint] - previous[joint]) / interval;
        const double acceleration =
            curving ? std::clamp((slope - (previous[joint] - earlier[joint]) / earlier_interval) * 2 /
                                     (interval + earlier_interval),
                                 -limit.max_acceleration, limit.max_acceleration)
                    : 0;
        const double velocity =
            std::clamp(caller_velocity ? (*caller_velocity)[joint] : slope + acceleration * interval / 2,
                       -limit.max_velocity, limit.max_velocity);
        const double farthest = limit.max_velocity * since;
        target_acceleration[joint] = acceleration;
        target_velocity[joint] =
            std::clamp(velocity + acceleration * since, -limit.max_velocity, limit.max_velocity);
        targets_now[joint] =
            limit.clamp(latest[joint] +
                        std::clamp(velocity * since + acceleration * since * since / 2, -farthest, farthest));
      }
    }
    if (current == Phase::Chasing) torque = feed_forward;
    gripper_target = gripper;
    gripper_retargeted = std::exchange(gripper_changed, false);
  }
  const double dt = std::chrono::duration<double>(config.period).count();
  const bool chasing = current == Phase::Chasing || current == Phase::Settling;
  if (chasing) {
    stepTogether(followers, targets_now, target_velocity, dt, target_acceleration);
  } else {
    for (Follower& follower : followers) follower.brake(dt);
  }
  // The gripper is stepped within its own limits, on its own: a set-point whenever it moves.
  std::optional<Follower::State> grip;
  if (gripper_target) {
    if (!gripper_follower) gripper_follower.emplace(config.limits.gripper, measured.status.gripper.q);
    const Follower::State before = gripper_follower->state();
    const Follower::State after =
        chasing ? gripper_follower->step(*gripper_target, 0, dt) : gripper_follower->brake(dt);
    if (gripper_retargeted || after.position != before.position || after.velocity != 0) grip = after;
  }
  JointVector position, velocity;
  for (size_t joint = 0; joint < kJoints; ++joint) {
    position[joint] = followers[joint].state().position;
    velocity[joint] = followers[joint].state().velocity;
  }
  const double t = seconds_between(started, now);
  if (std::string reason = checkSetpoint(position, measured, config.limits, t); !reason.empty())
    return abort(measured, std::move(reason));
  sendSetpoint(arm, position, velocity, config.gains, torque);
  if (grip)
    arm.sendGripperCommand(float(grip->position), float(grip->velocity), 0, float(config.gripper_kp),
                           float(config.gripper_kd), usb::kControlMit);
  board.track(position, measured.status, t);

  // Braking shows as Stopping (wait() waits for it) until at rest: then Braked or Stopped.
  const bool rested = current != Phase::Chasing && at_rest(current, targets_now);
  // Rest is shown, and the servo goes idle, under the lock send() takes: a target handed in
  // meanwhile finds the servo either still moving (it resumes at the next tick, and shows running)
  // or idle (send() shows it running), never shown at rest with its target pending.
  std::lock_guard lock(mutex);
  if (!braking_from.empty() && rested) {
    go_idle();
    from_measured = true;
    unreported_abort = braking_from;
    board.finish(MotionState::Aborted, std::move(braking_from));
    braking_from.clear();
    return;
  }
  const bool resumes = targets != targets_decided;
  const MotionState shown = current == Phase::Chasing || (rested && resumes) ? MotionState::Running
                            : !rested                                        ? MotionState::Stopping
                            : current != Phase::Stopping                     ? MotionState::Braked
                                                                             : MotionState::Stopped;
  board.update([&](MotionStatus& status) { status.state = shown; });
  if (rested && !resumes) go_idle();  // the firmware holds the last set-point; a new target resumes
}

Servo::Servo(usb::Arm& arm, ServoConfig config)
    : impl_(std::make_unique<Impl>(arm, checked(std::move(config)))) {}
Servo::~Servo() = default;

ServoTarget Servo::send(std::span<const double> positions, std::optional<double> gripper,
                        std::span<const double> velocities, std::span<const double> torques,
                        const std::function<void()>& taking_over) {
  Impl& s = *impl_;
  const Limits& limits = s.config.limits;
  const auto finite = [](std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  };
  const auto fits = [](std::span<const double> values) { return values.empty() || values.size() == kJoints; };
  const bool usable = positions.size() == kJoints && fits(velocities) && fits(torques) && finite(positions) &&
                      finite(velocities) && finite(torques) && (!gripper || std::isfinite(*gripper));
  const auto now = Clock::now();
  ServoTarget result;
  {
    std::lock_guard lock(s.mutex);
    if (!s.unreported_abort.empty()) {
      result.aborted = std::move(s.unreported_abort);
      s.unreported_abort.clear();
      return result;
    }
    if (usable) {
      if (taking_over) taking_over();
      s.earlier = s.previous;
      s.earlier_at = s.previous_at;
      s.previous = s.latest;
      s.previous_at = s.latest_at;
      for (size_t joint = 0; joint < kJoints; ++joint)
        s.latest[joint] = limits.joints[joint].clamp(positions[joint]);
      s.latest_at = now;
      s.feed_forward = {};
      std::copy(torques.begin(), torques.end(), s.feed_forward.begin());
      if (velocities.empty()) {
        s.caller_velocity.reset();
      } else {
        s.caller_velocity.emplace();
        std::copy(velocities.begin(), velocities.end(), s.caller_velocity->begin());
      }
      if (s.phase == Phase::Idle) {
        s.previous_at = s.earlier_at = now;  // no motion from targets before the rest
        // Running from now on, not from the thread's next tick: wait() and a caller's stop()
        // must see a motion that has been handed in.
        s.board.update([](MotionStatus& status) {
          status = MotionStatus{};
          status.state = MotionState::Running;
        });
      }
      s.stops_at_latest = s.stops.load();
      ++s.targets;
      if (gripper) {
        const double clamped = limits.gripper.clamp(*gripper);
        s.gripper_changed = s.gripper_changed || s.gripper != clamped;
        s.gripper = clamped;
      }
    }
    result.positions = s.latest;
    result.gripper = s.gripper;
  }
  if (!usable) {
    s.refused.fetch_add(1);
    result.refused = true;
  }
  s.wake.raise();
  return result;
}

void Servo::stop() {
  impl_->stops.fetch_add(1);
  impl_->wake.raise();
}

bool Servo::handOver(const std::string& reason) {
  std::lock_guard quiet(impl_->sending);
  std::lock_guard lock(impl_->mutex);
  if (impl_->phase == Phase::Idle) return false;
  impl_->go_idle();
  impl_->board.finish(MotionState::Aborted, reason);
  return true;
}

bool Servo::wait(std::chrono::milliseconds timeout) const {
  return impl_->board.wait(timeout);
}

MotionStatus Servo::status() const {
  return impl_->board.get();
}

uint64_t Servo::refusedTargets() const {
  return impl_->refused.load();
}

const ServoConfig& Servo::config() const {
  return impl_->config;
}

}  // namespace movrek::motion
