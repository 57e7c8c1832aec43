// Private state of one Arm: the connection (protocol stack, serial port, worker thread),
// the job queue that caller threads hand work through, the latest joint command, and the
// telemetry: the stream of everything received and written, and the latest-status cache.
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
#include <system_error>
#include <thread>
#include <variant>

#include "arm/seq_ring.hpp"
#include "arm/telemetry_stream.hpp"
#include "arm/wake_event.hpp"
#include "arm/written_frames.hpp"
#include "movrek/usb/arm.hpp"
#include "movrek/usb/serial.hpp"
#include "protocol/frame.hpp"
#include "protocol/protocol_stack.hpp"
#include "serial/output_queue.hpp"

namespace movrek::usb {

using ArmClock = std::chrono::steady_clock;
using ArmStack = CatalogueStack<ArmClock>;

// The latest joint command a caller stored: one of the four kinds, which share one slot, so a
// kind stored later replaces an earlier one that was not sent yet.
using JointCommand = std::variant<JointCommandPacket, JointPosVelCommandPacket, JointVelocityCommandPacket,
                                  JointHybridCommandPacket>;

int64_t host_time_ns(ArmClock::time_point time);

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
  // Gripper commands queued while no connection is up coalesce into the newest, in place.
  void post_gripper_job(const GripperCommandPacket& packet);
  void emergencyStop();
  // The worker thread exists only in the process that started it, not in a forked child.
  bool in_forked_child() const;

  // Every frame goes to the port through here (worker only). A write that times out may leave the
  // first bytes of its frame on the line: the device's parser may then wait inside that frame's
  // declared length, and the output queue is full of what the device has not read yet.
  std::error_code write_to_port(std::span<const uint8_t> frame, bool command);
  // Fire-and-forget frames (worker only): the record framed with sequence byte 0 and written
  // straight to the port, never queued or repeated here; once written it joins the stream.
  template <class Packet>
  std::error_code send_direct(const Packet& packet) {
    const auto frame = frame_packet(packet);
    const std::error_code error = write_to_port(frame, true);
    if (!error) telemetry.append(packet, host_time_ns(ArmClock::now()));
    return error;
  }
  // Gripper frames behind a write that timed out in the same cycle are dropped at once, so a
  // congested port delays what follows by one write time-out, not one per frame; so are those
  // ahead of an emergency stop on a congested port, whose queue the stop discards anyway.
  void send_gripper_command(const GripperCommandPacket& packet);
  void count_dropped_command(const std::error_code& error);
  // Bytes the driver still holds of what was written (0 on a closed port or one whose driver
  // cannot say, such as a pseudo-terminal).
  size_t queued_output() const;

  // The emergency stop (emergency_stop.cpp): a latch held until the stop is on the line whole.
  void take_emergency_stop(uint64_t number);
  void drop_held_joint_command();
  void send_emergency_stop();
  bool port_congested() const;
  void discard_stale_output();
  bool stop_waiting() const { return stops_requested.load(std::memory_order_relaxed) != stops_taken; }
  void write_stop_before_close();
  void keep_stop_if_undrained();

  // The worker's cycle (worker.cpp).
  void worker_loop();
  void run_jobs();
  void send_pending_command();
  void receive();
  void admit_requests();
  void retransmit_expired();
  void transmit();
  void wait_for_wake(uint32_t seen_events);
  bool port_usable() const { return serial && serial->is_open(); }
  // Completes every request the session holds with a failure: they can no longer be answered.
  void fail_requests();

