// Telemetry the firmware streams unasked: the latest ArmStatus and GripperStatus, kept as
// their raw wire images, and the arrival time that isConnected() looks at.
#include <algorithm>
#include <cstring>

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

// Only ArmStatus proves the link is alive; a short record is ignored whole.
void Arm::Impl::on_arm_status(const uint8_t* data, size_t len) {
  if (len < sizeof(ArmStatus)) return;
  {
    std::lock_guard lock(status_mutex);
    std::memcpy(&arm_status, data, sizeof arm_status);
    gripper_status = arm_status.gripper;
    last_status_time = ArmClock::now();
    ++arm_status_count;
  }
  arm_status_arrived.notify();
}

void Arm::Impl::on_gripper_status(const uint8_t* data, size_t len) {
  if (len < sizeof(GripperStatus)) return;
  std::lock_guard lock(status_mutex);
  std::memcpy(&gripper_status, data, sizeof gripper_status);
}

ArmStatus Arm::Impl::getArmStatus() const {
  std::lock_guard lock(status_mutex);
  return arm_status;
}

GripperStatus Arm::Impl::getGripperStatus() const {
  std::lock_guard lock(status_mutex);
  return gripper_status;
}

uint64_t Arm::Impl::wait_for_arm_status(uint64_t seen, ArmStatus& status,
                                        std::chrono::milliseconds timeout) const {
  const auto deadline = deadline_after(ArmClock::now(), std::max(timeout, std::chrono::milliseconds(0)));
  for (;;) {
    const uint32_t events = arm_status_arrived.count();  // read first: an arrival from here on ends the wait
    {
      std::lock_guard lock(status_mutex);
      if (arm_status_count != seen) {
        status = arm_status;
        return arm_status_count;
      }
    }
    if (ArmClock::now() >= deadline) return seen;
    arm_status_arrived.wait_until(events, deadline);
  }
}

uint64_t waitForArmStatus(const Arm& arm, uint64_t seen, ArmStatus& status,
                          std::chrono::milliseconds timeout) {
  return arm.impl_->wait_for_arm_status(seen, status, timeout);
}

}  // namespace movrek::usb
