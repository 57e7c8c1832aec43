// Rigid-body model of one motor and its link: inertia, viscous friction, a torque
// limit and a gravity load -G·sin(angle) that pulls the link towards angle 0. The
// motor's torque comes from the drive law of its Setpoint; the body integrates it,
// with the push of a hand when one holds the link.
#pragma once

#include <cstdint>

namespace movrek::sim {

struct BodyParams {
  double inertia;       // kg·m²
  double friction;      // N·m·s/rad, viscous
  double torque_limit;  // N·m, the motor's peak torque
  double gravity;       // N·m, G in the load -G·sin(angle)
};

enum class Drive : uint8_t {
  Limp,      // no motor torque (disabled motor)
  Mit,       // kp·(q − pos) + kd·(dq − vel) + tau
  Torque,    // tau
  Position,  // servo to q, at most velocity_limit fast, within torque_fraction of the limit
  Velocity,  // servo to dq
};

struct Setpoint {
  Drive drive = Drive::Position;
  double q = 0;
  double dq = 0;
  double tau = 0;
  double kp = 0;
  double kd = 0;
  bool gravity_compensation = false;  // Mit and Torque; the servo drives always compensate
  double velocity_limit = 1;          // Position
  double torque_fraction = 1;         // Position and Velocity
};

// A person's hand on the link: a spring of `stiffness` pulling it towards `target` (a position
// as reported, relative to the zero). Stiffness 0 is no hand.
struct Hand {
  double target = 0;     // rad
  double stiffness = 0;  // N·m/rad
};

class Body {
 public:
  static constexpr int kSubsteps = 10;  // per step, so that stiff MIT gains stay stable

  explicit Body(const BodyParams& params, double angle = 0) : params_(params), angle_(angle) {}

  // Advances by dt seconds under the drive law of the setpoint and the hand's push.
  void step(const Setpoint& setpoint, double dt, const Hand& hand = {});

  // Positions as the firmware reports them, relative to the zero set by set_zero_here().
  double position() const { return angle_ - zero_; }
  double velocity() const { return velocity_; }
  double torque() const { return torque_; }  // the motor torque of the last substep
  void set_zero_here() { zero_ = angle_; }
  const BodyParams& params() const { return params_; }

 private:
  double motor_torque(const Setpoint& setpoint) const;

  BodyParams params_;
  double angle_;  // physical angle, which gravity acts on
  double zero_ = 0;
  double velocity_ = 0;
  double torque_ = 0;
};

}  // namespace movrek::sim
