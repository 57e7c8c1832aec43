// The bridge's DiagnosticStatus, worded from readings made up here: the texts are what the
// bridge's DDS tests and its users read, so they are pinned byte for byte.
#include "diagnostics.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace movrek::bridge {
namespace {

using usb::FirmwareMode;
using usb::kMotorCount;

// Small builders assemble an ArmReadings by hand, arm_diagnostics turns it into a report, and the
// tests compare its level, message and key-value pairs. Motor describes one motor, answer packs
// seven of them into the firmware's feedback record, and readings adds the link, the mode and a
// trajectory text. A reading left as nullopt stands for an arm that did not answer. The order of
// these names is the motor order: index 6, the gripper, is also bit 6 of the masks.
const std::array<std::string, kMotorCount> kNames = {"joint_0", "joint_1", "joint_2", "joint_3",
                                                     "joint_4", "joint_5", "gripper"};

// The defaults describe a healthy motor, so a test changes only the fields it is about.
struct Motor {
  bool enabled = true;
  uint8_t driver_state = usb::kDriverNormal;
  float temp_c = 30.0f;
};

// The arm's answer: seven records numbered 0..6, as the firmware sends them.
usb::MotorFeedbackArray answer(std::array<Motor, kMotorCount> motors = {}) {
  // Value-initialised, so the fields not set below are zero and not left over from the stack.
  usb::MotorFeedbackArray feedback{};
  for (uint8_t id = 0; id < kMotorCount; ++id) {
    const Motor& motor = motors[id];
    // The id takes the low three bits, the driver state starts at bit 3 and the enable flag is bit
    // 7. Motor 2, enabled, in state 2 gives 2 | 16 | 128 = 0x92. A state above 15 would run into
    // the enable bit.
    feedback.motors[id].flags = uint8_t(id | motor.driver_state << 3 | unsigned(motor.enabled) << 7);
    feedback.motors[id].temp_c = motor.temp_c;
  }
  return feedback;
}

// The mode is a raw byte and not a FirmwareMode, so that a test can pass a number the enum does
// not name. Contact readings stay unset here; a test that wants them adds them afterwards.
ArmReadings readings(bool link_up, uint8_t mode, std::optional<usb::MotorFeedbackArray> feedback) {
  ArmReadings read;
  read.link_up = link_up;
  read.status.mode = mode;
  read.feedback = feedback;
  read.trajectory = "idle";
  return read;
}

// A map makes lookup by key easy but loses the report's order and any repeated key, so the test of
// the order compares report.values itself.
std::map<std::string, std::string> values_of(const ArmDiagnostics& report) {
  return {report.values.begin(), report.values.end()};
}

// The listed motors stay enabled and change only their driver state, so a fault shows in
// fault_mask while enabled_mask stays 0x7f. Motors 2 and 6 give 1 << 2 | 1 << 6 = 0x44.
std::array<Motor, kMotorCount> faulted(std::initializer_list<size_t> motors) {
  std::array<Motor, kMotorCount> all{};
  for (size_t motor : motors) all[motor].driver_state = 2;
  return all;
}

// Disabled and in the stopped state together. The report counts a stopped driver as a fault, so
// this gives an enabled mask of 0x00 and a fault mask of 0x7f.
std::array<Motor, kMotorCount> stopped() {
  std::array<Motor, kMotorCount> all{};
  for (auto& motor : all) motor = {false, usb::kDriverStopped, 30.0f};
  return all;
}

// The masks and the temperature are expected as text because the report carries strings, and
// "unknown" has to be possible in each of them.
struct Case {
  const char* what;
  ArmReadings read;
  uint8_t level;
  std::string message, mode, enabled_mask, fault_mask, gripper_temperature;
};

constexpr auto kSession = uint8_t(FirmwareMode::Session);
constexpr auto kStop = uint8_t(FirmwareMode::EmergencyStop);

TEST(ArmDiagnostics, LevelMessageAndValuesFollowTheReadings) {
  // The rows also fix which reading wins. A link that is down hides the mode, even an emergency
  // stop, while a missing answer on a live link leaves only the motor values unknown. Emergency
  // stop is an error by itself, with or without fault bits, but an unnamed mode does not raise the
  // level.
  const Case cases[] = {
      {"link down: nothing is known but that", readings(false, kSession, std::nullopt), kDiagnosticsError,
       "link down", "unknown", "unknown", "unknown", "unknown"},
      {"link up, the arm did not answer: healthy as far as is known", readings(true, kSession, std::nullopt),
       kDiagnosticsOk, "link up, session", "session", "unknown", "unknown", "unknown"},
      {"link up, answered, all enabled", readings(true, kSession, answer()), kDiagnosticsOk,
       "link up, session", "session", "0x7f", "0x00", "30.0"},
      {"faults on joint 2 and the gripper", readings(true, kSession, answer(faulted({2, 6}))),
       kDiagnosticsError, "link up, session, faults 0x44", "session", "0x7f", "0x44", "30.0"},
      {"emergency stop mode, motors stopped", readings(true, kStop, answer(stopped())), kDiagnosticsError,
       "link up, emergency stop, faults 0x7f", "emergency stop", "0x00", "0x7f", "30.0"},
      {"emergency stop mode, no answer", readings(true, kStop, std::nullopt), kDiagnosticsError,
       "link up, emergency stop", "emergency stop", "unknown", "unknown", "unknown"},
      {"a mode the firmware has no name for is unknown, with its number", readings(true, 9, answer()),
       kDiagnosticsOk, "link up, unknown (9)", "unknown (9)", "0x7f", "0x00", "30.0"},
      {"link down hides a stale mode", readings(false, kStop, std::nullopt), kDiagnosticsError, "link down",
       "unknown", "unknown", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The braces hold the namespace, the hardware id and the motor names, in that order.
    const ArmDiagnostics report = arm_diagnostics(c.read, {"", "/dev/ttyACM0", kNames});
    const auto values = values_of(report);
    EXPECT_EQ(report.level, c.level);
    EXPECT_EQ(report.message, c.message);
    // Values are read with at(), which throws on a missing key, so a renamed key fails the test
    // instead of comparing as an empty string.
    EXPECT_EQ(values.at("link"), c.read.link_up ? "up" : "down");
    EXPECT_EQ(values.at("mode"), c.mode);
    EXPECT_EQ(values.at("enabled_mask"), c.enabled_mask);
    EXPECT_EQ(values.at("fault_mask"), c.fault_mask);
    EXPECT_EQ(values.at("temperature gripper"), c.gripper_temperature);
  }
}

TEST(ArmDiagnostics, EnableBitsAreByMotor) {
  std::array<Motor, kMotorCount> motors{};
  // Clearing bits 0 and 5 takes 0x01 and 0x20 from 0x7f, which leaves 0x5e. The two motors are not
  // mirror images of each other, so a mask built in reverse bit order would show.
  motors[0].enabled = motors[5].enabled = false;
  EXPECT_EQ(values_of(arm_diagnostics(readings(true, kSession, answer(motors)), {"", "d", kNames}))
                .at("enabled_mask"),
            "0x5e");
}

TEST(ArmDiagnostics, KeysInOrderWithEachMotorsTemperature) {
  std::array<Motor, kMotorCount> motors{};
  // Each motor gets its own temperature, so values under the wrong name would be noticed. The
  // extra 0.26 tells rounding from truncation: 30.26 must read 30.3, not 30.2.
  for (size_t motor = 0; motor < kMotorCount; ++motor) motors[motor].temp_c = 30.0f + float(motor) + 0.26f;
  ArmReadings read = readings(true, kSession, answer(motors));
  read.trajectory = "aborted: link down";
  const std::array<std::string, kMotorCount> names = {"l_joint_0", "l_joint_1", "l_joint_2", "l_joint_3",
                                                      "l_joint_4", "l_joint_5", "l_gripper"};
  const ArmDiagnostics report = arm_diagnostics(read, {"left", "/dev/ttyACM1", names});
  // A vector, so the comparison covers the order of the keys and their number as well as the
  // values. An added or moved key has to be changed here too.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"link", "up"},
      {"mode", "session"},
      {"enabled_mask", "0x7f"},
      {"fault_mask", "0x00"},
      {"trajectory", "aborted: link down"},
      {"temperature l_joint_0", "30.3"},
      {"temperature l_joint_1", "31.3"},
      {"temperature l_joint_2", "32.3"},
      {"temperature l_joint_3", "33.3"},
      {"temperature l_joint_4", "34.3"},
      {"temperature l_joint_5", "35.3"},
      {"temperature l_gripper", "36.3"},
      {"contact", "off"},  // no contact monitor
  };
  EXPECT_EQ(report.values, expected);
  EXPECT_EQ(report.name, "left: arm");
  EXPECT_EQ(report.hardware_id, "/dev/ttyACM1");
}

// The contact monitor's state since the last report: each joint's level, its newest estimate and
// thresholds, and a collision in the message and the level.
TEST(ArmDiagnostics, ContactStateFollowsTheMonitor) {
  // Bit j of either mask stands for joint j. The summary is the value under the key "contact";
  // joint_0 and joint_1 are the values under each joint's own key.
  struct ContactCase {
    const char* what;
    uint8_t contact_mask, collision_mask;
    bool link_up;
    uint8_t level;
    std::string message, summary, joint_0, joint_1;
  };
  // Collision outranks contact: a joint with both bits set is listed once, as a collision. A
  // collision alone raises the level to a warning, but it does not lower the error of a link that
  // is down, although the message still names it.
  const ContactCase cases[] = {
      {"nothing felt", 0, 0, true, kDiagnosticsOk, "link up, session", "none", "none", "none"},
      {"a contact: shown, not a warning", 0b01, 0, true, kDiagnosticsOk, "link up, session",
       "contact on joint_0", "contact", "none"},
      {"a collision warns and is named", 0b01, 0b10, true, kDiagnosticsWarn,
       "link up, session, collision on joint_1", "collision on joint_1, contact on joint_0", "contact",
       "collision"},
      {"a joint in contact then collision is named once, as a collision", 0b11, 0b11, true, kDiagnosticsWarn,
       "link up, session, collision on joint_0, joint_1", "collision on joint_0, joint_1", "collision",
       "collision"},
      {"the link down stays an error", 0, 0b01, false, kDiagnosticsError, "link down, collision on joint_0",
       "collision on joint_0", "collision", "none"},
  };
  for (const ContactCase& c : cases) {
    SCOPED_TRACE(c.what);
    ArmReadings read = readings(c.link_up, kSession, answer());
    ContactReadings contact;
    for (size_t j = 0; j < usb::kJointCount; ++j) {
      // The numbers differ by joint so that the checks below catch a wrong index, sign or
      // precision: joint 3 gives -0.5 * 3 = -1.50, and joint 2 has an upper threshold of 1.2 +
      // 0.005 * 2 = 1.21.
      contact.latest.external_torque[j] = -0.5f * float(j);
      contact.latest.lower[j] = 0.75f;
      contact.latest.upper[j] = 1.2f + 0.005f * float(j);
    }
    contact.contact_mask = c.contact_mask;
    contact.collision_mask = c.collision_mask;
    read.contact = contact;
    const ArmDiagnostics report = arm_diagnostics(read, {"", "d", kNames});
    const auto values = values_of(report);
    EXPECT_EQ(report.level, c.level);
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(values.at("contact"), c.summary);
    EXPECT_EQ(values.at("contact joint_0"), c.joint_0);
    EXPECT_EQ(values.at("contact joint_1"), c.joint_1);
    // No row sets a bit above 1, so joint 5 must stay at none whatever the others report.
    EXPECT_EQ(values.at("contact joint_5"), "none");
    EXPECT_EQ(values.at("external torque joint_3"), "-1.50");
    EXPECT_EQ(values.at("lower threshold joint_2"), "0.75");
    EXPECT_EQ(values.at("upper threshold joint_2"), "1.21");
    EXPECT_EQ(values.count("contact gripper"), 0u);  // the observer judges the six joints only
  }
}

// The separator goes with the namespace: "left" gives "left: arm", while an empty one must not
// leave a bare ": arm".
TEST(ArmDiagnostics, WithoutANamespaceTheStatusIsNamedArm) {
  EXPECT_EQ(arm_diagnostics(readings(true, kSession, std::nullopt), {"", "d", kNames}).name, "arm");
}

}  // namespace
}  // namespace movrek::bridge
