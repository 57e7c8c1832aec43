// The arm's DiagnosticStatus, worked out from what the service thread read from the arm: the
// link, the firmware mode, the enable and fault bits and temperatures from the motor feedback
// (bit i is motor i, the gripper is bit 6), "unknown" while the arm does not answer, and the
// contact monitor's state where one runs. No arm and no DDS here: the bridge reads, this words the
// report, the bridge writes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <movrek/usb/packets.hpp>
#include <movrek/usb/telemetry_stream.hpp>

namespace movrek::bridge {

// diagnostic_msgs/DiagnosticStatus levels.
inline constexpr uint8_t kDiagnosticsOk = 0;
inline constexpr uint8_t kDiagnosticsWarn = 1;
inline constexpr uint8_t kDiagnosticsError = 2;

// What the contact monitor said since the last report: the joints flagged by any estimate (a
// contact or collision between two reports is not missed), and the newest estimate.
struct ContactReadings {
  usb::ContactEstimate latest{};
  uint8_t contact_mask = 0;    // joints in contact in some estimate since the last report
  uint8_t collision_mask = 0;  // joints in collision in some estimate since the last report
};

// What one report is made of, read from the arm beforehand.
struct ArmReadings {
  bool link_up = false;
  usb::ArmStatus status{};
  std::optional<usb::MotorFeedbackArray> feedback;  // none: the arm did not answer
  std::string trajectory;                           // the motion runner's state, worded
  std::optional<ContactReadings> contact;           // none: contact detection is off
};

// Which arm the report is about.
struct ArmIdentity {
  std::string_view name_space;  // the bridge's namespace, empty for none
  std::string_view device;
  const std::array<std::string, usb::kMotorCount>& motor_names;  // as joint_states names them
};

struct ArmDiagnostics {
  uint8_t level = kDiagnosticsOk;
  std::string name;         // "arm", or "NAMESPACE: arm"
  std::string message;      // one line: "link up, session", "link down", ", faults 0x.." added
  std::string hardware_id;  // the device
  std::vector<std::pair<std::string, std::string>> values;  // keys in the order published
};

ArmDiagnostics arm_diagnostics(const ArmReadings& readings, const ArmIdentity& arm);

// A number as the bridge prints it: one decimal.
std::string one_decimal(double value);
// A torque from the contact monitor, in N·m: two decimals, as its thresholds are given.
std::string two_decimals(double value);

}  // namespace movrek::bridge
