#include "diagnostics.hpp"

#include <cstdio>
#include <iterator>

namespace movrek::bridge {
namespace {

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

}  // namespace

std::string one_decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

ArmDiagnostics arm_diagnostics(const ArmReadings& readings, const ArmIdentity& arm) {
  const bool link_up = readings.link_up;
  const auto& feedback = readings.feedback;
  unsigned enabled = 0, faults = 0;
  if (feedback)
    for (const auto& motor : feedback->motors) {
      enabled |= unsigned(motor.enabled()) << motor.joint_id();
      faults |= unsigned(motor.device_status() != 0) << motor.joint_id();
    }
  const std::string mode = usb::firmwareModeName(readings.status.mode);

  ArmDiagnostics report;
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

  const bool healthy =
      link_up && usb::FirmwareMode(readings.status.mode) != usb::FirmwareMode::EmergencyStop && faults == 0;
  report.level = healthy ? kDiagnosticsOk : kDiagnosticsError;
  report.message = link_up ? "link up, " + mode : "link down";
  if (faults != 0) report.message += ", faults " + hex(faults);
  report.name = arm.name_space.empty() ? "arm" : std::string(arm.name_space) + ": arm";
  report.hardware_id = arm.device;
  return report;
}

}  // namespace movrek::bridge
