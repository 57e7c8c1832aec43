// Whether a motor feedback request was answered. Arm::getMotorFeedback returns the all-zero
// MotorFeedbackArray when the arm does not answer in time; the firmware's answer numbers its seven
// records 0..6 (the joint id in each record's flags), the gripper last.
#pragma once

#include <cstddef>
#include <iterator>

#include <movrek/usb/packets.hpp>

namespace movrek::usb {

// True when every record carries its own motor's joint id. All seven are checked, not only the
// gripper's: readers take record i as motor i and build masks from the ids, so an answer must
// number every record before any of it is used.
constexpr bool motorFeedbackAnswered(const MotorFeedbackArray& feedback) {
  for (size_t motor = 0; motor < std::size(feedback.motors); ++motor)
    if (feedback.motors[motor].joint_id() != motor) return false;
  return true;
}

}  // namespace movrek::usb
