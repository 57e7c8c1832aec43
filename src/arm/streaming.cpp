// Streaming commands, fire-and-forget. Joint commands replace the latest-value slot that the
// worker sends once at its next cycle, so a caller faster than the link never backs it up;
// gripper commands are jobs, one frame per call, in call order (while no connection is up,
// consecutive ones coalesce into the newest).
#include <algorithm>
#include <type_traits>

#include "arm/arm_impl.hpp"

namespace movrek::usb {
namespace {

// A NaN limit is passed on as NaN: every comparison with it is false.
float clamp_limit(float value, float low, float high) {
  return value < low ? low : value > high ? high : value;
}

// Applies the dt_us rule and remembers now as the family's previous command.
uint32_t take_dt_us(ArmClock::time_point now, ArmClock::time_point& last) {
  const uint32_t dt_us = command_dt_us(now, last);
  last = now;
  return dt_us;
}

}  // namespace

uint32_t command_dt_us(ArmClock::time_point now, ArmClock::time_point last) {
  constexpr uint32_t kDefaultUs = 1000;
  if (last == ArmClock::time_point{}) return kDefaultUs;
  const int64_t gap_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
  if (gap_ns <= 999'999 || gap_ns > 200'000'000) return kDefaultUs;
  return uint32_t(std::min<int64_t>(gap_ns / 1000, 50'000));
}

// The one path of the four joint kinds: they share joint_seq, and a kind stored later
// replaces an earlier pending one. command_mutex only orders callers among themselves. The
// command is built in place in `command` by the caller and copied once, into the slot.
template <class Packet>
void Arm::Impl::store_joint_command(JointCommand& command) {
  auto& packet = std::get<Packet>(command);
  {
    std::lock_guard lock(command_mutex);
    if constexpr (std::is_same_v<Packet, JointCommandPacket>)
      packet.dt_us = take_dt_us(ArmClock::now(), last_mit_time);
    packet.seq = joint_seq++;
    joint_command_slot.publish(command);
  }
  wake.notify();
}

void Arm::Impl::sendMitCommand(const float* q, const float* dq, const float* tau, const float* kp,
                               const float* kd, uint8_t control_mode) {
  JointCommand command(std::in_place_type<JointCommandPacket>);
  auto& packet = std::get<JointCommandPacket>(command);
  std::copy_n(q, kJointCount, packet.q);
  std::copy_n(dq, kJointCount, packet.dq);
  std::copy_n(tau, kJointCount, packet.tau);
  std::copy_n(kp, kJointCount, packet.kp);
  std::copy_n(kd, kJointCount, packet.kd);
  packet.control_mode = control_mode;
  store_joint_command<JointCommandPacket>(command);
}

// The packet's own dt_us and seq are replaced by the computed ones.
void Arm::Impl::sendMitCommand(const JointCommandPacket& packet) {
  JointCommand command(packet);
  store_joint_command<JointCommandPacket>(command);
}

void Arm::Impl::sendPosVelCommand(const float* q, const float* dq, uint8_t enabled_mask) {
  JointCommand command(std::in_place_type<JointPosVelCommandPacket>);
  auto& packet = std::get<JointPosVelCommandPacket>(command);
  std::copy_n(q, kJointCount, packet.q);
  std::copy_n(dq, kJointCount, packet.dq);
  packet.enabled_mask = enabled_mask & kJointMask;
  store_joint_command<JointPosVelCommandPacket>(command);
}

void Arm::Impl::sendVelocityCommand(const float* dq, uint8_t enabled_mask) {
  JointCommand command(std::in_place_type<JointVelocityCommandPacket>);
  auto& packet = std::get<JointVelocityCommandPacket>(command);
  std::copy_n(dq, kJointCount, packet.dq);
  packet.enabled_mask = enabled_mask & kJointMask;
  store_joint_command<JointVelocityCommandPacket>(command);
}

void Arm::Impl::sendHybridCommand(const float* q, const float* dq_limit, const float* current_limit_norm,
                                  uint8_t enabled_mask) {
  JointCommand command(std::in_place_type<JointHybridCommandPacket>);
  auto& packet = std::get<JointHybridCommandPacket>(command);
  std::copy_n(q, kJointCount, packet.q);
  for (size_t j = 0; j < kJointCount; ++j) {
    packet.dq_limit[j] = clamp_limit(dq_limit[j], 0.0f, 100.0f);
    packet.current_limit_norm[j] = clamp_limit(current_limit_norm[j], 0.0f, 1.0f);
  }
  packet.enabled_mask = enabled_mask & kJointMask;
  store_joint_command<JointHybridCommandPacket>(command);
}

void Arm::Impl::sendGripperCommand(float q, float dq, float tau, float kp, float kd, uint8_t control_mode) {
  GripperCommandPacket packet{q, dq, tau, kp, kd, 0, 0, control_mode};
  {
    std::lock_guard lock(command_mutex);
    packet.dt_us = take_dt_us(ArmClock::now(), last_gripper_time);
    packet.seq = gripper_seq++;
  }
  post_gripper_job(packet);
}

}  // namespace movrek::usb
