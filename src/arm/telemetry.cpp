// Telemetry the firmware streams unasked. Each ArmStatus and GripperStatus goes to the latest-
// status cache (raw wire images, kept across connections) and to the telemetry stream; the
// arrival time of this connection's latest ArmStatus is what isConnected() looks at.
#include <algorithm>
#include <cstring>

#include "arm/arm_access.hpp"
#include "arm/arm_impl.hpp"
#include "movrek/usb/arm_status_wait.hpp"

namespace movrek::usb {

void Arm::Impl::register_handlers() {
  stack->set_handler(ArmStatus::cmd, [this](uint16_t, uint32_t, const uint8_t* data, size_t len) {
    on_arm_status(data, len);
  });
  stack->set_handler(GripperStatus::cmd, [this](uint16_t, uint32_t, const uint8_t* data, size_t len) {
    on_gripper_status(data, len);
  });
}

// Only ArmStatus proves the link is alive; a short record is ignored whole. The cache is
// updated before the stream, so a reader that sees a record in the stream finds it (or a newer
// one) in the cache.
void Arm::Impl::on_arm_status(const uint8_t* data, size_t len) {
  if (len < sizeof(ArmStatus)) return;
  ArmStatus status;
  std::memcpy(&status, data, sizeof status);
  const int64_t now = host_time_ns(ArmClock::now());
  arm_status_cache.publish(status);
  gripper_status_cache.publish(status.gripper);
  last_status_ns.store(now, std::memory_order_release);
  telemetry.append(status, now);
  arm_status_arrived.notify();
}

void Arm::Impl::on_gripper_status(const uint8_t* data, size_t len) {
  if (len < sizeof(GripperStatus)) return;
  GripperStatus status;
  std::memcpy(&status, data, sizeof status);
  gripper_status_cache.publish(status);
  telemetry.append(status, host_time_ns(ArmClock::now()));
}

ArmStatus Arm::Impl::getArmStatus() const {
  ArmStatus status{};
  arm_status_cache.copy_latest(status);
  return status;
}

GripperStatus Arm::Impl::getGripperStatus() const {
  GripperStatus status{};
  gripper_status_cache.copy_latest(status);
  return status;
}

uint64_t Arm::Impl::wait_for_arm_status(uint64_t seen, ArmStatus& status,
                                        std::chrono::milliseconds timeout) const {
  const auto deadline = deadline_after(ArmClock::now(), std::max(timeout, std::chrono::milliseconds(0)));
  for (;;) {
    const uint32_t events = arm_status_arrived.count();  // read first: an arrival from here on ends the wait
    if (arm_status_cache.written() != seen) {
      ArmStatus latest;
      const uint64_t number = arm_status_cache.copy_latest(latest);
      status = latest;
      return number;
    }
    if (ArmClock::now() >= deadline) return seen;
    arm_status_arrived.wait_until(events, deadline);
  }
}

uint64_t waitForArmStatus(const Arm& arm, uint64_t seen, ArmStatus& status,
                          std::chrono::milliseconds timeout) {
  return detail::ArmAccess::impl(arm).wait_for_arm_status(seen, status, timeout);
}

}  // namespace movrek::usb
