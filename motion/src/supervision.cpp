#include "supervision.hpp"

#include <algorithm>
#include <cmath>

#include "movrek/usb/arm_status_wait.hpp"

namespace movrek::motion {
namespace {

using Floats = std::array<float, usb::kJointCount>;

Floats to_floats(const JointVector& values) {
  Floats floats;
  std::copy(values.begin(), values.end(), floats.begin());
  return floats;
}

}  // namespace

Measurement StatusWatch::measure(Clock::time_point now) {
  const uint64_t newest = usb::waitForArmStatus(arm_, seen_, latest_, std::chrono::milliseconds(0));
  if (newest != seen_) {
    seen_ = newest;
    seen_at_ = now;
  }
  return {latest_, std::max(0.0, seconds_between(seen_at_, now)), arm_.isConnected()};
}

std::optional<Measurement> StatusWatch::fresh(std::chrono::milliseconds timeout) {
  seen_ = usb::waitForArmStatus(arm_, seen_, latest_, std::chrono::milliseconds(0));
  const uint64_t newest = usb::waitForArmStatus(arm_, seen_, latest_, timeout);
  if (newest == seen_) return std::nullopt;
  seen_ = newest;
  seen_at_ = Clock::now();
  return Measurement{latest_, 0, arm_.isConnected()};
}

void StatusBoard::track(const JointVector& setpoint, const usb::ArmStatus& measured, double elapsed_s) {
  update([&](MotionStatus& status) {
    status.elapsed_s = elapsed_s;
    status.progress = status.duration_s > 0 ? std::clamp(elapsed_s / status.duration_s, 0.0, 1.0) : 0;
    for (size_t joint = 0; joint < setpoint.size(); ++joint) {
      status.tracking_error[joint] = setpoint[joint] - measured.q[joint];
      status.peak_tracking_error =
          std::max(status.peak_tracking_error, std::abs(status.tracking_error[joint]));
    }
  });
}

void StatusBoard::finish(MotionState state, std::string reason) {
  update([&](MotionStatus& status) {
    status.state = state;
    status.reason = std::move(reason);
  });
}

bool StatusBoard::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, timeout, [&] { return !isMoving(status_.state); });
}

void sendSetpoint(usb::Arm& arm, const JointVector& position, const JointVector& velocity,
                  const Gains& gains) {
  const Floats q = to_floats(position), dq = to_floats(velocity), kp = to_floats(gains.kp),
               kd = to_floats(gains.kd);
  const Floats tau{};
  arm.sendMitCommand(q.data(), dq.data(), tau.data(), kp.data(), kd.data(),
                     usb::kControlMit | usb::kGravityCompensation);
}

bool sendHold(usb::Arm& arm, const usb::ArmStatus& measured) {
  // A frame handed to an Arm whose device has gone would go out on its next connection, stale.
  if (!arm.isConnected()) return false;
  Floats q;
  for (size_t joint = 0; joint < q.size(); ++joint) q[joint] = measured.q[joint];
  const Floats zeros{};
  arm.sendMitCommand(q.data(), zeros.data(), zeros.data(), zeros.data(), zeros.data(), usb::kControlHold);
  return true;
}

}  // namespace movrek::motion
