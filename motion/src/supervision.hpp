// What the runner's and teleoperation's threads share: the latest telemetry of an arm and its age,
// the status their callers read and wait on, and the frames they send.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "movrek/motion/collision.hpp"
#include "movrek/motion/limits.hpp"
#include "movrek/motion/runner.hpp"
#include "movrek/motion/status.hpp"
#include "movrek/usb/arm.hpp"
#include "movrek/usb/telemetry_stream.hpp"

namespace movrek::motion {

using Clock = std::chrono::steady_clock;

inline double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Sleeps until `deadline` on the monotonic clock (steady_clock reads CLOCK_MONOTONIC).
void sleep_until(Clock::time_point deadline);

// A wake-up a signal handler may raise (an eventfd write: no lock, no condition variable), for a
// thread that sleeps until it is raised or a deadline comes.
class Wake {
 public:
  Wake();
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void raise() noexcept;  // async-signal-safe
  // Returns when raised (since the last wait) or at `deadline` (never when nullopt), and clears it.
  void wait_until(std::optional<Clock::time_point> deadline);

 private:
  int fd_;
};

// A motion's thread, owned by the process that started it. A child forked meanwhile has a copy of
// the handle but no thread behind it, and state a thread of the parent may have held a lock on at
// the fork: in such a child, in_forked_child() is true and finish() detaches instead of joining.
class MotionThread {
 public:
  template <class Body>
  void start(Body&& body) {
    thread_ = std::thread(std::forward<Body>(body));
    owner_ = ::getpid();
  }
  bool started() const { return thread_.joinable(); }
  bool in_forked_child() const { return thread_.joinable() && owner_ != ::getpid(); }
  void finish() {
    if (!thread_.joinable()) return;
    if (in_forked_child())
      thread_.detach();
    else
      thread_.join();
  }
  // Ends the thread: `quitting`, set with the owner's `mutex` held, tells it to, and `wake` makes it
  // look. A forked child's copy only lets go: the mutex may have been held at the fork.
  void stop(std::mutex& mutex, bool& quitting, Wake& wake) {
    if (!in_forked_child()) {
      {
        std::lock_guard lock(mutex);
        quitting = true;
      }
      wake.raise();
    }
    finish();
  }
  ~MotionThread() { finish(); }

 private:
  std::thread thread_;
  pid_t owner_ = 0;
};

// The latest ArmStatus of one arm and how long ago it arrived, read without waiting. A status is
// taken to have arrived when this first sees it. One per thread.
class StatusWatch {
 public:
  explicit StatusWatch(const usb::Arm& arm) : arm_(arm) {}

  Measurement measure(Clock::time_point now);
  // Waits up to `timeout` for an ArmStatus newer than the newest one now; nullopt when none came.
  std::optional<Measurement> fresh(std::chrono::milliseconds timeout);

 private:
  const usb::Arm& arm_;
  uint64_t seen_ = 0;  // the number of the latest ArmStatus (waitForArmStatus)
  Clock::time_point seen_at_ = Clock::now();
  usb::ArmStatus latest_{};
};

// The last MIT set-point written to an arm, by whoever wrote it (a runner, a servo, the user), as
// the arm's telemetry stream shows it: where a motion that takes over starts without a jump. One
// thread at a time; read it at least every couple of seconds, or the stream's ring laps it (the
// newest records still count).
class SetpointWatch {
 public:
  struct Setpoint {
    JointVector position{}, velocity{};
    Clock::time_point written;
  };

  explicit SetpointWatch(const usb::Arm& arm) : reader_(arm) {}
  // The latest, or nullopt when none was written, or a hold or an emergency stop came after it
  // (the arm is then where it is measured).
  const std::optional<Setpoint>& latest();
  // The latest when written less than `fresh` ago: a set-point stream that was still running.
  std::optional<Setpoint> latest_within(std::chrono::milliseconds fresh);

 private:
  usb::TelemetryReader reader_;
  std::optional<Setpoint> latest_;
};

// The status callers read, and wait on until it stops moving.
class StatusBoard {
 public:
  MotionStatus get() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  template <class Change>
  void update(Change&& change) {
    bool moving;
    {
      std::lock_guard lock(mutex_);
      change(status_);
      moving = isMoving(status_.state);
    }
    if (!moving) ended_.notify_all();
  }
  // The set-point just sent and the measured position it was checked against.
  void track(const JointVector& setpoint, const usb::ArmStatus& measured, double elapsed_s);
  void finish(MotionState state, std::string reason = {});
  bool wait(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  MotionStatus status_;
};

// An MIT set-point with gravity compensation: position, velocity, feed-forward torque, the gains.
void sendSetpoint(usb::Arm& arm, const JointVector& position, const JointVector& velocity, const Gains& gains,
                  const JointVector& torque = {});
// One joint command of control type hold: the firmware holds each joint where it is when the frame
// arrives, so it is never far from the measured position however late it goes out. `measured`
// fills its positions, for whoever reads the wire. Not sent, and false, when the arm is not
// connected: the Arm would keep it for its next connection.
bool sendHold(usb::Arm& arm, const usb::ArmStatus& measured);
// The limp reflex's frame: MIT with gravity compensation, no stiffness, the gains' damping, at the
// measured position. Not sent, and false, when the arm is not connected.
bool sendLimp(usb::Arm& arm, const usb::ArmStatus& measured, const Gains& gains);

}  // namespace movrek::motion
