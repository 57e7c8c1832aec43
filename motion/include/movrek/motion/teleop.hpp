// Leader-follower teleoperation: a person moves the leader arm by hand and the follower copies it.
//
// The leader is held limp: one MIT command with stiffness 0, a little damping and gravity
// compensation, so that it floats where the hand leaves it (its gripper likewise, without
// gravity compensation). At every ArmStatus the leader sends, read from its telemetry stream as it
// arrives, the follower gets one MIT set-point and one gripper command: the leader's measured
// joints and gripper, each chased by a Follower within the follower's own limits, so a leader
// moved too fast or out of range is followed as closely as those limits allow. Each follower
// set-point is checked as the runner checks its own (Limits); the gripper's tracking error is not,
// since a closed gripper holding an object lags its set-point by design. When a check fails, or
// the leader's link or session is lost, both arms get a hold frame and the state is Aborted with
// the reason.
//
// Both arms must be in a control session with their joints in MIT mode; both Arms must outlive
// the Teleop. All members may be called from any thread; stop() only raises an atomic counter, so
// a signal handler may call it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <movrek/motion/runner.hpp>
#include <movrek/motion/status.hpp>
#include <movrek/usb/arm.hpp>

namespace movrek::motion {

struct TeleopConfig {
  Limits limits;                        // the follower's
  Gains gains;                          // the follower's joints
  double gripper_kp = 10;               // the follower's gripper, N·m/rad
  double gripper_kd = 0.5;              // N·m·s/rad
  JointVector leader_kd = filled(0.3);  // the leader's damping while limp, N·m·s/rad
  double leader_gripper_kd = 0.05;      // N·m·s/rad
  // What a collision the follower's contact monitor reports does (collision.hpp): the follower
  // holds, brakes to rest or goes limp, the leader holds, and teleoperation ends Aborted.
  Reflex reflex = Reflex::Hold;
};

class Teleop {
 public:
  Teleop(usb::Arm& leader, usb::Arm& follower, TeleopConfig config = {});
  ~Teleop();  // still running: both arms hold
  Teleop(const Teleop&) = delete;
  Teleop& operator=(const Teleop&) = delete;

  // Makes the leader limp and starts following; "" or why not (an arm silent or out of its
  // control session). The follower starts from where it is, so it first travels to the leader's
  // pose within its limits. Does nothing while already running.
  std::string start();
  // The follower brakes to rest and holds there, the leader holds; returns at once (the state turns
  // Stopping at the leader's next status). A stop() before start() does not stop it.
  void stop();
  // Waits until teleoperation has ended, for at most `timeout`; true when it has.
  bool wait(std::chrono::milliseconds timeout) const;
  // Running until stopped or aborted; the tracking error is the follower's.
  MotionStatus status() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movrek::motion
