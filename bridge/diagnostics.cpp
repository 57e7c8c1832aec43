/*
 * Words one report about the arm from readings taken beforehand. arm_diagnostics folds the motor
 * feedback into an enable mask and a fault mask, lists the values as text, then derives the level
 * and the message from the link, the mode, the faults and the collisions. It keeps no state
 * between calls, so anything that must span two reports has to be gathered in the readings.
 */
#include "diagnostics.hpp"

#include <cstdio>
#include <iterator>

namespace movrek::bridge {
namespace {

// At least two digits: 5 gives 0x05, 64 gives 0x40.
std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

// snprintf cuts the text at 31 characters, so a huge value is shortened and does not overrun the
// buffer.
std::string with_decimals(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The joints of `mask`, by name: "joint_1, joint_2".
std::string joints_named(unsigned mask, const ArmIdentity& arm) {
  // Only the bits of the joints are looked at, so a gripper bit would not be named. Bits 0 and 2
  // (0x05) name the first and third joints.
  std::string names;
  for (size_t joint = 0; joint < usb::kJointCount; ++joint)
    if (mask >> joint & 1u) names += (names.empty() ? "" : ", ") + arm.motor_names[joint];
  return names;
}

// "none", or "collision on joint_1, contact on joint_0": a joint in both since the last report is
// named under collision only.
std::string contact_summary(const ContactReadings& contact, const ArmIdentity& arm) {
  // With collision bits 0b10 and contact bits 0b11, contacts keeps only 0b01.
  const unsigned collisions = contact.collision_mask, contacts = contact.contact_mask & ~collisions;
  std::string summary;
  if (collisions != 0) summary = "collision on " + joints_named(collisions, arm);
  if (contacts != 0) summary += (summary.empty() ? "" : ", ") + ("contact on " + joints_named(contacts, arm));
  return summary.empty() ? "none" : summary;
}

// The masks cover the whole time since the last report, but torque and thresholds are the newest
// estimate's. A joint can therefore read "collision" beside a torque that is within its thresholds
// again.
void add_contact_values(ArmDiagnostics& report, const ContactReadings& contact, const ArmIdentity& arm) {
  report.values.emplace_back("contact", contact_summary(contact, arm));
  for (size_t joint = 0; joint < usb::kJointCount; ++joint) {
    const std::string& name = arm.motor_names[joint];
    const bool collision = contact.collision_mask >> joint & 1u, touched = contact.contact_mask >> joint & 1u;
    report.values.emplace_back("contact " + name, collision ? "collision" : touched ? "contact" : "none");
    report.values.emplace_back("external torque " + name,
                               two_decimals(contact.latest.external_torque[joint]));
    report.values.emplace_back("lower threshold " + name, two_decimals(contact.latest.lower[joint]));
    report.values.emplace_back("upper threshold " + name, two_decimals(contact.latest.upper[joint]));
  }
}
}  // namespace

std::string one_decimal(double value) {
  return with_decimals(value, 1);
}

std::string two_decimals(double value) {
  return with_decimals(value, 2);
}

ArmDiagnostics arm_diagnostics(const ArmReadings& readings, const ArmIdentity& arm) {
  const bool link_up = readings.link_up;
  const auto& feedback = readings.feedback;
  unsigned enabled = 0, faults = 0;
  // Without feedback both masks stay 0, which is why the values below test feedback itself to tell
  // "unknown" from 0x00.
  if (feedback)
    for (const auto& motor : feedback->motors) {
      // The bit comes from the motor's own joint_id, not its place in the array: a fault on id 3
      // sets 0x08.
      enabled |= unsigned(motor.enabled()) << motor.joint_id();
      faults |= unsigned(motor.device_status() != 0) << motor.joint_id();
    }
  const std::string mode = usb::firmwareModeName(readings.status.mode);

  ArmDiagnostics report;
  // The order here and of the additions below is the order published.
  report.values = {
      {"link", link_up ? "up" : "down"},
      {"mode", link_up ? mode : "unknown"},
      {"enabled_mask", feedback ? hex(enabled) : "unknown"},
      {"fault_mask", feedback ? hex(faults) : "unknown"},
      {"trajectory", readings.trajectory},
  };
  for (size_t motor = 0; motor < usb::kMotorCount; ++motor)
    report.values.emplace_back("temperature " + arm.motor_names[motor],
                               feedback ? one_decimal(feedback->motors[motor].temp_c) : "unknown");

  // Missing feedback is not an error by itself; a link that is down, an emergency stop or a fault
  // is.
  const bool healthy =
      link_up && usb::FirmwareMode(readings.status.mode) != usb::FirmwareMode::EmergencyStop && faults == 0;
  const bool collided = readings.contact && readings.contact->collision_mask != 0;
  // An error outranks a collision, and contact without collision stays OK. The message still names
  // the collision when the level is an error.
  report.level = !healthy ? kDiagnosticsError : collided ? kDiagnosticsWarn : kDiagnosticsOk;
  report.message = link_up ? "link up, " + mode : "link down";
  if (faults != 0) report.message += ", faults " + hex(faults);
  if (collided) report.message += ", collision on " + joints_named(readings.contact->collision_mask, arm);
  // The "contact" key is there either way; the values for each joint appear only while the monitor
  // runs.
  if (readings.contact)
    add_contact_values(report, *readings.contact, arm);
  else
    report.values.emplace_back("contact", "off");
  report.name = arm.name_space.empty() ? "arm" : std::string(arm.name_space) + ": arm";
  report.hardware_id = arm.device;
  return report;
}

}  // namespace movrek::bridge
