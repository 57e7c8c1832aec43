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
#include "sim/physics.hpp"

struct mjModel_;
typedef struct mjModel_ mjModel;

namespace movrek::sim {

enum class PhysicsModel : uint8_t {
  Mujoco,  // the arm as a MuJoCo chain in a world (the simple model where the build has no MuJoCo)
  Simple,  // every joint an independent body with a constant gravity load (sim/README.md's table)
};

struct SimOptions {
  double status_hz = 500;   // ArmStatus rate (0: none; at most one per 1 ms tick)
  double gripper_hz = 100;  // GripperStatus rate (0: none)
  bool ack_first = false;   // acknowledge each request, answer later
  int reply_delay_ms = 0;
  double drop = 0;       // probability of leaving a request unanswered
  double corrupt = 0;    // probability of flipping one bit of an outgoing frame
  double duplicate = 0;  // probability of sending a response twice
  bool silent = false;   // answer nothing (telemetry keeps streaming)
  // Each ArmStatus leaves up to this many ms after it was stamped (evenly drawn, in stamp order), as
  // a busy link delays it.
  double status_jitter_ms = 0;
  uint64_t seed = 1;
  // Fixed when the arm is made; set_options() leaves them as they were.
  PhysicsModel physics = PhysicsModel::Mujoco;
  // How much faster the firmware's clock (timestamp_us) runs than the host's steady clock, in
  // parts per million (negative: slower), as a crystal off its nominal rate.
  double clock_drift_ppm = 0;
  std::string scene = "";  // the physical model's world from this MJCF or URDF file; empty: the built-in one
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
  // when no pseudo-terminal can be opened, std::runtime_error when the scene cannot be loaded.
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

  // A one-sided wall in motor 0..6's travel at `position` rad (as reported), on the side away
  // from where the motor is now: it pushes back with `stiffness` N·m/rad once the joint reaches
  // it. Stiffness 0 takes it away. Both models.
  void wall(size_t motor, double position, double stiffness);

  // The model this arm runs: "mujoco" or "simple".
  const char* physics() const;
  // Why the arm runs the simple model although the physical one was asked for, else "".
  std::string physics_note() const;

  // Scripted scenes on the physical model; each throws std::logic_error on the simple model and
  // std::invalid_argument for a name the world does not have.
  Pose pose(const std::string& body_or_site) const;  // "tcp", "object", a link, a camera's site
  // The joints ("joint_0", "gripper", a finger's) and the bodies or sites named, of one step.
  SceneSnapshot snapshot(std::span<const std::string> joints,
                         std::span<const std::string> bodies_or_sites) const;
  std::vector<Contact> contacts() const;  // every contact of the last step
  // A force (N, world frame) on the body's centre of mass for `seconds` of simulated time.
  void push(const std::string& body, const std::array<double, 3>& force, double seconds);
  void place_object(const Pose& pose);  // the cube, at rest

  // For a renderer on a thread of its own: the physical model's world (nullptr on the simple
  // model; never written while the arm runs, valid for the arm's life) and a copy of its latest
  // state, taken under a lock held only for the copy, so that it never delays a tick. false on
  // the simple model.
  const mjModel* model() const;
  bool copy_scene_state(SceneState& out) const;

  // How late each of the last kLatenessSamples ticks finished its work (physics, telemetry,
  // answers), in µs after its deadline, oldest first: the firmware clock's health, for benchmarks.
  static constexpr size_t kLatenessSamples = 1 << 14;
  std::vector<float> tick_lateness_us() const;

  // The simulated state as it would be streamed, stamped with the instant of its tick.
  usb::ArmStatus arm_status() const;
  // The host's steady-clock instant at which the firmware's clock read 0: with clock_drift_ppm,
  // timestamp_us t was stamped at firmware_zero() + t / (1 + ppm·1e-6) µs.
  std::chrono::steady_clock::time_point firmware_zero() const;
  bool session_active() const;
  usb::MotorControlMode control_mode(size_t joint) const;
  bool motors_enabled() const;  // false from an emergency stop until faults are cleared
  bool homing() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movrek::sim
