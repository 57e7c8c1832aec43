// The Cartesian servo: tool poses or tool twists streamed at any rate, each turned into a joint
// target for the joint servo (motion::Servo), whose limits, watchdog and rules then apply as they
// do to streamed joints.
//
// Each target is reached from the last joint target by damped least squares (a few steps per
// target, each within DlsOptions::max_step). The damping rises smoothly near a singular alignment
// (the wrist's joints 3 and 5 on one axis, the arm stretched, the tool over the base's axis): there
// the joints slow rather than race, the tool lags the stream, and once past it the tool catches up.
// The alternative, scaling the speed by the Jacobian's condition number (halting above a
// threshold), needs a separate rule for moving away and stalls short of a target across the
// singularity; damped least squares gives one continuous answer everywhere. Away from
// singularities the steps converge on the inverse kinematics solution nearest the last target.
//
// A twist (linear m/s, angular rad/s; in the base frame, or the tool's with tool_frame) moves the
// target for the time since the previous twist (at most max_twist_interval): from the previous
// twist's target while the tool keeps within 1 cm and 0.05 rad of it, else from where the tool is,
// so that a tool held back (a singularity, a limit, the wall of the workspace) never runs up a debt.
// Targets outside the workspace are refused (poses) or held at its wall (twists).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <movrek/model/model.hpp>
#include <movrek/motion/servo.hpp>

namespace movrek::model {

struct CartesianServoConfig {
  motion::ServoConfig servo{};  // the joint servo's limits, gains, period and watchdog
  DlsOptions dls{};
  int steps_per_target = 4;
  bool tool_frame = false;  // twists in the tool's frame
  std::chrono::milliseconds max_twist_interval{100};
};

// The joint targets a stream of tool targets becomes; pure (no arm, no clock), for the servo and tests.
class CartesianTracker {
 public:
  CartesianTracker(Model model, const CartesianServoConfig& config);

  // Starts again from these joints (where the arm is).
  void reset(const JointVector& joints);
  bool started() const { return started_; }
  // The joint target for a tool pose, or, outside the workspace, the last one with `refused` set.
  struct Target {
    JointVector joints{};
    double sigma_min = 0;
    std::string refused;
  };
  Target toPose(const Pose& target);
  // The joint target for the tool moving at `twist` for dt seconds from where the last target put it.
  Target byTwist(const Twist& twist, double dt_s);
  const JointVector& joints() const { return joints_; }
  Model& model() { return model_; }

 private:
  Target follow(const Pose& target);

  Model model_;
  CartesianServoConfig config_;
  JointVector joints_{};
  bool started_ = false;
  std::optional<Pose> twist_target_;  // the last twist's target
  static constexpr double kTwistLag_m = 0.01, kTwistLag_rad = 0.05;
};

struct CartesianTarget {
  motion::ServoTarget servo;  // what the joint servo made of the joint target
  double sigma_min = 0;       // the Jacobian's smallest singular value there (near 0: singular)
  std::string refused;        // the tool target was not taken: why
};

class CartesianServo {
 public:
  using Clock = std::chrono::steady_clock;

  CartesianServo(usb::Arm& arm, Model model, CartesianServoConfig config = {});

  CartesianTarget sendPose(const Pose& target, std::optional<double> gripper = std::nullopt);
  CartesianTarget sendTwist(const Twist& twist, std::optional<double> gripper = std::nullopt);
  // stop(), handOver(), wait(), status() are the joint servo's.
  motion::Servo& joints() { return servo_; }

 private:
  CartesianTarget send(const CartesianTracker::Target& target, std::optional<double> gripper);
  void startWhereTheArmIs();

  usb::Arm& arm_;
  CartesianTracker tracker_;
  motion::Servo servo_;
  std::chrono::milliseconds max_twist_interval_;
  std::optional<Clock::time_point> last_twist_;
};

}  // namespace movrek::model
