/*
 * Lets the arm be moved by hand by answering each new status with a frame computed from it. The
 * constructor sends the first frame itself, then starts a thread that waits for newer statuses and
 * sends again through the same send(). freedriveSetpoint() decides each joint on its own: damping
 * in the open range, a spring near an end. The destructor ends the thread before it sends the
 * closing hold.
 */
#include "movrek/motion/freedrive.hpp"

#include <atomic>
#include <cmath>
#include <stdexcept>

#include "movrek/usb/arm_status_wait.hpp"
#include "supervision.hpp"

namespace movrek::motion {
namespace {

constexpr size_t kJoints = usb::kJointCount;
constexpr auto kStatusWait = std::chrono::milliseconds(20);  // how late closing is noticed

// Runs in the initializer of `config`, so bad limits throw before any frame is sent or the thread
// starts.
const FreedriveConfig& checked(const FreedriveConfig& config) {
  if (std::string reason = checkLimits(config.limits); !reason.empty()) throw std::invalid_argument(reason);
  return config;
}

}  // namespace

FreedriveSetpoint freedriveSetpoint(const JointLimits& limits, double limp_kd, double position,
                                    double velocity) {
  const double low = limits.min_position + kFreedriveEdgeMargin;
  const double high = limits.max_position - kFreedriveEdgeMargin;
  // With a range of -1..1 and a margin of 0.1, say, a joint at 0.95 is pulled back to 0.9.
  if (position < low) return {low, 0, kFreedriveWallKp, kFreedriveWallKd};
  if (position > high) return {high, 0, kFreedriveWallKp, kFreedriveWallKd};
  // Towards an end faster than the wall's deceleration could stop it there: braked to that speed.
  const double to_end = velocity < 0 ? position - limits.min_position : limits.max_position - position;
  // From v² = 2·a·d: with a deceleration of 8 and 0.25 rad left, 2 rad/s is allowed.
  const double allowed = std::sqrt(2 * kFreedriveWallDeceleration * std::max(0.0, to_end));
  // Zero kp leaves only damping towards the allowed speed, with no pull to a position.
  if (std::abs(velocity) > allowed) return {position, std::copysign(allowed, velocity), 0, kFreedriveWallKd};
  return {position, 0, 0, limp_kd};
}

struct Freedrive::Impl {
  Impl(usb::Arm& arm_, const FreedriveConfig& config_) : arm(arm_), config(checked(config_)) {
    const usb::ArmStatus status = arm.getArmStatus();
    arm.sendGripperCommand(status.gripper.q, 0, 0, 0, float(config.gripper_kd), usb::kControlMit);
    send(status);
    thread.start([this] { run(); });
  }
  ~Impl() {
    quitting = true;
    const bool forked = thread.in_forked_child();  // the parent's arm and thread: left alone
    thread.finish();
    if (forked) return;
    const usb::ArmStatus status = arm.getArmStatus();
    if (sendHold(arm, status)) arm.sendGripperCommand(status.gripper.q, 0, 0, 0, 0, usb::kControlHold);
  }

  void run() {
    usb::ArmStatus status{};
    for (uint64_t seen = 0; !quitting;) {
      const uint64_t newest = usb::waitForArmStatus(arm, seen, status, kStatusWait);
      // No newer status within the wait: nothing is sent, and the loop looks at `quitting` again.
      if (newest == seen) continue;
      seen = newest;
      send(status);
    }
  }

  void send(const usb::ArmStatus& status) {
    std::array<float, kJoints> q, dq, kp, kd, zeros{};
    for (size_t joint = 0; joint < kJoints; ++joint) {
      const FreedriveSetpoint setpoint =
          freedriveSetpoint(config.limits.joints[joint], config.kd[joint], status.q[joint], status.dq[joint]);
      q[joint] = float(setpoint.position);
      dq[joint] = float(setpoint.velocity);
      kp[joint] = float(setpoint.kp);
      kd[joint] = float(setpoint.kd);
    }
    arm.sendMitCommand(q.data(), dq.data(), zeros.data(), kp.data(), kd.data(),
                       usb::kControlMit | usb::kGravityCompensation);
  }

  usb::Arm& arm;
  const FreedriveConfig config;
  std::atomic<bool> quitting{false};
  // Declared last, so it is destroyed before the members run() uses.
  MotionThread thread;
};

Freedrive::Freedrive(usb::Arm& arm, FreedriveConfig config) : impl_(std::make_unique<Impl>(arm, config)) {}
Freedrive::~Freedrive() = default;

}  // namespace movrek::motion
