/*
 * Gives the control threads their timing, their view of an arm and the frames they send. A thread
 * can sleep to an absolute deadline or block on a Wake that another thread or a signal handler
 * raises. StatusWatch and SetpointWatch each keep the newest thing seen on an arm between calls,
 * so each result depends on the earlier ones. StatusBoard is what callers share: changes go
 * through update() under its lock, and waiters are notified once the state is no longer moving.
 */
#include "supervision.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "movrek/usb/arm_status_wait.hpp"

namespace movrek::motion {
namespace {

using Floats = std::array<float, usb::kJointCount>;

Floats to_floats(const JointVector& values) {
  Floats floats;
  std::copy(values.begin(), values.end(), floats.begin());
  return floats;
}

// Splits a count into whole seconds and the rest: 1,500,000,000 ns gives {1, 500000000}. The count
// must not be negative, since the kernel rejects a negative nanosecond field.
timespec to_timespec(std::chrono::nanoseconds ns) {
  return {time_t(ns.count() / 1'000'000'000), long(ns.count() % 1'000'000'000)};
}

}  // namespace

void sleep_until(Clock::time_point deadline) {
  const timespec when = to_timespec(deadline.time_since_epoch());
  // The deadline is absolute, so restarting after a signal does not lengthen the sleep. The error
  // is the return value here, not errno.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
  }
}

// Non-blocking, so the read in wait_until() returns at once when a deadline passed with nothing
// raised, and raise() can't stall on a full counter.
Wake::Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Wake::~Wake() {
  ::close(fd_);
}

void Wake::raise() noexcept {
  const uint64_t one = 1;
  const int saved = errno;  // a signal handler must leave errno as it found it
  [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
  errno = saved;
}

void Wake::wait_until(std::optional<Clock::time_point> deadline) {
  pollfd readable{fd_, POLLIN, 0};
  for (;;) {
    std::optional<timespec> left;
    // ppoll takes a relative timeout, so it is worked out again after each interruption. A
    // deadline already past becomes zero, which still polls once.
    if (deadline) left = to_timespec(std::max(std::chrono::nanoseconds(0), *deadline - Clock::now()));
    const int ready = ::ppoll(&readable, 1, left ? &*left : nullptr, nullptr);
    if (ready >= 0 || errno != EINTR) break;
  }
  uint64_t count;
  // Reading resets the counter to zero, so several raises before a wait end just one wait.
  [[maybe_unused]] const ssize_t read = ::read(fd_, &count, sizeof count);
}

Measurement StatusWatch::measure(Clock::time_point now) {
  const uint64_t newest = usb::waitForArmStatus(arm_, seen_, latest_, std::chrono::milliseconds(0));
  if (newest != seen_) {
    seen_ = newest;
    seen_at_ = now;
  }
  // The age runs from the last change of number, or from construction if none has come. It is
  // clamped because `now` may have been taken before fresh() stamped seen_at_.
  return {latest_, std::max(0.0, seconds_between(seen_at_, now)), arm_.isConnected()};
}

std::optional<Measurement> StatusWatch::fresh(std::chrono::milliseconds timeout) {
  // Catches up with what has already arrived, so that the second call can be satisfied only by a
  // later status.
  seen_ = usb::waitForArmStatus(arm_, seen_, latest_, std::chrono::milliseconds(0));
  const uint64_t newest = usb::waitForArmStatus(arm_, seen_, latest_, timeout);
  if (newest == seen_) return std::nullopt;
  seen_ = newest;
  seen_at_ = Clock::now();
  return Measurement{latest_, 0, arm_.isConnected()};
}

const std::optional<SetpointWatch::Setpoint>& SetpointWatch::latest() {
  std::array<usb::TelemetryRecord, 256> records;
  for (;;) {
    const usb::TelemetryReader::Batch batch = reader_.read(records, std::chrono::milliseconds(0));
    for (const usb::TelemetryRecord& record : std::span(records).first(batch.count)) {
      if (record.is<usb::EmergencyStopPacket>()) latest_.reset();  // motors off: the arm goes where it may
      if (!record.is<usb::JointCommandPacket>()) continue;
      const auto packet = record.as<usb::JointCommandPacket>();
      // Only the control type bits are compared, so flags such as the gravity compensation
      // sendSetpoint() adds don't matter.
      if ((packet.control_mode & usb::kControlTypeMask) != usb::kControlMit) {
        latest_.reset();
        continue;
      }
      Setpoint setpoint{{}, {}, Clock::time_point(std::chrono::nanoseconds(record.host_time_ns))};
      std::copy_n(packet.q, setpoint.position.size(), setpoint.position.begin());
      std::copy_n(packet.dq, setpoint.velocity.size(), setpoint.velocity.begin());
      latest_ = setpoint;
    }
    // A full batch may have left more behind, so reading goes on until one comes up short. The
    // reference returned is to the member, which the next call may change.
    if (batch.count < records.size()) return latest_;
  }
}

std::optional<SetpointWatch::Setpoint> SetpointWatch::latest_within(std::chrono::milliseconds fresh) {
  const auto& setpoint = latest();
  if (setpoint && Clock::now() - setpoint->written < fresh) return setpoint;
  return std::nullopt;
}

void StatusBoard::track(const JointVector& setpoint, const usb::ArmStatus& measured, double elapsed_s) {
  update([&](MotionStatus& status) {
    status.elapsed_s = elapsed_s;
    // Past the planned end progress stays at 1 (3 s of 2 s), and without a duration it is 0.
    status.progress = status.duration_s > 0 ? std::clamp(elapsed_s / status.duration_s, 0.0, 1.0) : 0;
    for (size_t joint = 0; joint < setpoint.size(); ++joint) {
      status.tracking_error[joint] = setpoint[joint] - measured.q[joint];
      // The peak covers all joints and earlier calls, by magnitude: errors of 0.02 and -0.05 raise
      // it to at least 0.05.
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
  // The state is tested before sleeping, so a motion that has already ended returns true at once;
  // false means the timeout passed while still moving.
  return ended_.wait_for(lock, timeout, [&] { return !isMoving(status_.state); });
}

void sendSetpoint(usb::Arm& arm, const JointVector& position, const JointVector& velocity, const Gains& gains,
                  const JointVector& torque) {
  const Floats q = to_floats(position), dq = to_floats(velocity), kp = to_floats(gains.kp),
               kd = to_floats(gains.kd), tau = to_floats(torque);
  // Torque goes before the gains here, unlike in this function's own parameters; all five are
  // float pointers, so a swap would still compile.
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

bool sendLimp(usb::Arm& arm, const usb::ArmStatus& measured, const Gains& gains) {
  if (!arm.isConnected()) return false;
  JointVector position;
  for (size_t joint = 0; joint < position.size(); ++joint) position[joint] = measured.q[joint];
  // With zero stiffness the position exerts no pull, while damping against zero velocity resists
  // movement. The frame is MIT, so SetpointWatch takes it as a set-point.
  sendSetpoint(arm, position, {}, {JointVector{}, gains.kd});
  return true;
}

}  // namespace movrek::motion
