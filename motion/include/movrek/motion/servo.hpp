// The servo: moves one arm towards targets streamed from any thread, at any rate and with jitter
// (a policy at 30 Hz, a gamepad, a ROS 2 node at 100 Hz), smoothly and within the limits.
//
// Which limit (Limits, limits.hpp) acts where:
//   range                    send() clamps each target into it (JointLimits::clamp; the target it
//                            reports back); the follower keeps every set-point inside it
//   velocity, acceleration   the followers (follower.hpp), at every step
//   max_tracking_error       whether to start from the last set-point written; every set-point's
//                            check (checkSetpoint), which aborts
//   link_timeout             start (a fresh ArmStatus), and every set-point's check
//   gripper                  Limits::gripper: its target clamped in send(), then its own follower
//
// Each send() hands in the latest target. Every period (1 ms by default, on absolute deadlines)
// the servo's thread steps the joints' Followers towards it: the time-optimal profile within each
// joint's position range, velocity and acceleration limits, all joints arriving together, never
// past a target that stands still. A target that moves is followed without lag: its velocity is
// the caller's, or else estimated from the arrival times of the last two targets, and the target
// counts as standing once 1.5 of those intervals pass without a newer one. Each set-point is
// checked as the runner checks its own (Limits) and goes out as an MIT set-point; when a check
// fails, one hold frame goes instead and the servo is Aborted with the reason. The next send()
// reports that abort once, and the send after it starts again from rest where the arm is.
//
// The gripper, once it has a target, is stepped likewise within Limits::gripper, on its own (it
// need not arrive with the joints), with a set-point at every period while it moves.
//
// With no new target for ServoConfig::watchdog the stream has ended: when every joint's set-point
// is within 0.5 rad of the last target, the servo goes on to it as to a target that stands
// (braking past it and coming back within the limits if it must), else it brakes to rest within
// the limits; either way the state is Stopping, then Braked once at rest, and a new target resumes.
//
// The servo starts from the last MIT set-point written to the arm (the telemetry stream) while it
// is still being streamed (written within the last 50 ms: a Runner handed over, position and
// velocity) or while the arm is at it within its lag at rest (0.03 rad); otherwise (after a home, a
// zeroing, a non-MIT command, a replug) at rest where the arm is measured.
//
// A config the servo cannot keep to (limits checkLimits refuses, a period under 1 µs, a watchdog
// under 1 ms) throws std::invalid_argument with the reason at construction, before anything moves.
//
// The arm must be in a control session with its joints in MIT mode; the Arm must outlive the
// servo. All members may be called from any thread; stop() is async-signal-safe (a counter and an
// eventfd), so a Ctrl-C handler may call it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <movrek/motion/runner.hpp>
#include <movrek/motion/status.hpp>
#include <movrek/usb/arm.hpp>

namespace movrek::motion {

struct ServoConfig {
  Limits limits;
  Gains gains;
  std::chrono::microseconds period{1000};  // between set-points
  // Without a new target for this long, the servo brakes to rest and holds.
  std::chrono::milliseconds watchdog{200};
  double gripper_kp = 10;   // the gripper's set-points, N·m/rad
  double gripper_kd = 0.5;  // N·m·s/rad
  // What a collision the Arm's contact monitor reports does (collision.hpp); after it the servo is
  // idle, as after any abort, and the next target starts it afresh.
  Reflex reflex = Reflex::Hold;
};

// What send() made of a target.
struct ServoTarget {
  // What the servo chases: the target clamped to the range; after a refusal, the one it still
  // chases (the arm's position while no target was ever taken).
  JointVector positions{};
  std::optional<double> gripper;  // likewise, once a gripper target was taken
  // The target had a value that is not a finite number, or the wrong number of values: it was not
  // taken, and the previous target stands.
  bool refused = false;
  // Once after an abort: why. The target was not taken; the next send() starts from rest.
  std::string aborted;
};

class Servo {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Servo(usb::Arm& arm, ServoConfig config = {});
  ~Servo();  // still moving: a hold
  Servo(const Servo&) = delete;
  Servo& operator=(const Servo&) = delete;

  // The latest target: six joint positions (rad), optionally the gripper's, optionally the joints'
  // velocities there (rad/s; empty: estimated), and optionally a feed-forward torque for each
  // joint (N·m, on top of the firmware's gravity compensation) sent with the set-points while
  // they chase this target. Returns at once. When the target is taken, and only then,
  // `taking_over` is called first, with the servo's lock held (it must not call this servo): a
  // caller hands another sender over there (Runner::handOver), so that a refused target leaves that
  // sender running and the two never write in the same period.
  ServoTarget send(std::span<const double> positions, std::optional<double> gripper = std::nullopt,
                   std::span<const double> velocities = {}, std::span<const double> torques = {},
                   const std::function<void()>& taking_over = {});
  // Brakes to rest and holds (Stopping, then Stopped); a later send() resumes. Returns at once.
  void stop();
  // Ends at once and sends nothing more, not even a hold, for a caller that takes the arm over:
  // true when the servo was moving, which is then Aborted with `reason`. A later send() starts
  // from the last set-point written, whoever wrote it, as above.
  bool handOver(const std::string& reason);
  // Waits until the servo neither runs nor brakes after stop(), for at most `timeout`.
  bool wait(std::chrono::milliseconds timeout) const;
  MotionStatus status() const;
  // Targets refused for a value that is not a finite number (or the wrong number of values).
  uint64_t refusedTargets() const;
  const ServoConfig& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movrek::motion
