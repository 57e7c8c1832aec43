// One arm on DDS: the topics, the main loop and the service thread.
//
// The main thread waits on the command readers, passes commands to the arm at once and runs the
// command watchdog. The telemetry thread sleeps until the client receives an ArmStatus and
// publishes each one. The service thread runs everything that blocks: requests, the motor
// feedback behind the diagnostics, and reconnecting a lost link. The Arm's methods are
// thread-safe.
#pragma once

#include <dds/dds.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include <movrek/usb/arm.hpp>

#include "options.hpp"

namespace movrek::bridge {

class Bridge {
 public:
  // Creates the DDS entities; throws std::runtime_error when DDS refuses.
  Bridge(const Options& options, usb::Arm& arm);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Returns once `stop` is set, with the service thread joined.
  void run(const std::atomic<bool>& stop);

 private:
  using Clock = std::chrono::steady_clock;

  // Main thread.
  void take_emergency_stops();
  void take_joint_commands();
  void take_requests();
  void hold_when_commands_stop();
  std::chrono::nanoseconds until_next_check() const;
  void send_mit(const float* q, const float* dq, const float* tau);

  // Telemetry thread.
  void publish_statuses(const std::atomic<bool>& stop);
  void publish_status(const usb::ArmStatus& status);

  // Service thread.
  void serve(const std::atomic<bool>& stop);
  void run_request(const std::string& text);
  bool keep_link();  // true when the link changed
  void publish_diagnostics();
  void reply(const std::string& text);

  const Options options_;
  usb::Arm& arm_;
  dds_entity_t participant_ = 0;
  dds_entity_t waitset_ = 0;
  dds_entity_t joint_states_ = 0, diagnostics_ = 0, replies_ = 0;         // writers
  dds_entity_t joint_commands_ = 0, emergency_stops_ = 0, requests_ = 0;  // readers

  // Main thread only.
  bool streaming_ = false;
  Clock::time_point last_command_time_;

  // Telemetry thread only.
  uint8_t last_mode_ = 0;

  // Main thread to service thread.
  std::mutex mutex_;
  std::condition_variable wake_service_;
  std::deque<std::string> pending_requests_;
  bool diagnostics_due_ = false;

  // Service thread only.
  bool link_up_ = false;
  bool session_wanted_ = true;  // restarted after a reconnect unless a request stopped it
  Clock::time_point last_diagnostics_, last_reconnect_;
};

}  // namespace movrek::bridge
