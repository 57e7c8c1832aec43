/*
 * Computes the simple model's motor torques, with no coupling between joints. SimplePhysics::step
 * gives each Body its setpoint and outside push, and Body::step calls motor_torque in every
 * substep, so the drive law sees fresh position and velocity. The MuJoCo model also uses
 * servo_velocity, so both chase the same velocity.
 */
#include "physics.hpp"

#include <algorithm>
#include <cmath>

namespace movrek::sim {
namespace {

// Shoulder and elbow carry most of the arm; the base yaw and the gripper carry no gravity load.
constexpr PerMotor<BodyParams> kBodyParams{{
    {0.20, 0.50, 40, 0},
    {0.30, 0.60, 40, 12},
    {0.15, 0.40, 30, 6},
    {0.03, 0.10, 10, 1},
    {0.02, 0.10, 10, 1},
    {0.01, 0.05, 5, 0.2},
    {0.005, 0.05, 5, 0},
}};

}  // namespace

double servo_velocity(const Setpoint& setpoint, double position) {
  if (setpoint.drive == Drive::Velocity) return setpoint.dq;
  // An error of 0.02 rad asks for 0.4 rad/s; with a limit of 1 it saturates from 0.05 rad.
  // velocity_limit must not be negative, since std::clamp needs ordered bounds.
  return std::clamp(kServoPositionGain * (setpoint.q - position), -setpoint.velocity_limit,
                    setpoint.velocity_limit);
}

double Body::motor_torque(const Setpoint& setpoint) const {
  // Uses the physical angle, not position(), so moving the zero leaves the compensation matched to
  // the load in Body::step.
  const double gravity_compensation = params_.gravity * std::sin(angle_);
  double torque = 0;
  double limit = params_.torque_limit;
  switch (setpoint.drive) {
    case Drive::Limp:
      return 0;
    case Drive::Mit:
      torque =
          setpoint.kp * (setpoint.q - position()) + setpoint.kd * (setpoint.dq - velocity_) + setpoint.tau;
      if (setpoint.gravity_compensation) torque += gravity_compensation;
      break;
    case Drive::Torque:
      torque = setpoint.tau;
      if (setpoint.gravity_compensation) torque += gravity_compensation;
      break;
    case Drive::Position:
    case Drive::Velocity: {
      const double target_velocity = servo_velocity(setpoint, position());
      torque = params_.inertia * kServoVelocityBandwidth * (target_velocity - velocity_) +
               params_.friction * target_velocity + gravity_compensation;
      // The reduced limit also covers gravity: 0.25 leaves joint 1 10 N·m, below its 12 N·m peak
      // load.
      limit *= setpoint.torque_fraction;
      break;
    }
  }
  return std::clamp(torque, -limit, limit);
}

SimplePhysics::SimplePhysics()
    : bodies_{Body(kBodyParams[0], kPowerUpPose[0]), Body(kBodyParams[1], kPowerUpPose[1]),
              Body(kBodyParams[2], kPowerUpPose[2]), Body(kBodyParams[3], kPowerUpPose[3]),
              Body(kBodyParams[4], kPowerUpPose[4]), Body(kBodyParams[5], kPowerUpPose[5]),
              Body(kBodyParams[6], kPowerUpPose[6])} {}

void SimplePhysics::step(const PerMotor<Setpoint>& setpoints, const PerMotor<Hand>& hands,
                         const PerMotor<Wall>& walls, double dt) {
  for (size_t motor = 0; motor < bodies_.size(); ++motor) {
    const Hand& hand = hands[motor];
    const Wall& wall = walls[motor];
    // Passed as a function because springs must follow the position through the substeps.
    bodies_[motor].step(setpoints[motor], dt, [&](double at) { return hand.push(at) + wall.push(at); });
  }
}

}  // namespace movrek::sim
