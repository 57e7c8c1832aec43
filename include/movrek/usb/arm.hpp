// Client for one arm: telemetry cache, streaming commands, blocking requests.
// What a false return means when the link is stuck, unplugged or shared: docs/link-failures.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <movrek/usb/packets.hpp>

namespace movrek::usb {

namespace detail {
struct ArmAccess;
}

// Threads: every method may be called from any thread, concurrently with the others, except
// that connect(), disconnect(), moves and destruction must not run concurrently with each other.
// isConnected() may run beside connect() and disconnect() (a watchdog beside a reconnect loop).
// The Arm must outlive every thread that waits on it (waitForArmStatus, a TelemetryReader).
// Streaming calls and getArmStatus() never wait for the worker thread.
class Arm {
 public:
  struct Config {
    std::string device = "/dev/ttyACM0";
    int32_t baud_rate = 115200;
    std::chrono::milliseconds session_timeout_ms{500};  // each wait for a response
    int32_t max_retries = 3;                            // retransmissions before a request fails
  };

  // A default argument cannot use Config's member initialisers inside Arm, hence two constructors.
  Arm();
  explicit Arm(Config config);
  Arm(Arm&& other) noexcept;
  Arm& operator=(Arm&& other) noexcept;
  Arm(const Arm&) = delete;
  Arm& operator=(const Arm&) = delete;
  ~Arm();

  // Opens the port (exclusively) and starts the worker; false when the port cannot be opened or
  // is held by another client. On a live connection it does nothing; on one whose device has gone
  // (a pulled cable) it closes the dead port and opens the device again. In a child forked from a
  // process with a connected Arm it returns false: the child must disconnect() its copy first.
  bool connect();
  // Stops the worker and closes the port. Requests already handed to the connection complete
  // with false at once; work not yet taken up (jobs, the latest joint command) waits for the
  // next connect().
  void disconnect();
  // True while this connection's ArmStatus telemetry keeps arriving less than kLinkSilence
  // apart; false at once when the device has gone.
  bool isConnected() const;
  static constexpr std::chrono::nanoseconds kLinkSilence{std::chrono::seconds(1)};

  // Fire-and-forget. The stop goes out after the commands called before it; a write of it that
  // times out (a device not reading) is repeated, ahead of everything else, until it is written
  // or the device has gone.
  void emergencyStop();
  // dt_us and seq are computed from the time between calls; arrays hold six floats.
  void sendMitCommand(const float* q, const float* dq, const float* tau, const float* kp, const float* kd,
                      uint8_t control_mode);
  void sendMitCommand(const JointCommandPacket& packet);
  void sendPosVelCommand(const float* q, const float* dq, uint8_t enabled_mask);
  void sendVelocityCommand(const float* dq, uint8_t enabled_mask);
  void sendHybridCommand(const float* q, const float* dq_limit, const float* current_limit_norm,
                         uint8_t enabled_mask);
  // One frame per call, in call order with the emergency stop. Behind a write that timed out (a
  // device not reading), the gripper frames of the same worker cycle are dropped at once and
  // counted (commandCounts), so that what follows waits one write time-out, not one per frame.
  // While the port's driver reports queued output (a USB CDC ACM port; never a pseudo-terminal),
  // streaming frames wait for it to empty: a newer gripper command replaces the one waiting, as a
  // newer joint command replaces the stored one (docs/link-failures.md).
  void sendGripperCommand(float q, float dq, float tau, float kp, float kd, uint8_t control_mode);

  ArmStatus getArmStatus() const;
  GripperStatus getGripperStatus() const;

  // Blocking requests: the time-out bounds only the caller's wait.
  bool startSession(std::chrono::milliseconds timeout);
  bool stopSession(std::chrono::milliseconds timeout);
  bool homeAll(std::chrono::milliseconds timeout);
  bool clearFaults(std::chrono::milliseconds timeout);
  bool setZero(uint8_t joint_id, std::chrono::milliseconds timeout);
  bool setMotorControlMode(uint8_t joint_id, MotorControlMode mode, std::chrono::milliseconds timeout);
  MotorFeedbackArray getMotorFeedback(std::chrono::milliseconds timeout);

 private:
  // The one door for what is declared beside the class (<movrek/usb/arm_status_wait.hpp>,
  // <movrek/usb/telemetry_stream.hpp>): src/arm/arm_access.hpp.
  friend struct detail::ArmAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movrek::usb
