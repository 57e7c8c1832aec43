// movrek-bridge's command line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <movrek/motion/collision.hpp>
#include <movrek/usb/packets.hpp>

namespace movrek::bridge {

using JointGains = std::array<float, usb::kJointCount>;

constexpr JointGains same_gain(float gain) {
  JointGains gains{};
  gains.fill(gain);
  return gains;
}

// What a joint_command is: a target the servo moves the arm to within the limits, or a 1 kHz
// set-point passed to the firmware as it is.
enum class JointCommandMode : uint8_t { Servo, Raw };

struct Options {
  std::string device;
  std::string name_space = "movrek";  // topics are rt/<name_space>/..., or rt/... when empty
  std::string joint_prefix;           // joints are named <joint_prefix>joint_0 ... <joint_prefix>gripper
  uint32_t domain = 0;
  JointGains kp = same_gain(20);
  JointGains kd = same_gain(1);
  float gripper_kp = 5;
  float gripper_kd = 0.2f;
  JointCommandMode joint_command = JointCommandMode::Servo;
  // Without a joint_command for this long: raw, the joints hold where they are measured; servo,
  // the servo brakes to rest and holds. 100 ms raw and 200 ms servo unless given.
  std::chrono::milliseconds command_timeout{0};
  // The arm's model: /robot_description, /tf_static and /tf (at most tf_rate_hz) from this URDF
  // (empty: the virtual arm's), unless tf is off (a robot_state_publisher of the user's own).
  std::string urdf;
  bool tf = true;
  double tf_rate_hz = 100;
  // Contact detection on the arm, on unless told off: the thresholds of this file (empty: the
  // user's own for the URDF, else the virtual arm's shipped ones), a collision acted on by the
  // runner and the servo through the reflex.
  bool contact = true;
  std::string contact_thresholds;
  motion::Reflex reflex = motion::Reflex::Hold;
};

extern const char* const kUsage;

// nullopt (after printing why on standard error) when the arguments are not usable.
std::optional<Options> parse_options(int argc, char** argv);

}  // namespace movrek::bridge
