#include "physics.hpp"

#include <algorithm>
#include <cmath>

namespace movrek::sim {
namespace {

// The servo drives: an outer position loop commands a velocity, an inner velocity
// loop (bandwidth in rad/s) turns it into torque, with friction and gravity fed forward.
constexpr double kPositionGain = 20;  // 1/s
constexpr double kVelocityBandwidth = 200;

}  // namespace

double Body::motor_torque(const Setpoint& setpoint) const {
  const double gravity_compensation = params_.gravity * std::sin(angle_);
  const double position = this->position();
  auto servo = [&](double target_velocity) {
    return params_.inertia * kVelocityBandwidth * (target_velocity - velocity_) +
           params_.friction * target_velocity + gravity_compensation;
  };

  double torque = 0;
  double limit = params_.torque_limit;
  switch (setpoint.drive) {
    case Drive::Limp:
      return 0;
    case Drive::Mit:
      torque = setpoint.kp * (setpoint.q - position) + setpoint.kd * (setpoint.dq - velocity_) + setpoint.tau;
      if (setpoint.gravity_compensation) torque += gravity_compensation;
      break;
    case Drive::Torque:
      torque = setpoint.tau;
      if (setpoint.gravity_compensation) torque += gravity_compensation;
      break;
    case Drive::Position:
      torque = servo(std::clamp(kPositionGain * (setpoint.q - position), -setpoint.velocity_limit,
                                setpoint.velocity_limit));
      limit *= setpoint.torque_fraction;
      break;
    case Drive::Velocity:
      torque = servo(setpoint.dq);
      limit *= setpoint.torque_fraction;
      break;
  }
  return std::clamp(torque, -limit, limit);
}

void Body::step(const Setpoint& setpoint, double dt, const Hand& hand) {
  const double h = dt / kSubsteps;
  for (int i = 0; i < kSubsteps; ++i) {
    torque_ = motor_torque(setpoint);
    const double push = hand.stiffness * (hand.target - position());
    const double load = push - params_.gravity * std::sin(angle_) - params_.friction * velocity_;
    // Semi-implicit Euler: the new velocity moves the angle.
    velocity_ += h * (torque_ + load) / params_.inertia;
    angle_ += h * velocity_;
  }
}

}  // namespace movrek::sim
