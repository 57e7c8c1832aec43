// Client for one arm: telemetry cache, streaming commands, blocking requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <movrek/usb/packets.hpp>

namespace movrek::usb {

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
  // (a pulled cable) it closes the dead port and opens the device again.
  bool connect();
  void disconnect();
  // True while this connection's ArmStatus telemetry keeps arriving less than a second apart;
  // false at once when the device has gone.
  bool isConnected() const;

  // Fire-and-forget.
  void emergencyStop();
  // dt_us and seq are computed from the time between calls; arrays hold six floats.
  void sendMitCommand(const float* q, const float* dq, const float* tau, const float* kp, const float* kd,
                      uint8_t control_mode);
  void sendMitCommand(const JointCommandPacket& packet);
  void sendPosVelCommand(const float* q, const float* dq, uint8_t enabled_mask);
  void sendVelocityCommand(const float* dq, uint8_t enabled_mask);
  void sendHybridCommand(const float* q, const float* dq_limit, const float* current_limit_norm,
                         uint8_t enabled_mask);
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
  friend uint64_t waitForArmStatus(const Arm& arm, uint64_t seen, ArmStatus& status,
                                   std::chrono::milliseconds timeout);  // <movrek/usb/arm_status_wait.hpp>
  friend class TelemetryReader;                                         // <movrek/usb/telemetry_stream.hpp>
  friend struct CommandCounts commandCounts(const Arm& arm);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movrek::usb
