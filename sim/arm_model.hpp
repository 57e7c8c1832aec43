// The simulated firmware's state: six joints and the gripper on a Physics, the
// USB control session, each joint's control mode, the emergency stop and homing,
// and the virtual hand that tests put on a link.
// No threads, no I/O and no clock: the owner feeds requests and commands in and
// calls tick() once per millisecond. The rules are those of sim/README.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "movrek/usb/packets.hpp"
#include "physics.hpp"

namespace movrek::sim {

class ArmModel {
 public:
  static constexpr size_t kJoints = usb::kJointCount;
  static constexpr size_t kGripper = usb::kGripperMotor;
  static constexpr size_t kMotors = usb::kMotorCount;
  static constexpr double kTickSeconds = 0.001;

  // The simple model unless given another.
  explicit ArmModel(std::unique_ptr<Physics> physics = std::make_unique<SimplePhysics>());

  // Acts on a host request (odd command id, request_id first) and returns the
  // status byte of its response.
  uint8_t handle_request(uint16_t cmd, std::span<const uint8_t> payload);
  // Streaming commands and the emergency stop (0x63xx).
  void handle_command(uint16_t cmd, std::span<const uint8_t> payload);
  // Advances the physics by one millisecond; true on the tick homing finishes.
  bool tick();

  // Puts a hand on motor 0..6 (Hand{} takes it away); it pushes whatever the drive does.
  void set_hand(size_t motor, const Hand& hand) { hands_.at(motor) = hand; }
  // Puts a one-sided wall in motor 0..6's travel at `position` (as reported) on the side away
  // from where the motor is now; stiffness 0 takes it away.
  void set_wall(size_t motor, double position, double stiffness);
  const Wall& wall(size_t motor) const { return walls_.at(motor); }

  // seq and timestamp_us are left 0: they belong to the sender.
  usb::ArmStatus status() const;
  usb::GripperStatus gripper_status() const;
  usb::MotorFeedbackArray motor_feedback() const;

  bool session_active() const { return session_active_; }
  bool motors_enabled() const { return motors_enabled_; }
  bool homing() const { return homing_; }
  usb::MotorControlMode control_mode(size_t joint) const { return modes_.at(joint); }
  const Setpoint& setpoint(size_t motor) const { return setpoints_.at(motor); }
  Physics& physics() { return *physics_; }
  const Physics& physics() const { return *physics_; }

 private:
  void apply_mit(size_t motor, float q, float dq, float tau, float kp, float kd, uint8_t control_mode);
  void start_homing();
  // Holds the motor where it is now, or leaves it limp while the motors are disabled.
  void rest(size_t motor);
  void rest_all();

  std::unique_ptr<Physics> physics_;
  PerMotor<Setpoint> setpoints_{};
  PerMotor<Hand> hands_{};
  PerMotor<Wall> walls_{};
  std::array<usb::MotorControlMode, kJoints> modes_;
  bool session_active_ = false;
  bool motors_enabled_ = true;
  bool homing_ = false;
};

}  // namespace movrek::sim
