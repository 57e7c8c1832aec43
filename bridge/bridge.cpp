#include "bridge.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <movrek/usb/arm_status_wait.hpp>

#include "joint_command.hpp"
#include "ros2_types.h"

namespace movrek::bridge {
namespace {

using namespace std::chrono_literals;

// The MIT set-point the bridge streams.
constexpr uint8_t kMitWithGravity = usb::kControlMit | usb::kGravityCompensation;

constexpr auto kLongestWait = 100ms;  // how late a stop request may be noticed
constexpr auto kRequestTimeout = 1000ms;
constexpr auto kDiagnosticsPeriod = 250ms;
constexpr auto kReconnectPeriod = 1s;

// One write per line: lines from both threads stay whole.
void log(const std::string& text) {
  const std::string line = "movrek-bridge: " + text + "\n";
  std::cerr.write(line.data(), std::streamsize(line.size()));
}

dds_entity_t checked(dds_entity_t entity, const std::string& what) {
  if (entity < 0) throw std::runtime_error("DDS cannot create " + what + ": " + dds_strretcode(entity));
  return entity;
}

// sensor_data: best effort, keep last 1 (ROS 2's sensor-data profile); otherwise ROS 2's default,
// reliable, keep last 10.
struct Qos {
  explicit Qos(bool sensor_data) : qos(dds_create_qos()) {
    dds_qset_reliability(qos, sensor_data ? DDS_RELIABILITY_BEST_EFFORT : DDS_RELIABILITY_RELIABLE,
                         DDS_MSECS(100));
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, sensor_data ? 1 : 10);
  }
  ~Qos() { dds_delete_qos(qos); }
  Qos(const Qos&) = delete;
  Qos& operator=(const Qos&) = delete;
  dds_qos_t* qos;
};

builtin_interfaces_msg_dds__Time_ stamp_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return {int32_t(ns / 1'000'000'000), uint32_t(ns % 1'000'000'000)};
}

// A sequence over memory the caller keeps alive until the write returns.
template <class Sequence, class Element>
Sequence borrowed(Element* data, size_t count) {
  return Sequence{uint32_t(count), uint32_t(count), data, false};
}

template <class Message, class Handle>
void take_each(dds_entity_t reader, Handle&& handle) {
  void* sample = nullptr;
  dds_sample_info_t info;
  while (dds_take(reader, &sample, &info, 1, 1) > 0) {
    if (info.valid_data) handle(*static_cast<const Message*>(sample));
    dds_return_loan(reader, &sample, 1);
    sample = nullptr;
  }
}

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

std::string one_decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::optional<usb::MotorControlMode> control_mode_named(const std::string& name) {
  if (name == "mit") return usb::MotorControlMode::MIT;
  if (name == "posvel") return usb::MotorControlMode::POSVEL;
  if (name == "vel") return usb::MotorControlMode::VEL;
  if (name == "hybrid") return usb::MotorControlMode::HYBRID;
  return std::nullopt;
}

}  // namespace

Bridge::Bridge(const Options& options, usb::Arm& arm) : options_(options), arm_(arm) {
  participant_ = checked(dds_create_participant(options.domain, nullptr, nullptr), "a participant");
  const std::string prefix = "rt/" + options.name_space + "/";
  const Qos sensor_data(true), reliable(false);
  auto endpoint = [&](bool writer, const dds_topic_descriptor_t& type, const char* name, const Qos& qos) {
    const std::string topic_name = prefix + name;
    const dds_entity_t topic =
        checked(dds_create_topic(participant_, &type, topic_name.c_str(), nullptr, nullptr), topic_name);
    return checked(writer ? dds_create_writer(participant_, topic, qos.qos, nullptr)
                          : dds_create_reader(participant_, topic, qos.qos, nullptr),
                   topic_name);
  };
  joint_states_ = endpoint(true, sensor_msgs_msg_dds__JointState__desc, "joint_states", sensor_data);
  diagnostics_ = endpoint(true, diagnostic_msgs_msg_dds__DiagnosticArray__desc, "diagnostics", reliable);
  replies_ = endpoint(true, std_msgs_msg_dds__String__desc, "reply", reliable);
  joint_commands_ = endpoint(false, sensor_msgs_msg_dds__JointState__desc, "joint_command", sensor_data);
  emergency_stops_ = endpoint(false, std_msgs_msg_dds__Empty__desc, "emergency_stop", reliable);
  requests_ = endpoint(false, std_msgs_msg_dds__String__desc, "request", reliable);

  waitset_ = checked(dds_create_waitset(participant_), "a waitset");
  for (dds_entity_t reader : {joint_commands_, emergency_stops_, requests_})
    dds_waitset_attach(waitset_, checked(dds_create_readcondition(reader, DDS_ANY_STATE), "a condition"), 0);
  log("arm " + options.device + " on DDS domain " + std::to_string(options.domain) + " as " + prefix);
}

Bridge::~Bridge() {
  dds_delete(participant_);  // and everything created in it
}

