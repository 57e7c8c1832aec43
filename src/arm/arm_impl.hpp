// Private state of one Arm: the connection (protocol stack, serial port, worker thread),
// the job queue that caller threads hand work through, the latest-command slots of the
// joint commands and the telemetry cache.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "arm/wake_event.hpp"
#include "movrek/usb/arm.hpp"
#include "movrek/usb/serial.hpp"
#include "protocol/frame.hpp"
#include "protocol/protocol_stack.hpp"

namespace movrek::usb {

using ArmClock = std::chrono::steady_clock;
using ArmStack = CatalogueStack<ArmClock>;

// dt_us of an MIT or gripper command: the gap since the previous command of the same family,
// 1000 when there was none (last at the clock's epoch), when the gap is under 1 ms or over
// 200 ms, and at most 50,000.
uint32_t command_dt_us(ArmClock::time_point now, ArmClock::time_point last);

// session_timeout_ms in the session's nanoseconds, held at the largest count that fits instead of
// overflowing (beyond about 292 years).
std::chrono::nanoseconds session_timeout(const Arm::Config& config);

struct Arm::Impl {
  explicit Impl(Config config);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Lifecycle (arm.cpp).
  bool connect();
  void disconnect();
  bool isConnected() const;
  void post_job(std::function<void()> job);
  void emergencyStop();

  // Frames one record with sequence byte 0 and writes it straight to the port. Worker only.
  template <class Packet>
  void send_direct(const Packet& packet) {
    write_direct(frame_packet(packet));
  }
  // Fire-and-forget: a failed or timed-out write is not repeated.
  void write_direct(std::span<const uint8_t> frame) {
    if (serial) serial->write(frame);
  }
  // The worker thread exists only in the process that started it, not in a forked child.
  bool in_forked_child() const;

  // The worker's cycle (worker.cpp).
  void worker_loop();
  void run_jobs();
  void send_pending_command();
  void receive();
  void admit_requests();
  void retransmit_expired();
  void transmit();
  void wait_for_wake(uint32_t seen_events);

  // Telemetry (telemetry.cpp).
  void register_handlers();
  void on_arm_status(const uint8_t* data, size_t len);
  void on_gripper_status(const uint8_t* data, size_t len);
  ArmStatus getArmStatus() const;
  GripperStatus getGripperStatus() const;

  // Streaming commands (streaming.cpp).
  void sendMitCommand(const float* q, const float* dq, const float* tau, const float* kp, const float* kd,
                      uint8_t control_mode);
  void sendMitCommand(const JointCommandPacket& packet);
  void sendPosVelCommand(const float* q, const float* dq, uint8_t enabled_mask);
  void sendVelocityCommand(const float* dq, uint8_t enabled_mask);
  void sendHybridCommand(const float* q, const float* dq_limit, const float* current_limit_norm,
                         uint8_t enabled_mask);
  void sendGripperCommand(float q, float dq, float tau, float kp, float kd, uint8_t control_mode);
  template <class Packet>
  void store_joint_command(Packet& slot, MotorControlMode kind, const Packet& command);

  // Blocking requests (requests.cpp).
  bool startSession(std::chrono::milliseconds timeout);
  bool stopSession(std::chrono::milliseconds timeout);
  bool homeAll(std::chrono::milliseconds timeout);
  bool clearFaults(std::chrono::milliseconds timeout);
  bool setZero(uint8_t joint_id, std::chrono::milliseconds timeout);
  bool setMotorControlMode(uint8_t joint_id, MotorControlMode mode, std::chrono::milliseconds timeout);
  MotorFeedbackArray getMotorFeedback(std::chrono::milliseconds timeout);
  template <class Response, class Request, class Result>
  Result request(Request packet, Result (*read_reply)(const uint8_t*, size_t),
                 std::chrono::milliseconds timeout, const char* log_name = nullptr);

  Config config;
  std::unique_ptr<ArmStack> stack;
  std::optional<Serial> serial;
  std::thread worker;
  pid_t worker_pid = 0;
  std::atomic<bool> running{false};
  bool tx_stalled = false;  // the head of tx_queue was refused by the port in the last cycle
  std::mutex job_mutex;
  std::deque<std::function<void()>> jobs;
  WakeEvent wake;
  std::mutex command_mutex;
  JointCommandPacket mit_command{};
  JointPosVelCommandPacket posvel_command{};
  JointVelocityCommandPacket velocity_command{};
  JointHybridCommandPacket hybrid_command{};
  uint8_t pending_kind = 0;  // 0 none, else the MotorControlMode of the slot to send
  mutable std::mutex status_mutex;
  ArmStatus arm_status{};
  ArmClock::time_point last_status_time{};
  uint16_t joint_seq = 0;
  ArmClock::time_point last_mit_time{};
  GripperStatus gripper_status{};
  uint16_t gripper_seq = 0;
  ArmClock::time_point last_gripper_time{};
};

}  // namespace movrek::usb
