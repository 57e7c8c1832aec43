/*
 * Turns USB requests and commands into one setpoint per motor and steps a Physics with them.
 * Requests change the session, control modes, zeros and enabled state. Streaming commands rewrite
 * setpoints, but only during a session, with the motors enabled and no homing under way. A
 * setpoint stays in force until something replaces it, so a command sent once still acts on later
 * ticks. Nothing here locks, so calls must not overlap.
 */
#include "arm_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace movrek::sim {
namespace {

using namespace movrek::usb;

constexpr double kHoldSpeed = 1;           // rad/s, servo speed when holding or switching modes
constexpr double kMaxVelocityLimit = 100;  // rad/s
constexpr double kMaxKp = 500;
constexpr double kMaxKd = 50;
// A joint 1.5 rad from zero homes at 1.5 rad/s; one at 0.02 rad would get 0.02 rad/s and is raised
// to kMinHomingSpeed.
constexpr double kHomingSeconds = 1;
constexpr double kMinHomingSpeed = 0.05;  // rad/s, so that a joint already near zero still settles
constexpr double kHomedPosition = 0.01;   // rad
constexpr double kHomedSpeed = 0.05;      // rad/s
constexpr float kTemperature = 30;        // °C

// Copies the bytes out because the payload need not be aligned for Packet. Extra bytes at the end
// are ignored; a short payload leaves `packet` untouched.
template <class Packet>
bool read_packet(std::span<const uint8_t> payload, Packet& packet) {
  if (payload.size() < sizeof(Packet)) return false;
  std::memcpy(&packet, payload.data(), sizeof(Packet));
  return true;
}

// Guards the clamps below: comparisons with NaN are false, so std::clamp would hand a NaN through
// to the physics.
bool finite(std::initializer_list<float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Bit 0 stands for joint 0, so mask 0b101 picks joints 0 and 2.
bool selected(uint8_t enabled_mask, size_t joint) {
  return (enabled_mask >> joint) & 1;
}

}  // namespace

ArmModel::ArmModel(std::unique_ptr<Physics> physics) : physics_(std::move(physics)) {
  modes_.fill(MotorControlMode::MIT);
  rest_all();
}

// Starts from a fresh Setpoint so that no gain or torque of the last command survives. The drive
// depends on motors_enabled_, so callers must change that flag first.
void ArmModel::rest(size_t motor) {
  Setpoint& setpoint = setpoints_[motor];
  setpoint = Setpoint{};
  setpoint.drive = motors_enabled_ ? Drive::Position : Drive::Limp;
  setpoint.q = physics_->position(motor);
  setpoint.velocity_limit = kHoldSpeed;
}

void ArmModel::rest_all() {
  for (size_t motor = 0; motor < kMotors; ++motor) rest(motor);
}

// Leaves the gripper's setpoint alone. A repeated request while homing works out the speeds again
// from the present positions.
void ArmModel::start_homing() {
  homing_ = true;
  for (size_t joint = 0; joint < kJoints; ++joint) {
    Setpoint& setpoint = setpoints_[joint];
    setpoint = Setpoint{};
    setpoint.drive = Drive::Position;
    setpoint.q = 0;
    // Every joint at its own speed, so that all of them arrive together.
    setpoint.velocity_limit = std::max(std::abs(physics_->position(joint)) / kHomingSeconds, kMinHomingSpeed);
  }
}

uint8_t ArmModel::handle_request(uint16_t cmd, std::span<const uint8_t> payload) {
  switch (cmd) {
    case UsbSessionStartRequestPacket::cmd:
      session_active_ = true;
      return kStatusOk;
    case UsbSessionStopRequestPacket::cmd:
      session_active_ = false;
      // Homing outlives the session: resting now would replace the zero targets with the present
      // positions, and tick() might never see the joints arrive.
      if (!homing_) rest_all();
      return kStatusOk;
    case HomeAllRequestPacket::cmd:
      // start_homing() selects the position drive whatever the enabled state, so this check is
      // what keeps stopped motors limp.
      if (!motors_enabled_) return kStatusMotorsDisabled;
      start_homing();
      return kStatusOk;
    case ClearFaultsRequestPacket::cmd:
      // Only a real change from stopped to enabled rests the motors; otherwise the request would
      // interrupt a running command or homing.
      if (!motors_enabled_) {
        motors_enabled_ = true;
        rest_all();
      }
      return kStatusOk;
    case SetZeroRequestPacket::cmd: {
      SetZeroRequestPacket request;
      // The joint is looked at only once the packet has been read; a short payload gets the same
      // status as a bad joint.
      if (!read_packet(payload, request) || request.joint_id >= kMotors) return kStatusBadJoint;
      physics_->set_zero_here(request.joint_id);
      // A target counted from the old zero would pull the motor away. Homing joints keep their
      // target of 0, but the gripper takes no part in homing and is rested regardless.
      if (!homing_ || request.joint_id == kGripper) rest(request.joint_id);
      return kStatusOk;
    }
    case SetMotorControlModeRequestPacket::cmd: {
      SetMotorControlModeRequestPacket request;
      // Bounded by kJoints, not kMotors: the gripper has no entry in modes_.
      if (!read_packet(payload, request) || request.joint_id >= kJoints) return kStatusBadJoint;
      if (request.mode < uint8_t(MotorControlMode::MIT) || request.mode > uint8_t(MotorControlMode::HYBRID))
        return kStatusBadMode;
      modes_[request.joint_id] = MotorControlMode(request.mode);
      // During homing the new mode is stored without touching the setpoint, and matters for the
      // commands that follow.
      if (!homing_) rest(request.joint_id);
      return kStatusOk;
    }
    default:
      // Motor feedback is read by the caller; the requests this firmware does not
      // model are accepted and change nothing.
      return kStatusOk;
  }
}

void ArmModel::apply_mit(size_t motor, float q, float dq, float tau, float kp, float kd,
                         uint8_t control_mode) {
  // One bad value drops the motor's whole command, a hold included, and its previous setpoint
  // stays in force.
  if (!finite({q, dq, tau, kp, kd})) return;
  Setpoint& setpoint = setpoints_[motor];
  switch (control_mode & kControlTypeMask) {
    case kControlHold:
      // A run of hold commands keeps the position latched by the first one.
      if (setpoint.drive != Drive::Position) rest(motor);
      return;
    case kControlMit:
      setpoint.drive = Drive::Mit;
      break;
    case kControlTorque:
      setpoint.drive = Drive::Torque;
      break;
    default:
      return;  // 2 is not a control type
  }
  setpoint.q = q;
  setpoint.dq = dq;
  setpoint.tau = tau;
  // Gains are limited, not refused: a kp of 800 becomes 500 and one of -5 becomes 0.
  setpoint.kp = std::clamp(double(kp), 0.0, kMaxKp);
  setpoint.kd = std::clamp(double(kd), 0.0, kMaxKd);
  // The gripper carries no gravity load to compensate.
  setpoint.gravity_compensation = motor != kGripper && (control_mode & kGravityCompensation) != 0;
}

void ArmModel::handle_command(uint16_t cmd, std::span<const uint8_t> payload) {
  // Comes before the session and homing checks, so it works in any state. The flags change before
  // rest_all(), which then leaves every motor limp.
  if (cmd == EmergencyStopPacket::cmd) {
    motors_enabled_ = false;
    homing_ = false;
    rest_all();
    return;
  }
  if (!session_active_ || !motors_enabled_ || homing_) return;

  // A joint takes a command only if it is in that command's mode and its mask bit is set. With
  // joint 0 in POSVEL and joint 1 in VEL, a position-velocity command with mask 0b11 reaches joint
  // 0 alone.
  auto for_joints_in = [this](MotorControlMode mode, uint8_t enabled_mask, auto&& apply) {
    for (size_t joint = 0; joint < kJoints; ++joint)
      if (modes_[joint] == mode && selected(enabled_mask, joint)) apply(joint, setpoints_[joint]);
  };

  switch (cmd) {
    case JointCommandPacket::cmd: {
      JointCommandPacket c;
      if (!read_packet(payload, c)) return;
      for_joints_in(MotorControlMode::MIT, kJointMask, [&](size_t j, Setpoint&) {
        apply_mit(j, c.q[j], c.dq[j], c.tau[j], c.kp[j], c.kd[j], c.control_mode);
      });
      return;
    }
    case GripperCommandPacket::cmd: {
      GripperCommandPacket c;
      if (!read_packet(payload, c)) return;
      apply_mit(kGripper, c.q, c.dq, c.tau, c.kp, c.kd, c.control_mode);
      return;
    }
    case JointPosVelCommandPacket::cmd: {
      JointPosVelCommandPacket c;
      if (!read_packet(payload, c)) return;
      for_joints_in(MotorControlMode::POSVEL, c.enabled_mask, [&](size_t j, Setpoint& s) {
        // Returns from the lambda only, so the other joints still get their part of the command.
        if (!finite({c.q[j], c.dq[j]})) return;
        s = Setpoint{.drive = Drive::Position, .q = c.q[j]};
        // The sign is dropped: a dq of -2 gives a limit of 2 rad/s, and 250 gives 100.
        s.velocity_limit = std::min(std::abs(double(c.dq[j])), kMaxVelocityLimit);
      });
      return;
    }
    case JointVelocityCommandPacket::cmd: {
      JointVelocityCommandPacket c;
      if (!read_packet(payload, c)) return;
      for_joints_in(MotorControlMode::VEL, c.enabled_mask, [&](size_t j, Setpoint& s) {
        if (!finite({c.dq[j]})) return;
        // The joint keeps this speed until another setpoint replaces it; ending the session does
        // that through rest_all().
        s = Setpoint{.drive = Drive::Velocity, .dq = c.dq[j]};
      });
      return;
    }
    case JointHybridCommandPacket::cmd: {
      JointHybridCommandPacket c;
      if (!read_packet(payload, c)) return;
      for_joints_in(MotorControlMode::HYBRID, c.enabled_mask, [&](size_t j, Setpoint& s) {
        if (!finite({c.q[j], c.dq_limit[j], c.current_limit_norm[j]})) return;
        s = Setpoint{.drive = Drive::Position, .q = c.q[j]};
        // Unlike the position-velocity command, a negative limit becomes 0 here, not its
        // magnitude.
        s.velocity_limit = std::clamp(double(c.dq_limit[j]), 0.0, kMaxVelocityLimit);
        s.torque_fraction = std::clamp(double(c.current_limit_norm[j]), 0.0, 1.0);
      });
      return;
    }
    default:
      return;
  }
}

bool ArmModel::tick() {
  physics_->step(setpoints_, hands_, walls_, kTickSeconds);
  if (!homing_) return false;
  // Position and speed must both be small in the same tick, so a joint passing through zero at 0.2
  // rad/s has not arrived.
  bool arrived = true;
  for (size_t joint = 0; joint < kJoints; ++joint)
    arrived = arrived && std::abs(physics_->position(joint)) < kHomedPosition &&
              std::abs(physics_->velocity(joint)) < kHomedSpeed;
  if (!arrived) return false;
  homing_ = false;
  // The joints stay position-driven at zero; only their individual homing speeds give way to the
  // common hold speed.
  for (size_t joint = 0; joint < kJoints; ++joint) setpoints_[joint].velocity_limit = kHoldSpeed;
  return true;
}

void ArmModel::set_wall(size_t motor, double position, double stiffness) {
  // The side is fixed at the time of the call: with a wall at 0.5, a motor at 0.2 stores true and
  // one at 0.8 false.
  walls_.at(motor) = Wall{position, stiffness, physics_->position(motor) <= position};
}

GripperStatus ArmModel::gripper_status() const {
  GripperStatus status{};
  status.q = float(physics_->position(kGripper));
  status.dq = float(physics_->velocity(kGripper));
  status.tau = float(physics_->torque(kGripper));
  status.temp_c = kTemperature;
  status.enabled = motors_enabled_ ? 1 : 0;
  return status;
}

ArmStatus ArmModel::status() const {
  ArmStatus status{};
  // The first match wins: homing during an open session reports Homing, and a stop hides both.
  status.mode = uint8_t(!motors_enabled_  ? FirmwareMode::EmergencyStop
                        : homing_         ? FirmwareMode::Homing
                        : session_active_ ? FirmwareMode::Session
                                          : FirmwareMode::Idle);
  for (size_t joint = 0; joint < kJoints; ++joint) {
    status.q[joint] = float(physics_->position(joint));
    status.dq[joint] = float(physics_->velocity(joint));
    status.tau[joint] = float(physics_->torque(joint));
  }
  status.gripper = gripper_status();
  return status;
}

MotorFeedbackArray ArmModel::motor_feedback() const {
  MotorFeedbackArray feedback{};
  const uint8_t device_status = motors_enabled_ ? kDriverNormal : kDriverStopped;
  for (size_t motor = 0; motor < kMotors; ++motor) {
    MotorFeedback& record = feedback.motors[motor];
    // The motor index sits in the low three bits, which hold 0..6, the driver status starts at bit
    // 3, and bit 7 repeats the enabled state.
    record.flags = uint8_t(motor | device_status << 3 | (motors_enabled_ ? 0x80 : 0));
    record.position_rad = float(physics_->position(motor));
    record.speed_rad_s = float(physics_->velocity(motor));
    record.torque_nm = float(physics_->torque(motor));
    record.temp_c = kTemperature;
  }
  return feedback;
}

}  // namespace movrek::sim
