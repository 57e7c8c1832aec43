// The motion runner: moves one arm along planned motions, on a thread of its own.
//
// Every period (1 ms by default, on absolute deadlines of the monotonic clock) the runner samples
// the running plan and sends it as an MIT set-point through Arm::sendMitCommand: position and
// velocity from the plan, feed-forward torque 0, the configured gains, control mode MIT with
// gravity compensation. Before each set-point goes out it is checked against the latest measured
// ArmStatus (Limits): when the arm has stopped streaming, has left its control session, is moving
// faster than the limits allow or lags the set-point by more than max_tracking_error, the set-point
// is not sent. One hold frame goes instead (control type hold: the firmware holds each joint where
// it is when the frame arrives, however late that is) and the motion ends aborted, with the reason.
// Where a contact monitor runs on the Arm, a collision it reports ends the motion aborted too,
// through RunnerConfig::reflex (collision.hpp): a hold, braking to rest, or going limp.
//
// The arm must be in a control session with its six joints in MIT mode (Arm::startSession,
// Arm::setMotorControlMode). The Arm must outlive the runner. All members may be called from any
// thread; stop() is async-signal-safe (it raises a counter and writes an eventfd, taking no lock),
// so a Ctrl-C handler may call it. A Runner destroyed in a child forked from the process that made
// it leaves the parent's thread alone. A config whose period is under 1 µs throws
// std::invalid_argument at construction.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <movrek/motion/collision.hpp>
#include <movrek/motion/limits.hpp>
#include <movrek/motion/status.hpp>
#include <movrek/motion/trajectory.hpp>
#include <movrek/usb/arm.hpp>

namespace movrek::motion {

// Gains of the MIT set-points, per joint.
struct Gains {
  JointVector kp = filled(40);  // N·m/rad
  JointVector kd = filled(2);   // N·m·s/rad
};

struct RunnerConfig {
  Limits limits;
  Gains gains;
  std::chrono::microseconds period{1000};  // between set-points
  // What a collision the Arm's contact monitor reports does to the running motion (collision.hpp).
  Reflex reflex = Reflex::Hold;
};

class Runner {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the runner's deadlines

  explicit Runner(usb::Arm& arm, RunnerConfig config = {});
  ~Runner();  // a motion still running ends in a hold
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Each of these plans a motion from where the arm is (or, while one runs, from where the running
  // one will be at the new one's start), checks it whole, and hands it to the runner's thread; it
  // returns at once with "" or, when the motion is refused, with why. A refused motion sends
  // nothing and leaves a running one running. An accepted one replaces the running one at its
  // start. Planning from rest waits for a fresh ArmStatus, at most Limits::link_timeout.

  // To `target` (one position per joint, rad) in `duration_s` seconds, ending at rest.
  std::string moveTo(std::span<const double> target, double duration_s);
  // Along the waypoints, their times counted from `start` (now when not given). `taking_over`, when
  // given, hands another sender over (Servo::handOver) once the plan is checked and accepted, and
  // before it is handed in: a refused trajectory leaves that sender running, and the two never
  // write in the same period. The plan is made again from the other sender's last set-point when it
  // wrote one after the first plan; refused then, the runner brakes from there to rest (Stopping,
  // then Stopped) and returns why.
  std::string run(std::span<const Waypoint> waypoints, std::optional<Clock::time_point> start = std::nullopt,
                  const std::function<void()>& taking_over = {});

  // Brakes the running motion to rest and holds there (state Stopping, then Stopped); a motion
  // waiting for its start is dropped. Returns at once.
  void stop();
  // Ends the motion at once, running, braking or waiting for its start, and sends nothing more, not
  // even a hold: for a caller that takes the arm over (set-points of its own, an emergency stop).
  // Returns once the runner's thread sends nothing more: true when a motion was ended, which is
  // then Aborted with `reason`. A motion handed in afterwards runs as usual.
  bool handOver(const std::string& reason);
  // Waits until no motion is running or braking, for at most `timeout`; true when none is.
  bool wait(std::chrono::milliseconds timeout) const;
  MotionStatus status() const;
  const RunnerConfig& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movrek::motion
