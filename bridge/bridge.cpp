#include "bridge.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <movrek/usb/motor_feedback.hpp>
#include <movrek/usb/telemetry_stream.hpp>

#include "messages.hpp"
#include "ros2_types.h"

namespace movrek::bridge {
namespace {

using namespace std::chrono_literals;
using usb::kGripperMotor;
using usb::kJointCount;
using usb::kMotorCount;

// The MIT set-point the bridge streams.
constexpr uint8_t kMitWithGravity = usb::kControlMit | usb::kGravityCompensation;

constexpr auto kLongestWait = 100ms;  // how late a stop request may be noticed
constexpr auto kDiagnosticsPeriod = 250ms;
// A trajectory stamped up to this long ago (delivery, clocks a little apart) starts on arrival; one
// stamped earlier is refused rather than started part-way through.
constexpr auto kLateStamp = 100ms;

// The runner's set-points carry the joint gains of the command line, as joint commands do.
motion::RunnerConfig runner_config(const Options& options) {
  motion::RunnerConfig config;
  std::copy(options.kp.begin(), options.kp.end(), config.gains.kp.begin());
  std::copy(options.kd.begin(), options.kd.end(), config.gains.kd.begin());
  config.reflex = options.reflex;
  return config;
}

// The servo's set-points carry the command line's gains; it brakes when joint commands stop.
motion::ServoConfig servo_config(const Options& options) {
  motion::ServoConfig config;
  std::copy(options.kp.begin(), options.kp.end(), config.gains.kp.begin());
  std::copy(options.kd.begin(), options.kd.end(), config.gains.kd.begin());
  config.gripper_kp = options.gripper_kp;
  config.gripper_kd = options.gripper_kd;
  config.watchdog = options.command_timeout;
  config.reflex = options.reflex;
  return config;
}

// The contact monitor on the arm with the thresholds for the URDF (none, saying why, when there
// are none or the arm's torques at rest do not fit the model); unusable thresholds are an error.
std::unique_ptr<model::ContactMonitor> contact_monitor(const Options& options, const usb::Arm& arm) {
  if (!options.contact) return nullptr;
  model::ModelConfig config;
  config.urdf = options.urdf;
  const model::ThresholdChoice choice = model::thresholdsFor(config, options.contact_thresholds);
  if (!choice.refused.empty()) throw std::runtime_error("contact thresholds: " + choice.refused);
  if (!choice.thresholds) {
    log(choice.note);
    return nullptr;
  }
  auto loaded = model::Model::load(config);
  if (auto* reason = std::get_if<std::string>(&loaded)) throw std::runtime_error(*reason);
  auto started =
      model::ContactMonitor::start(arm, std::get<model::Model>(std::move(loaded)), *choice.thresholds);
  if (auto* reason = std::get_if<std::string>(&started))
    throw std::runtime_error("contact detection: " + *reason);
  auto monitor = std::get<std::unique_ptr<model::ContactMonitor>>(std::move(started));
  if (const std::string why = model::collisionAtRest(arm, *monitor); !why.empty()) {
    log(why);
    return nullptr;
  }
  return monitor;
}

// A one-point trajectory due this soon is a streamed target (a servo node's output), not a
// motion that ends at rest on its point.
constexpr auto kStreamedPointDue = 100ms;

}  // namespace

void log(const std::string& text) {
  const std::string line = "movrek-bridge: " + text + "\n";
  std::cerr.write(line.data(), std::streamsize(line.size()));
}

Bridge::Bridge(const Options& options, usb::Arm& arm)
    : options_(options),
      joint_names_(joint_names(options.joint_prefix)),
      arm_(arm),
      runner_(arm, runner_config(options)),
      link_(false) {
  if (options.joint_command == JointCommandMode::Servo) servo_.emplace(arm, servo_config(options));
  participant_ = checked(dds_create_participant(options.domain, nullptr, nullptr), "a participant");
  waitset_ = checked(dds_create_waitset(participant_), "a waitset");
  stop_waitset_ = checked(dds_create_waitset(participant_), "a waitset");
  create_endpoints();
  if (options.tf) model_topics_.emplace(participant_, options);
  if (!options.cameras.empty()) camera_topics_.emplace(participant_, options.cameras, log);
  contact_ = contact_monitor(options, arm);
  if (contact_)
    contact_->subscribe([this](const usb::ContactEstimate& estimate) { publish_contact(estimate); });
  log("arm " + options.device + " on DDS domain " + std::to_string(options.domain) + " as " +
      dds_topic_name(options.name_space, ""));
}

Bridge::~Bridge() {
  camera_topics_.reset();    // its threads write until they are joined
  contact_.reset();          // its thread publishes on the participant's writers
  dds_delete(participant_);  // and everything created in it
}

void Bridge::run(const std::atomic<bool>& stop) {
  std::thread service([this, &stop] { serve(stop); });
  std::thread telemetry([this, &stop] { publish_statuses(stop); });
  std::thread stops([this, &stop] { take_stops(stop); });
  while (!stop) {
    dds_waitset_wait(waitset_, nullptr, 0, dds_duration_t(until_next_check().count()));
    notice_stops();
    for (const auto& [reader, take] : readers_) (this->*take)(reader);
    hold_when_commands_stop();
  }
  wake_service_.notify_one();
  stops.join();
  telemetry.join();
  service.join();
}

// The main thread sleeps until a command arrives, the watchdog is due or a stop may be pending.
std::chrono::nanoseconds Bridge::until_next_check() const {
  std::chrono::nanoseconds wait = kLongestWait;
  if (streaming_) wait = std::min(wait, last_command_time_ + options_.command_timeout - Clock::now());
  return std::max(wait, std::chrono::nanoseconds(0));
}

// Every ArmStatus the client receives, from its telemetry stream: none is skipped when this
// thread is late, and it sleeps while there is nothing to read.
void Bridge::publish_statuses(const std::atomic<bool>& stop) {
  usb::TelemetryReader stream(arm_);
  std::vector<usb::TelemetryRecord> records(256);
  while (!stop) {
    const auto batch = stream.read(records, kLongestWait);
    if (batch.lost > 0)
      log("joint_states: " + std::to_string(batch.lost) +
          " records of the stream lost (publishing fell behind)");
    for (const auto& record : std::span(records).first(batch.count))
      if (record.is<usb::ArmStatus>()) publish_status(record.as<usb::ArmStatus>(), record.host_time_ns);
  }
}

void Bridge::take_stops(const std::atomic<bool>& stop) {
  while (!stop) {
    dds_waitset_wait(stop_waitset_, nullptr, 0, DDS_MSECS(kLongestWait.count()));
    for (const auto& [reader, take] : stop_readers_) (this->*take)(reader);
  }
}

void Bridge::take_emergency_stops(dds_entity_t reader) {
  take_each<std_msgs_msg_dds__Empty_>(reader, [this](const auto&, const dds_sample_info_t& info) {
    if (!seen_stops_.first_time(info)) return;
    {
      std::lock_guard lock(stop_mutex_);
      arm_.emergencyStop();
      take_over("emergency stop");
      ++stops_sent_;
    }
    log("emergency stop");
  });
}

// A stop ends a stream of joint commands: the watchdog has nothing left to hold.
void Bridge::notice_stops() {
  const uint64_t sent = stops_sent_;
  if (sent == stops_noticed_) return;
  stops_noticed_ = sent;
  streaming_ = gripper_streaming_ = false;
  last_refusal_.clear();
}

void Bridge::take_joint_commands(dds_entity_t reader) {
  take_each<sensor_msgs_msg_dds__JointState_>(reader, [this](const auto& message, const dds_sample_info_t&) {
    std::lock_guard no_stop_meanwhile(stop_mutex_);
    if (const char* reason = why_commands_wait()) return refuse_command(reason);
    const auto read = read_set_point(message, joint_names_);
    if (const auto* reason = std::get_if<std::string>(&read)) return refuse_command(*reason);
    const auto& set_point = std::get<SetPoint>(read);
    tool_streaming_ = false;
    if (servo_) {
      // Velocities all 0 (or none given) say nothing of how the target moves: the servo estimates it.
      std::array<double, kJointCount> velocities;
      std::copy_n(set_point.dq.begin(), kJointCount, velocities.begin());
      const bool moving = std::any_of(velocities.begin(), velocities.end(), [](double v) { return v != 0; });
      if (const std::string aborted =
              send_target(set_point, moving ? std::span<const double>(velocities) : std::span<const double>(),
                          "joint_command took over");
          !aborted.empty())
        refuse_command(aborted);
      return;
    }
    runner_.handOver("joint_command took over");  // the streamed command wins
    send_set_point(set_point);
    streaming_ = true;
    gripper_streaming_ = gripper_streaming_ || set_point.gripper;
    last_command_time_ = Clock::now();
    last_refusal_.clear();
  });
}

// A tool pose for the servo, by the joint commands' rules (the latest wins, nothing while a stop is
// latched or the link is down, the runner handed over), through the model's Cartesian tracker.
void Bridge::take_tool_targets(dds_entity_t reader) {
  take_each<geometry_msgs_msg_dds__PoseStamped_>(
      reader, [this](const auto& message, const dds_sample_info_t&) {
        const auto refuse_target = [this](const std::string& reason) {
          refuse("tool_target refused", "tool_target refused, not sent: " + reason);
        };
        if (!servo_) return refuse_target("tool targets need --joint-command servo");
        if (!model_topics_) return refuse_target("tool targets need the arm's model (not with --no-tf)");
        std::lock_guard no_stop_meanwhile(stop_mutex_);
        if (const char* reason = why_commands_wait()) return refuse_target(reason);
        const usb::ArmStatus status = arm_.getArmStatus();
        model::JointVector measured;
        std::copy_n(status.q, kJointCount, measured.begin());
        const auto target = model_topics_->jointTarget(message, measured, !(tool_streaming_ && streaming_));
        if (const auto* reason = std::get_if<std::string>(&target)) return refuse_target(*reason);
        SetPoint set_point;
        std::copy_n(std::get<model::JointVector>(target).begin(), kJointCount, set_point.q.begin());
        if (const std::string aborted = send_target(set_point, {}, "tool_target took over"); !aborted.empty())
          return refuse_target(aborted);
        tool_streaming_ = true;
      });
}

// Why no joint command may go out now, or nullptr. After a stop, no set-point from before it
// resumes; a command sent on a down link would wait in the client and go out stale after a replug.
// A bridge started (or restarted) while the arm is stopped has sent no stop of its own: the arm's
// own report keeps the latch until faults are cleared.
const char* Bridge::why_commands_wait() const {
  if (stops_cleared_ != stops_sent_) return "emergency stop, until a clear-faults request succeeds";
  if (!link_up_) return "link down";
  if (arm_.getArmStatus().mode == uint8_t(usb::FirmwareMode::EmergencyStop))
    return "emergency stop reported by the arm, until a clear-faults request succeeds";
  return nullptr;
}

// A trajectory replaces the running one from its first point: the runner plans it from where the
// running one is at the new one's start. Taken, it ends a stream of joint commands.
void Bridge::take_trajectories(dds_entity_t reader) {
  take_each<trajectory_msgs_msg_dds__JointTrajectory_>(reader, [this](const auto& message,
                                                                      const dds_sample_info_t& info) {
    if (!seen_trajectories_.first_time(info)) return;
    // A stop waits at most for this plan: a few microseconds a waypoint (the limits are checked at
    // each piece's extremes) and, when nothing runs, the next ArmStatus (at most link_timeout).
    std::lock_guard no_stop_meanwhile(stop_mutex_);
    if (const char* reason = why_commands_wait()) return refuse_trajectory(reason);
    const auto read = read_trajectory(message, joint_names_);
    if (const auto* reason = std::get_if<std::string>(&read)) return refuse_trajectory(*reason);
    const auto& trajectory = std::get<Trajectory>(read);
    if (servo_ && trajectory.waypoints.size() == 1) {
      const int64_t from_ns =
          trajectory.start_ns.value_or(nanoseconds_since_epoch(std::chrono::system_clock::now()));
      const auto due = std::chrono::nanoseconds(from_ns + int64_t(trajectory.waypoints[0].time_s * 1e9) -
                                                nanoseconds_since_epoch(std::chrono::system_clock::now()));
      if (due <= kStreamedPointDue) {
        const motion::Waypoint& point = trajectory.waypoints[0];
        SetPoint target;
        std::copy_n(point.positions.begin(), kJointCount, target.q.begin());
        if (const std::string aborted = send_target(target, point.velocities, "joint_trajectory took over");
            !aborted.empty())
          return refuse_trajectory(aborted);
        tool_streaming_ = false;
        last_refusal_.clear();
        return;
      }
    }
    std::optional<Clock::time_point> start;
    if (trajectory.start_ns) {
      const std::chrono::nanoseconds ahead(*trajectory.start_ns -
                                           nanoseconds_since_epoch(std::chrono::system_clock::now()));
      if (ahead < -kLateStamp)
        return refuse_trajectory("header.stamp is " +
                                 one_decimal(-std::chrono::duration<double>(ahead).count()) +
                                 " s in the past");
      if (ahead > ahead.zero()) start = Clock::now() + ahead;
    }
    // Checked and planned before the servo is handed over: a refused trajectory leaves it running.
    const auto hand_servo_over = [this] { servo_->handOver("joint_trajectory took over"); };
    if (const std::string reason =
            runner_.run(trajectory.waypoints, start, servo_ ? hand_servo_over : std::function<void()>());
        !reason.empty())
      return refuse_trajectory(reason);
    if (streaming_) end_stream(false);
    last_refusal_.clear();
  });
}

void Bridge::log_limited(std::string_view kind, const std::string& line) {
  std::lock_guard lock(log_mutex_);
  if (auto out = log_limit_.take(kind, line, Clock::now())) log(*out);
}

void Bridge::log_held_back() {
  std::lock_guard lock(log_mutex_);
  for (const std::string& line : log_limit_.due(Clock::now())) log(line);
}

// The same line again, as a stream of commands gives it, is logged once; different ones in a
// flood (a publisher of bad messages) once a second, with their count.
void Bridge::refuse(std::string_view kind, const std::string& line) {
  if (line == last_refusal_) return;
  last_refusal_ = line;
  log_limited(kind, line);
}

void Bridge::refuse_command(const std::string& reason) {
  refuse("joint_command refused", "joint_command refused, not sent: " + reason);
}

void Bridge::refuse_trajectory(const std::string& reason) {
  refuse("joint_trajectory refused", "joint_trajectory refused, not run: " + reason);
}

void Bridge::take_requests(dds_entity_t reader) {
  take_each<std_msgs_msg_dds__String_>(reader, [this](const auto& message, const dds_sample_info_t& info) {
    if (!seen_requests_.first_time(info)) return;
    {
      std::lock_guard lock(mutex_);
      pending_requests_.emplace_back(message.data ? message.data : "");
    }
    wake_service_.notify_one();
  });
}

void Bridge::hold_when_commands_stop() {
  if (!streaming_ || Clock::now() - last_command_time_ < options_.command_timeout) return;
  if (servo_) {  // its own watchdog brakes to rest, then the firmware holds its last set-point
    streaming_ = gripper_streaming_ = false;
    log("joint_command: none for " + std::to_string(options_.command_timeout.count()) +
        " ms, braking to rest and holding");
    return;
  }
  bool held;
  {
    std::lock_guard no_stop_meanwhile(stop_mutex_);
    held = end_stream(true);
  }
  if (held)
    log("joint_command: none for " + std::to_string(options_.command_timeout.count()) +
        " ms, holding the measured position");
}

// A set-point is never kept alive: when a stream of joint commands ends, the gripper (if it was
// commanded) and the joints (unless a trajectory takes them) hold where they are measured, unless
// commands are waiting anyway. True when the hold went out.
bool Bridge::end_stream(bool hold_joints) {
  streaming_ = false;
  SetPoint hold;
  hold.gripper = std::exchange(gripper_streaming_, false);
  if (why_commands_wait()) return false;
  const usb::ArmStatus status = arm_.getArmStatus();
  std::copy_n(status.q, kJointCount, hold.q.begin());
  hold.q[kGripperMotor] = status.gripper.q;
  send_set_point(hold, hold_joints);
  return true;
}

void Bridge::take_over(const std::string& reason) {
  runner_.handOver(reason);
  if (servo_) servo_->handOver(reason);
}

// A target for the servo: the six joints, the gripper when named, the velocities when known. Once
// the servo has taken it, and only then, a running trajectory ends (`takes_over` its reason).
// "" when the servo took the target; otherwise why not, for the sender's own refusal line.
std::string Bridge::send_target(const SetPoint& target, std::span<const double> velocities,
                                const char* takes_over) {
  std::array<double, kJointCount> positions;
  std::copy_n(target.q.begin(), kJointCount, positions.begin());
  std::optional<double> gripper;
  if (target.gripper) gripper = target.q[kGripperMotor];
  std::array<double, kJointCount> torques;  // effort: feed-forward, as raw commands carry it
  std::copy_n(target.tau.begin(), kJointCount, torques.begin());
  const motion::ServoTarget taken =
      servo_->send(positions, gripper, velocities, torques, [&] { runner_.handOver(takes_over); });
  if (!taken.aborted.empty()) return "the servo had stopped: " + taken.aborted;
  streaming_ = true;
  gripper_streaming_ = gripper_streaming_ || target.gripper;
  last_command_time_ = Clock::now();
  last_refusal_.clear();
  return {};
}

void Bridge::send_set_point(const SetPoint& set_point, bool joints) {
  if (joints)
    arm_.sendMitCommand(set_point.q.data(), set_point.dq.data(), set_point.tau.data(), options_.kp.data(),
                        options_.kd.data(), kMitWithGravity);
  if (set_point.gripper)
    arm_.sendGripperCommand(set_point.q[kGripperMotor], set_point.dq[kGripperMotor],
                            set_point.tau[kGripperMotor], options_.gripper_kp, options_.gripper_kd,
                            usb::kControlMit);
}

void Bridge::publish_status(const usb::ArmStatus& status, int64_t received_ns) {
  if (status.mode != last_mode_) {
    last_mode_ = status.mode;
    {
      std::lock_guard lock(mutex_);
      diagnostics_due_ = true;
    }
    wake_service_.notify_one();
  }

  std::array<double, kMotorCount> position, velocity, effort;
  std::copy_n(status.q, kJointCount, position.begin());
  std::copy_n(status.dq, kJointCount, velocity.begin());
  std::copy_n(status.tau, kJointCount, effort.begin());
  position[kGripperMotor] = status.gripper.q;
  velocity[kGripperMotor] = status.gripper.dq;
  effort[kGripperMotor] = status.gripper.tau;
  std::array<const char*, kMotorCount> names;
  std::transform(joint_names_.begin(), joint_names_.end(), names.begin(),
                 [](auto& name) { return name.c_str(); });
  sensor_msgs_msg_dds__JointState_ message{};
  message.header.stamp = stamp_at(received_ns);
  message.header.frame_id = const_cast<char*>("");
  message.name = borrowed<dds_sequence_string>(const_cast<char**>(names.data()), kMotorCount);
  message.position = borrowed<dds_sequence_double>(position.data(), kMotorCount);
  message.velocity = borrowed<dds_sequence_double>(velocity.data(), kMotorCount);
  message.effort = borrowed<dds_sequence_double>(effort.data(), kMotorCount);
  dds_write(joint_states_, &message);
  if (model_topics_) model_topics_->publish(status, received_ns);
}

// On the contact monitor's thread, for each estimate: the external efforts, and the joints flagged
// kept for the next diagnostics. Stamped when published, right after the estimate was made.
void Bridge::publish_contact(const usb::ContactEstimate& estimate) {
  contact_seen_ |= estimate.contact_mask;
  collision_seen_ |= estimate.collision_mask;
  std::array<double, kJointCount> effort;
  std::copy_n(estimate.external_torque, kJointCount, effort.begin());
  std::array<const char*, kJointCount> names;
  std::transform(joint_names_.begin(), joint_names_.begin() + kJointCount, names.begin(),
                 [](auto& name) { return name.c_str(); });
  sensor_msgs_msg_dds__JointState_ message{};
  message.header.stamp = stamp_now();
  message.header.frame_id = const_cast<char*>("");
  message.name = borrowed<dds_sequence_string>(const_cast<char**>(names.data()), kJointCount);
  message.effort = borrowed<dds_sequence_double>(effort.data(), kJointCount);
  dds_write(external_effort_, &message);
}

void Bridge::serve(const std::atomic<bool>& stop) {
  while (!stop) {
    std::optional<std::string> request;
    bool diagnostics_due = false;
    {
      std::unique_lock lock(mutex_);
      // Until the diagnostics are due, and no longer than the reconnect and stop checks allow.
      const auto wait = std::clamp<Clock::duration>(last_diagnostics_ + kDiagnosticsPeriod - Clock::now(),
                                                    Clock::duration::zero(), kLongestWait);
      wake_service_.wait_for(lock, wait,
                             [&] { return stop || !pending_requests_.empty() || diagnostics_due_; });
      if (!pending_requests_.empty()) {
        request = std::move(pending_requests_.front());
        pending_requests_.pop_front();
      }
      diagnostics_due = std::exchange(diagnostics_due_, false);
    }
    if (request) run_request(*request);
    log_held_back();
    const bool link_changed = keep_link();
    if (request || diagnostics_due || link_changed || Clock::now() - last_diagnostics_ >= kDiagnosticsPeriod)
      publish_diagnostics();
  }
}

void Bridge::reply(const std::string& text, std::string_view flood_kind) {
  std_msgs_msg_dds__String_ message{const_cast<char*>(text.c_str())};
  dds_write(replies_, &message);
  if (flood_kind.empty())
    log("request " + text);
  else
    log_limited(flood_kind, "request " + text);
}

// A link that stays down is closed and opened again every second until the device is back;
// the session is restarted when it comes back. The main thread learns of a down link here first,
// a reconnect period before the client is closed.
bool Bridge::keep_link() {
  const usb::LinkKeeper::Change change = link_.check(arm_);
  if (change == usb::LinkKeeper::Change::None) return false;
  const bool up = change == usb::LinkKeeper::Change::Back;
  link_up_ = up;
  log(up ? "link up" : "link down");
  if (!up) take_over("link down");  // one waiting for its start would start after a replug
  if (up && session_wanted_ && !arm_.startSession(kRequestTimeout)) log("the arm did not start a session");
  return true;
}

// Reads the arm (the motor feedback only while the link is up) and publishes its DiagnosticStatus.
void Bridge::publish_diagnostics() {
  last_diagnostics_ = Clock::now();
  ArmReadings readings;
  readings.link_up = link_up_;
  if (readings.link_up && arm_.isConnected()) {
    const usb::MotorFeedbackArray feedback = arm_.getMotorFeedback(200ms);
    if (usb::motorFeedbackAnswered(feedback)) readings.feedback = feedback;
  }
  readings.status = arm_.getArmStatus();  // after the feedback's round trip, as new
  readings.trajectory = trajectory_state();
  if (contact_)
    readings.contact =
        ContactReadings{contact_->latest(), contact_seen_.exchange(0), collision_seen_.exchange(0)};
  ArmDiagnostics report = arm_diagnostics(readings, {options_.name_space, options_.device, joint_names_});

  std::vector<diagnostic_msgs_msg_dds__KeyValue_> values;
  for (auto& [key, value] : report.values) values.push_back({key.data(), value.data()});
  diagnostic_msgs_msg_dds__DiagnosticStatus_ arm_state{};
  arm_state.level = report.level;
  arm_state.name = report.name.data();
  arm_state.message = report.message.data();
  arm_state.hardware_id = report.hardware_id.data();
  arm_state.values = borrowed<dds_sequence_diagnostic_msgs_msg_dds__KeyValue_>(values.data(), values.size());
  diagnostic_msgs_msg_dds__DiagnosticArray_ message{};
  message.header.stamp = stamp_now();
  message.header.frame_id = const_cast<char*>("");
  message.status = borrowed<dds_sequence_diagnostic_msgs_msg_dds__DiagnosticStatus_>(&arm_state, 1);
  dds_write(diagnostics_, &message);
}

// The runner's state, as the diagnostics report it ("running", "done", "aborted: REASON", ...). The
// end of a trajectory is logged when the diagnostics first see it.
std::string Bridge::trajectory_state() {
  const motion::MotionStatus status = runner_.status();
  std::string state = motion::stateName(status.state);
  if (!status.reason.empty()) state += ": " + status.reason;
  const bool ended = status.state == motion::MotionState::Done ||
                     status.state == motion::MotionState::Stopped ||
                     status.state == motion::MotionState::Aborted;
  if (ended && state != last_trajectory_state_) log("joint_trajectory " + state);
  last_trajectory_state_ = state;
  return state;
}

}  // namespace movrek::bridge
