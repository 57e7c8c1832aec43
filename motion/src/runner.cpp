#include "movrek/motion/runner.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "supervision.hpp"
#include "text.hpp"

namespace movrek::motion {
namespace {

// A set-point written this recently belongs to a stream still running: a motion takes over from it.
constexpr auto kFreshSetpoint = std::chrono::milliseconds(50);

// A plan, when it starts, and whether it is a stop's braking.
struct Motion {
  Plan plan;
  Clock::time_point start;
  uint64_t stops_before;  // stop() calls made before it was handed in; a later one brakes it
  bool braking = false;
  std::string collision;  // braking from this collision: it ends Aborted with it
};

}  // namespace

struct Runner::Impl {
  Impl(usb::Arm& arm_, RunnerConfig config_)
      : arm(arm_), config(std::move(config_)), setpoints(arm_), watch(arm_), collisions(arm_) {
    thread.start([this] { wait_for_work(); });
  }
  ~Impl() { thread.stop(mutex, quitting, wake); }

  std::string hand_in(std::optional<Clock::time_point> start,
                      const std::function<PlanOrReason(const Sample&)>& plan_from,
                      const std::function<void()>& taking_over = {});
  std::string refuse(std::string reason);

  void wait_for_work();
  void drive();
  std::shared_ptr<const Motion> next_motion(Clock::time_point tick);
  void drop_stopped_pending();
  void end(MotionState state, std::string reason = {});
  void close(const Measurement& measured);
  bool collide(const Motion& motion, const Sample& setpoint, const Measurement& measured,
               Clock::time_point tick);

  usb::Arm& arm;
  const RunnerConfig config;
  StatusBoard board;

  std::mutex calls;         // one caller plans and hands in at a time
  SetpointWatch setpoints;  // the callers': read while `calls` is held
  // Held by the runner's thread from taking a tick's motion to sending its frame, so that
  // handOver() returns only once nothing more goes out.
  std::mutex sending;

  // stop() calls, and the wake-up that makes the thread see them (or a motion handed in) at once.
  // Both are safe in a signal handler, so stop() takes no lock.
  std::atomic<uint64_t> stops{0};
  Wake wake;

  // Handed over between the callers and the runner's thread.
  std::mutex mutex;
  std::shared_ptr<const Motion> active;   // the motion being sent; callers plan from it
  std::shared_ptr<const Motion> pending;  // handed in, taken over at its start
  uint64_t changes = 0;                   // of `active`: a plan made from an older one is made again
  bool quitting = false;

