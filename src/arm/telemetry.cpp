// Telemetry the firmware streams unasked: the latest ArmStatus and GripperStatus, kept as
// their raw wire images, and the arrival time that isConnected() looks at.
#include <cstring>

#include "arm/arm_impl.hpp"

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
  std::lock_guard lock(status_mutex);
  std::memcpy(&arm_status, data, sizeof arm_status);
  gripper_status = arm_status.gripper;
  last_status_time = ArmClock::now();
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

}  // namespace movrek::usb