void Bridge::run(const std::atomic<bool>& stop) {
  std::thread service([this, &stop] { serve(stop); });
  std::thread telemetry([this, &stop] { publish_statuses(stop); });
  while (!stop) {
    dds_waitset_wait(waitset_, nullptr, 0, dds_duration_t(until_next_check().count()));
    take_emergency_stops();  // first: nothing delays an emergency stop
    take_joint_commands();
    take_requests();
    hold_when_commands_stop();
  }
  wake_service_.notify_one();
  telemetry.join();
  service.join();
}

// The main thread sleeps until a command arrives, the watchdog is due or a stop may be pending.
std::chrono::nanoseconds Bridge::until_next_check() const {
  std::chrono::nanoseconds wait = kLongestWait;
  if (streaming_) wait = std::min(wait, last_command_time_ + options_.command_timeout - Clock::now());
  return std::max(wait, std::chrono::nanoseconds(0));
}

// Every ArmStatus the client receives, as it arrives: the thread sleeps in between.
void Bridge::publish_statuses(const std::atomic<bool>& stop) {
  uint64_t seen = 0;
  while (!stop) {
    usb::ArmStatus status;
    const uint64_t newest = usb::waitForArmStatus(arm_, seen, status, kLongestWait);
    if (newest == seen) continue;
    seen = newest;
    publish_status(status);
  }
}

void Bridge::take_emergency_stops() {
  take_each<std_msgs_msg_dds__Empty_>(emergency_stops_, [this](const auto&) {
    arm_.emergencyStop();
    streaming_ = false;
    log("emergency stop");
  });
}

void Bridge::take_joint_commands() {
  take_each<sensor_msgs_msg_dds__JointState_>(joint_commands_, [this](const auto& message) {
    const auto read = read_set_point(message);
    if (const auto* reason = std::get_if<std::string>(&read)) {
      log("joint_command refused, not sent: " + *reason);
      return;
    }
    const auto& set_point = std::get<SetPoint>(read);
    send_mit(set_point.q.data(), set_point.dq.data(), set_point.tau.data());
    streaming_ = true;
    last_command_time_ = Clock::now();
  });
}

void Bridge::take_requests() {
  take_each<std_msgs_msg_dds__String_>(requests_, [this](const auto& message) {
    {
      std::lock_guard lock(mutex_);
      pending_requests_.emplace_back(message.data ? message.data : "");
    }
    wake_service_.notify_one();
  });
}

// A set-point is never kept alive: once commands stop, the joints hold where they are.
void Bridge::hold_when_commands_stop() {
  if (!streaming_ || Clock::now() - last_command_time_ < options_.command_timeout) return;
  streaming_ = false;
  const usb::ArmStatus status = arm_.getArmStatus();
  float q[6];
  for (int j = 0; j < 6; ++j) q[j] = status.q[j];
  const float zeros[6] = {};
  send_mit(q, zeros, zeros);
  log("joint_command: none for " + std::to_string(options_.command_timeout.count()) +
      " ms, holding the measured position");
}

void Bridge::send_mit(const float* q, const float* dq, const float* tau) {
  arm_.sendMitCommand(q, dq, tau, options_.kp.data(), options_.kd.data(), kMitWithGravity);
}

void Bridge::publish_status(const usb::ArmStatus& status) {
  if (status.mode != last_mode_) {
    last_mode_ = status.mode;
    {
      std::lock_guard lock(mutex_);
      diagnostics_due_ = true;
    }
    wake_service_.notify_one();
  }

  double position[7], velocity[7], effort[7];
  for (int j = 0; j < 6; ++j) {
    position[j] = status.q[j];
    velocity[j] = status.dq[j];
    effort[j] = status.tau[j];
  }
  position[6] = status.gripper.q;
  velocity[6] = status.gripper.dq;
  effort[6] = status.gripper.tau;
  sensor_msgs_msg_dds__JointState_ message{};
  message.header.stamp = stamp_now();
  message.header.frame_id = const_cast<char*>("");
  message.name = borrowed<dds_sequence_string>(const_cast<char**>(kJointNames.data()), kJointNames.size());
  message.position = borrowed<dds_sequence_double>(position, 7);
  message.velocity = borrowed<dds_sequence_double>(velocity, 7);
  message.effort = borrowed<dds_sequence_double>(effort, 7);
  dds_write(joint_states_, &message);
}

void Bridge::serve(const std::atomic<bool>& stop) {
  last_reconnect_ = Clock::now();
  while (!stop) {
    std::optional<std::string> request;
    bool diagnostics_due = false;
    {
      std::unique_lock lock(mutex_);
      wake_service_.wait_for(lock, 100ms,
                             [&] { return stop || !pending_requests_.empty() || diagnostics_due_; });
      if (!pending_requests_.empty()) {
        request = std::move(pending_requests_.front());
        pending_requests_.pop_front();
      }
      diagnostics_due = std::exchange(diagnostics_due_, false);
    }
    if (request) run_request(*request);
    const bool link_changed = keep_link();
    if (request || diagnostics_due || link_changed || Clock::now() - last_diagnostics_ >= kDiagnosticsPeriod)
      publish_diagnostics();
  }
}