  // The runner's thread's own.
  StatusWatch watch;
  CollisionWatch collisions;
  MotionThread thread;
};

std::string Runner::Impl::refuse(std::string reason) {
  board.update([&](MotionStatus& status) {
    if (isMoving(status.state)) return;  // the running motion carries on
    status = MotionStatus{};
    status.state = MotionState::Refused;
    status.reason = reason;
  });
  return reason;
}

// Plans from where the arm will be at the start (now when not given): on the running motion, or
// at rest where it is measured now, or on another sender's set-points while they are still
// streamed; checks the plan; then, accepted, lets `taking_over` hand that other sender over, and
// hands the plan in, planning again first if the running motion changed meanwhile or the other
// sender wrote a newer set-point before it stopped. A plan refused before the hand-over changes
// nothing; one refused after it (a newer start the first plan could not see) brakes to rest from
// where the other sender left off, rather than leave the arm on its last set-point.
std::string Runner::Impl::hand_in(std::optional<Clock::time_point> start,
                                  const std::function<PlanOrReason(const Sample&)>& plan_from,
                                  const std::function<void()>& taking_over) {
  std::lock_guard one_caller(calls);
  bool handed_over = !taking_over;
  for (;;) {
    std::shared_ptr<const Motion> running;
    uint64_t seen_changes;
    {
      std::lock_guard lock(mutex);
      running = active;
      seen_changes = changes;
    }
    Sample from;
    Clock::time_point begin;
    std::optional<Clock::time_point> streamed_at;  // the other sender's set-point planned from
    if (running) {
      begin = start.value_or(Clock::now());
      from = running->plan.sample(seconds_between(running->start, begin));
    } else {
      const auto measured = StatusWatch(arm).fresh(config.limits.link_timeout);
      if (!measured)
        return refuse(printed("no ArmStatus from the arm within %.2f s",
                              std::chrono::duration<double>(config.limits.link_timeout).count()));
      if (std::string reason = checkLink(*measured, config.limits); !reason.empty()) return refuse(reason);
      if (const auto streamed = setpoints.latest_within(kFreshSetpoint)) {
        // Another sender's set-points (a servo handed over) were still going: carry on from the
        // last one rather than jump back to where the spring's lag left the arm.
        from.position = streamed->position;
        from.velocity = streamed->velocity;
        streamed_at = streamed->written;
      } else {
        for (size_t joint = 0; joint < from.position.size(); ++joint)
          from.position[joint] = measured->status.q[joint];
      }
      begin = start.value_or(Clock::now());
    }
    PlanOrReason planned = plan_from(from);
    if (auto* reason = std::get_if<std::string>(&planned)) {
      if (handed_over && taking_over && !running) {
        std::lock_guard lock(mutex);
        pending = std::make_shared<const Motion>(
            Motion{planStop(from, config.limits), Clock::now(), stops.load(), true});
        board.update([&](MotionStatus& status) {
          status = MotionStatus{};
          status.state = MotionState::Stopping;
          status.duration_s = pending->plan.duration();
          status.reason = *reason;
        });
        wake.raise();
        return *reason;
      }
      return refuse(std::move(*reason));
    }
    if (!handed_over) {
      taking_over();
      handed_over = true;
      const auto streamed = running ? std::nullopt : setpoints.latest_within(kFreshSetpoint);
      if ((streamed ? std::optional(streamed->written) : std::nullopt) != streamed_at) continue;
    }

    std::lock_guard lock(mutex);
    if (changes != seen_changes) continue;
    pending = std::make_shared<const Motion>(Motion{std::move(std::get<Plan>(planned)), begin, stops.load()});
    board.update([&](MotionStatus& status) {
      status = MotionStatus{};
      status.state = MotionState::Running;
      status.duration_s = pending->plan.duration();
    });
    wake.raise();
    return {};
  }
}

// The thread sleeps until a motion is handed in and its start has come, then drives it; a stop()
// meanwhile drops the motion waiting for its start.
void Runner::Impl::wait_for_work() {
  for (;;) {
    std::optional<Clock::time_point> due;
    {
      std::lock_guard lock(mutex);
      if (quitting) return;
      drop_stopped_pending();
      if (pending) due = pending->start;
    }
    if (due && *due <= Clock::now())
      drive();
    else
      wake.wait_until(due);
  }
}

// A motion handed in before a stop() that has not started never moves. Called with `mutex` held.
void Runner::Impl::drop_stopped_pending() {
  if (!pending || stops.load() <= pending->stops_before) return;
  pending.reset();
  if (!active) board.finish(MotionState::Stopped);
}

// At each tick: the motion to send (a newly started one, or a stop's braking), its set-point, the
// latest measurement, the check, then the set-point or a hold. Ends when the motion ends.
void Runner::Impl::drive() {
  Clock::time_point tick = Clock::now();
  collisions.look();  // one that began before the motion is not the motion's
  for (;;) {
    // Absolute deadlines; after a stall longer than a period, pick up from now rather than burst.
    tick += config.period;
    if (Clock::now() - tick > config.period) tick = Clock::now();
    sleep_until(tick);

    std::lock_guard send_lock(sending);
    const std::shared_ptr<const Motion> motion = next_motion(tick);
    const Measurement measured = watch.measure(Clock::now());
    if (!motion) return close(measured);
    const double t = seconds_between(motion->start, tick);
    const Sample setpoint = motion->plan.sample(t);
    if (collide(*motion, setpoint, measured, tick)) {
      if (config.reflex != Reflex::Brake) return;
      continue;
    }
    if (std::string reason = checkSetpoint(setpoint.position, measured, config.limits, t); !reason.empty()) {
      sendHold(arm, measured.status);
      return end(MotionState::Aborted, std::move(reason));
    }
    sendSetpoint(arm, setpoint.position, setpoint.velocity, config.gains);
    board.track(setpoint.position, measured.status, t);

    if (t >= motion->plan.duration()) {
      if (!motion->collision.empty()) return end(MotionState::Aborted, motion->collision);
      return end(motion->braking ? MotionState::Stopped : MotionState::Done);
    }
  }
}

// A collision that began since the last tick, acted on by the reflex: a hold or the limp frame and
// the motion Aborted, or braking to rest from the set-point (Stopping, then Aborted). True when
// one was acted on. A motion braking from a collision brakes on through the next.
bool Runner::Impl::collide(const Motion& motion, const Sample& setpoint, const Measurement& measured,
                           Clock::time_point tick) {
  const auto hit = collisions.look();
  if (!hit || config.reflex == Reflex::Off || !motion.collision.empty()) return false;
  std::string reason = collisionReason(*hit);
  switch (config.reflex) {
    case Reflex::Hold:
      sendHold(arm, measured.status);
      break;
    case Reflex::Limp:
      sendLimp(arm, measured.status, config.gains);
      break;
    case Reflex::Brake: {
      std::lock_guard lock(mutex);
      active = std::make_shared<const Motion>(
          Motion{planStop(setpoint, config.limits), tick, stops.load(), true, std::move(reason)});
      ++changes;
      board.update([&](MotionStatus& status) {
        status.state = MotionState::Stopping;
        status.duration_s = active->plan.duration();
      });
      return true;
    }
    case Reflex::Off:
      return false;
  }
  end(MotionState::Aborted, std::move(reason));
  return true;
}

// The motion to send at `tick`: one handed in whose start has come replaces the running one, and
// a stop() brakes it from where it is. Null when the runner is closing, or when nothing has
// started yet (stop() dropped it, or a later one replaced it).
std::shared_ptr<const Motion> Runner::Impl::next_motion(Clock::time_point tick) {
  std::lock_guard lock(mutex);
  if (quitting) return nullptr;
  drop_stopped_pending();
  if (pending && pending->start <= tick) {
    active = std::move(pending);
    ++changes;
  }
  if (!active) return nullptr;
  if (stops.load() > active->stops_before && !active->braking) {
    const Sample now = active->plan.sample(seconds_between(active->start, tick));
    active = std::make_shared<const Motion>(Motion{planStop(now, config.limits), tick, stops.load(), true});
    ++changes;
    board.update([&](MotionStatus& status) {
      status.state = MotionState::Stopping;
      status.duration_s = active->plan.duration();
    });
  }
  return active;
}

// Ends the running motion. A motion waiting for its start follows one that is done (its status
// stands); one that was aborted takes the waiting one with it, since that was planned from it.
void Runner::Impl::end(MotionState state, std::string reason) {
  std::lock_guard lock(mutex);
  active.reset();
  ++changes;
  if (state == MotionState::Done && pending) return;
  pending.reset();
  board.finish(state, std::move(reason));
}

void Runner::Impl::close(const Measurement& measured) {
  bool closing;
  {
    std::lock_guard lock(mutex);
    closing = quitting && active;
  }
  if (!closing) return;
  sendHold(arm, measured.status);
  end(MotionState::Aborted, "the runner was closed");
}

namespace {

// The config, or std::invalid_argument: a period under 1 µs would make the thread spin. (Limits
// are checked with each motion, which they refuse.)
RunnerConfig checked(RunnerConfig config) {
  if (config.period < std::chrono::microseconds(1))
    throw std::invalid_argument("runner: period must be at least 1 µs");
  return config;
}

}  // namespace

Runner::Runner(usb::Arm& arm, RunnerConfig config)
    : impl_(std::make_unique<Impl>(arm, checked(std::move(config)))) {}
Runner::~Runner() = default;

std::string Runner::moveTo(std::span<const double> target, double duration_s) {
  return impl_->hand_in(std::nullopt, [&](const Sample& from) {
    return planMove(from, target, duration_s, impl_->config.limits);
  });
}

std::string Runner::run(std::span<const Waypoint> waypoints, std::optional<Clock::time_point> start,
                        const std::function<void()>& taking_over) {
  return impl_->hand_in(
      start, [&](const Sample& from) { return planTrajectory(from, waypoints, impl_->config.limits); },
      taking_over);
}

// A motion waiting for its start never moves; a running one brakes at the next tick. Motions handed
// in afterwards count only later calls.
void Runner::stop() {
  impl_->stops.fetch_add(1);
  impl_->wake.raise();
}

bool Runner::handOver(const std::string& reason) {
  std::lock_guard quiet(impl_->sending);
  std::lock_guard lock(impl_->mutex);
  if (!impl_->active && !impl_->pending) return false;
  impl_->active.reset();
  impl_->pending.reset();
  ++impl_->changes;
  impl_->board.finish(MotionState::Aborted, reason);
  return true;
}

bool Runner::wait(std::chrono::milliseconds timeout) const {
  return impl_->board.wait(timeout);
}

MotionStatus Runner::status() const {
  return impl_->board.get();
}

const RunnerConfig& Runner::config() const {
  return impl_->config;
}

}  // namespace movrek::motion
