// The virtual arm: the firmware side of the USB protocol on a pseudo-terminal.
//
// It streams telemetry, answers requests, moves simulated joints under the
// streaming commands and can misbehave on demand (late, lost, repeated or
// corrupted replies, a pulled cable). Tests run one in-process, inspect every
// frame it received and change its behaviour while it runs; the movrek-sim
// executable wraps one for the command line. The rules are in sim/README.md.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "movrek/usb/packets.hpp"

namespace movrek::sim {

struct SimOptions {
  double status_hz = 500;   // ArmStatus rate (0: none; at most one per 1 ms tick)
  double gripper_hz = 100;  // GripperStatus rate (0: none)
  bool ack_first = false;   // acknowledge each request, answer later
  int reply_delay_ms = 0;
  double drop = 0;       // probability of leaving a request unanswered
  double corrupt = 0;    // probability of flipping one bit of an outgoing frame
  double duplicate = 0;  // probability of sending a response twice
  bool silent = false;   // answer nothing (telemetry keeps streaming)
  uint64_t seed = 1;
};

struct ReceivedFrame {
  uint16_t cmd;
  std::vector<uint8_t> payload;
  std::chrono::steady_clock::time_point arrival;
};

class VirtualArm {
 public:
  // What the recorders keep; older entries are forgotten first.
  static constexpr size_t kMaxRecordedFrames = 100'000;
  static constexpr size_t kMaxRecordedBytes = 16u << 20;
  static constexpr auto kHomeDoneRepeat = std::chrono::milliseconds(200);

  // Creates the pseudo-terminal and starts its threads; throws std::system_error
  // when no pseudo-terminal can be opened.
  explicit VirtualArm(SimOptions options = {});
  ~VirtualArm();  // stops and closes
  VirtualArm(const VirtualArm&) = delete;
  VirtualArm& operator=(const VirtualArm&) = delete;

  std::string device() const;                   // path to give as Arm::Config::device
  void set_options(const SimOptions& options);  // change behaviour while running
  SimOptions options() const;

  std::vector<ReceivedFrame> received() const;  // every valid frame received so far, in order
  std::vector<uint8_t> received_bytes() const;  // every raw byte received so far, in order
  void clear_received();
  // Waits until `count` frames of `cmd` have been received since the last clear;
  // returns the first `count` of them (fewer on time-out).
  std::vector<ReceivedFrame> wait_for(uint16_t cmd, size_t count, std::chrono::milliseconds timeout) const;

  // Forces the status byte of replies to one request kind. A forced non-zero
  // status is a refusal: the request then has no effect.
  void set_response_status(uint16_t request_cmd, uint8_t status);
  void reset_response_status(uint16_t request_cmd);  // back to the simulator's own answer

  void send_frame(uint16_t cmd, std::span<const uint8_t> payload);  // inject a frame (sequence byte 0)
  void send_raw(std::span<const uint8_t> bytes);  // inject raw bytes (noise, truncated frames)

  void unplug();  // close the port as a pulled cable would (the client's reads fail)
  void replug();  // a new pseudo-terminal; device() (and the link) then names it
  bool plugged() const;
  // Keeps a symlink at `path` naming the current device: made now, replaced on
  // replug, removed on unplug and destruction. An empty path removes it.
  void set_link(const std::string& path);

  // The virtual hand, as a person moves the arm: a spring of `stiffness` N·m/rad pulling motor
  // 0..6 (6 the gripper) towards `target` rad, on top of whatever its drive does, until released.
  // Throws std::out_of_range for a motor above 6.
  void hand(size_t motor, double target, double stiffness);
  void release(size_t motor);

  usb::ArmStatus arm_status() const;  // the simulated state as it would be streamed
  bool session_active() const;
  usb::MotorControlMode control_mode(size_t joint) const;
  bool motors_enabled() const;  // false from an emergency stop until faults are cleared
  bool homing() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movrek::sim