// Replies "TEXT: ok, T ms", "TEXT: failed, T ms" or "TEXT: unknown request".
void Bridge::run_request(const std::string& text) {
  std::istringstream words(text);
  std::string verb, mode_name, extra;
  int joint = -1;
  words >> verb;
  const bool is_mode = verb == "mode" && words >> joint >> mode_name;
  const auto mode = control_mode_named(mode_name);
  if (words >> extra || (verb == "mode" && !(is_mode && joint >= 0 && joint < 6 && mode))) verb.clear();

  const auto start = Clock::now();
  std::optional<bool> ok;
  if (verb == "home") {
    ok = arm_.homeAll(kRequestTimeout);
  } else if (verb == "clear_faults") {
    ok = arm_.clearFaults(kRequestTimeout);
  } else if (verb == "session_start") {
    session_wanted_ = true;
    ok = arm_.startSession(kRequestTimeout);
  } else if (verb == "session_stop") {
    session_wanted_ = false;
    ok = arm_.stopSession(kRequestTimeout);
  } else if (verb == "mode") {
    ok = arm_.setMotorControlMode(uint8_t(joint), *mode, kRequestTimeout);
  }
  if (!ok) return reply(text + ": unknown request");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  reply(text + ": " + (*ok ? "ok" : "failed") + ", " + one_decimal(ms) + " ms");
}

void Bridge::reply(const std::string& text) {
  std_msgs_msg_dds__String_ message{const_cast<char*>(text.c_str())};
  dds_write(replies_, &message);
  log("request " + text);
}

// A link that stays down is closed and opened again every second until the device is back;
// the session is restarted when it comes back.
bool Bridge::keep_link() {
  const bool up = arm_.isConnected();
  if (up != link_up_) {
    link_up_ = up;
    log(up ? "link up" : "link down");
    if (up && session_wanted_ && !arm_.startSession(kRequestTimeout)) log("the arm did not start a session");
    return true;
  }
  if (!up && Clock::now() - last_reconnect_ >= kReconnectPeriod) {
    last_reconnect_ = Clock::now();
    arm_.disconnect();
    arm_.connect();
  }
  return false;
}

// One DiagnosticStatus: link, firmware mode, enable and fault bits and temperatures from the
// motor feedback (bit i is motor i, the gripper is bit 6); "unknown" while the arm does not answer.
void Bridge::publish_diagnostics() {
  last_diagnostics_ = Clock::now();
  const bool feedback_ok = link_up_ && arm_.isConnected();
  const usb::MotorFeedbackArray feedback =
      feedback_ok ? arm_.getMotorFeedback(200ms) : usb::MotorFeedbackArray{};
  const usb::ArmStatus status = arm_.getArmStatus();  // after the feedback's round trip, as new
  // An answer numbers its motors; the all-zero value that stands for no answer does not.
  const bool answered = feedback.motors[6].joint_id() == 6;
  unsigned enabled = 0, faults = 0;
  for (const auto& motor : feedback.motors) {
    enabled |= unsigned(motor.enabled()) << motor.joint_id();
    faults |= unsigned(motor.device_status() != 0) << motor.joint_id();
  }
  const std::string mode =
      status.mode < std::size(usb::kFirmwareModeNames) ? usb::kFirmwareModeNames[status.mode]
                                                        : std::to_string(status.mode);
  std::vector<std::pair<std::string, std::string>> entries{
      {"link", link_up_ ? "up" : "down"},
      {"mode", link_up_ ? mode : "unknown"},
      {"enabled_mask", answered ? hex(enabled) : "unknown"},
      {"fault_mask", answered ? hex(faults) : "unknown"},
  };
  for (size_t motor = 0; motor < kJointNames.size(); ++motor)
    entries.emplace_back(std::string("temperature ") + kJointNames[motor],
                         answered ? one_decimal(feedback.motors[motor].temp_c) : "unknown");

  const bool healthy = link_up_ && usb::FirmwareMode(status.mode) != usb::FirmwareMode::EmergencyStop &&
                       (!answered || faults == 0);
  std::string summary = link_up_ ? "link up, " + mode : "link down";
  if (answered && faults != 0) summary += ", faults " + hex(faults);
  std::vector<diagnostic_msgs_msg_dds__KeyValue_> values;
  for (auto& [key, value] : entries) values.push_back({key.data(), value.data()});
  const std::string name = options_.name_space + ": arm";
  diagnostic_msgs_msg_dds__DiagnosticStatus_ arm_state{};
  arm_state.level = healthy ? 0 : 2;  // OK or ERROR
  arm_state.name = const_cast<char*>(name.c_str());
  arm_state.message = summary.data();
  arm_state.hardware_id = const_cast<char*>(options_.device.c_str());
  arm_state.values = borrowed<dds_sequence_diagnostic_msgs_msg_dds__KeyValue_>(values.data(), values.size());
  diagnostic_msgs_msg_dds__DiagnosticArray_ message{};
  message.header.stamp = stamp_now();
  message.header.frame_id = const_cast<char*>("");
  message.status = borrowed<dds_sequence_diagnostic_msgs_msg_dds__DiagnosticStatus_>(&arm_state, 1);
  dds_write(diagnostics_, &message);
}

}  // namespace movrek::bridge