  // Telemetry (telemetry.cpp).
  void register_handlers();
  void on_arm_status(const uint8_t* data, size_t len);
  void on_gripper_status(const uint8_t* data, size_t len);
  ArmStatus getArmStatus() const;
  GripperStatus getGripperStatus() const;
  uint64_t wait_for_arm_status(uint64_t seen, ArmStatus& status, std::chrono::milliseconds timeout) const;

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
  void store_joint_command(JointCommand& command);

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
  // Engaged and reset only by connect() and disconnect(), under port_mutex, which isConnected()
  // takes on any thread; the worker reads it unlocked, since it runs only while it is engaged.
  mutable std::mutex port_mutex;
  std::optional<Serial> serial;
  std::thread worker;
  pid_t worker_pid = 0;
  std::atomic<bool> running{false};

  // The worker's own state, kept across connections.
  bool tx_stalled = false;              // the head of tx_queue was refused by the port in the last cycle
  bool write_timed_out = false;         // a write of this cycle's job step timed out
  bool emergency_stop_pending = false;  // an emergency stop still to be written, first in line
  uint64_t pending_stop_number = 0;     // which emergencyStop() call it answers
  uint64_t stops_taken = 0;             // the newest emergencyStop() call the worker has taken
  // A write timed out or output was discarded: the device's parser may be inside a cut frame's
  // declared length. The next emergency stop is followed by kMaxFrameSize bytes without a start
  // byte, which run out any such length and leave the stop to be found on the rescan.
  bool line_may_hold_cut_frame = false;
  bool timed_out_since_discard = false;  // a write has timed out since output was last discarded
  ArmClock::time_point last_write_timeout{};
  // A streaming frame (the joint command slot's newest, or the gripper command at the head of the
  // jobs) is written only while the driver's output queue is empty, so that a device that stops
  // reading never has more than one of them waiting ahead of a stop. While one is held the worker
  // looks again every kHeldOutputRecheck: nothing wakes it when the queue drains.
  bool joint_command_held = false;
  static constexpr auto kHeldOutputRecheck = std::chrono::microseconds(250);
  WrittenFrames written_frames;
  uint64_t bytes_since_stop = 0;      // written whole since the last emergency stop
  uint64_t joint_commands_taken = 0;  // joint commands the worker has taken from the slot

  struct Job {
    std::function<void()> run;
    bool gripper = false;  // a gripper command, which one queued after it may replace
  };
  std::mutex job_mutex;
  std::deque<Job> jobs;
  // The gripper command at the head waits for the output queue to empty. Written by the worker
  // under job_mutex, read by callers under it and by the worker.
  bool gripper_held = false;
  // Caller threads read it to coalesce gripper commands: false from disconnect() and from the
  // moment the worker finds the device gone, until connect().
  std::atomic<bool> link_up{false};
  // emergencyStop() calls, and the newest of them written to the port whole; disconnect() waits
  // for the one written, briefly, before it closes the port.
  std::atomic<uint64_t> stops_requested{0};
  std::atomic<uint64_t> stops_written{0};
  PortWakeEvent wake;  // jobs and joint commands notify it; the worker also wakes for the port's bytes
  OutputQueue* output_queue = &driver_output_queue();  // replaced only before connect(), by tests

  // Callers' side of the streaming commands. command_mutex orders callers among themselves (the
  // dt_us rule, the counters, one writer for the slot); the worker never takes it, so a caller
  // never waits for the worker.
  std::mutex command_mutex;
  SeqRing<JointCommand, 4> joint_command_slot;  // the newest is the one to send
  uint16_t joint_seq = 0;
  ArmClock::time_point last_mit_time{};
  uint16_t gripper_seq = 0;
  ArmClock::time_point last_gripper_time{};

  // Telemetry: written by the worker, read by anyone without a lock.
  detail::TelemetryRing telemetry;
  detail::HostRecords host_records;        // taken into `telemetry` every worker cycle
  SeqRing<ArmStatus, 4> arm_status_cache;  // written() counts the ArmStatus records received
  SeqRing<GripperStatus, 4> gripper_status_cache;
  std::atomic<int64_t> last_status_ns{0};  // this connection's latest ArmStatus; 0 before one
  mutable WakeEvent arm_status_arrived;
};

}  // namespace movrek::usb
