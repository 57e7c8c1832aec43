// The bodies the simulated firmware drives. Each motor's torque comes from the drive law of its
// Setpoint; a Physics integrates the motors' torques, with the push of a hand or a wall on a link.
// Two models: SimplePhysics, every joint an independent rigid body with a gravity load
// -G·sin(angle) (Body below), and the MuJoCo chain (mujoco_physics.hpp) where the build has it.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "movrek/usb/packets.hpp"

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

  double push(double position) const { return stiffness * (target - position); }
};

// A one-sided wall in a joint's travel at `position` (as reported): while the joint is beyond it
// on the far side, a spring of `stiffness` pushes it back; on the near side it feels nothing.
// Stiffness 0 is no wall.
struct Wall {
  double position = 0;       // rad
  double stiffness = 0;      // N·m/rad
  bool blocks_above = true;  // the joint lives below the wall and may not pass above it

  double push(double at) const {
    const double depth = blocks_above ? at - position : position - at;
    if (stiffness <= 0 || depth <= 0) return 0;
    return blocks_above ? -stiffness * depth : stiffness * depth;
  }
};

// What tests read of the physical model's world.
struct Pose {
  std::array<double, 3> position{};              // m, world frame
  std::array<double, 4> quaternion{1, 0, 0, 0};  // w, x, y, z
};

// The world's joints and the poses of its bodies or sites, all of one step, as the simulation holds
// them: doubles, not the wire's floats.
struct SceneSnapshot {
  std::vector<double> joints;  // rad (hinges) or m (slides), of the joints asked, in their order
  std::vector<Pose> poses;     // world frame, of the bodies or sites asked, in their order
};

struct Contact {
  std::string body1, body2;
  std::array<double, 3> position{};  // m, world frame
  std::array<double, 3> force{};     // N, world frame: what body1 exerts on body2
};

// The state a renderer needs, copied after every step of the physical model.
struct SceneState {
  double time = 0;  // s, simulated
  uint64_t step = 0;
  std::vector<double> qpos;  // the model's nq values
};

template <class T>
using PerMotor = std::array<T, usb::kMotorCount>;

// The servo drives: an outer position loop commands a velocity, an inner velocity loop (bandwidth
// in rad/s) turns it into torque, with friction and gravity fed forward.
inline constexpr double kServoPositionGain = 20;  // 1/s
inline constexpr double kServoVelocityBandwidth = 200;

// The velocity the servo drives chase, from the setpoint and the reported position.
double servo_velocity(const Setpoint& setpoint, double position);

class Physics {
 public:
  virtual ~Physics() = default;
  // "simple" or "mujoco", as --physics names them.
  virtual const char* name() const = 0;
  // Advances by dt seconds under each motor's drive law and the hands' and walls' pushes.
  virtual void step(const PerMotor<Setpoint>& setpoints, const PerMotor<Hand>& hands,
                    const PerMotor<Wall>& walls, double dt) = 0;
  // Positions as the firmware reports them, relative to the zero set by set_zero_here().
  virtual double position(size_t motor) const = 0;
  virtual double velocity(size_t motor) const = 0;
  virtual double torque(size_t motor) const = 0;  // the motor's own, hands and walls left out
  virtual void set_zero_here(size_t motor) = 0;
};

class Body {
 public:
  static constexpr int kSubsteps = 10;  // per step, so that stiff MIT gains stay stable

  explicit Body(const BodyParams& params, double angle = 0) : params_(params), angle_(angle) {}

  // Advances by dt seconds under the drive law of the setpoint and an outside push (N·m) that is
  // a function of the position.
  template <class Push>
  void step(const Setpoint& setpoint, double dt, Push&& push);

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

template <class Push>
void Body::step(const Setpoint& setpoint, double dt, Push&& push) {
  const double h = dt / kSubsteps;
  for (int i = 0; i < kSubsteps; ++i) {
    torque_ = motor_torque(setpoint);
    const double load = push(position()) - params_.gravity * std::sin(angle_) - params_.friction * velocity_;
    // Semi-implicit Euler: the new velocity moves the angle.
    velocity_ += h * (torque_ + load) / params_.inertia;
    angle_ += h * velocity_;
  }
}

// Every motor an independent Body, from the table in sim/README.md.
class SimplePhysics final : public Physics {
 public:
  SimplePhysics();
  const char* name() const override { return "simple"; }
  void step(const PerMotor<Setpoint>& setpoints, const PerMotor<Hand>& hands, const PerMotor<Wall>& walls,
            double dt) override;
  double position(size_t motor) const override { return bodies_.at(motor).position(); }
  double velocity(size_t motor) const override { return bodies_.at(motor).velocity(); }
  double torque(size_t motor) const override { return bodies_.at(motor).torque(); }
  void set_zero_here(size_t motor) override { bodies_.at(motor).set_zero_here(); }

 private:
  PerMotor<Body> bodies_;
};

// Where the arm rests at power-up (joints 0..5, then the gripper), so that homing has somewhere
// to go; both models start there.
inline constexpr PerMotor<double> kPowerUpPose{0.0, 0.4, -0.6, 0.0, 0.3, 0.0, 0.0};

}  // namespace movrek::sim
