// One arm on DDS: the topics, the main loop and the service thread.
//
// The stop thread waits on the emergency_stop readers alone and sends each stop at once, whatever
// the main thread is doing. The main thread waits on the other command readers, passes commands to
// the arm at once, hands trajectories to the motion runner and runs the command watchdog. From the
// check that no stop holds commands back to the hand-over to the arm, servo or runner, it holds the
// lock the stop thread sends under: a command or trajectory taken, or still being planned, when a
// stop arrives is refused or ended before the stop goes out, never started after it. The runner's own thread
// sends a trajectory's set-points. The telemetry thread sleeps until the client receives an ArmStatus and
// publishes each one. The service thread runs everything that blocks: requests, the motor
// feedback behind the diagnostics, and reconnecting a lost link. The Arm's and the Runner's
// methods are thread-safe.
//
// One sender at a time moves the joints. A trajectory taken ends a stream of joint commands (the
// watchdog has nothing left to hold); a joint command, an emergency stop, a lost link, and the
// home and session stop requests end a running trajectory at once (Runner::handOver: it sends
// nothing more, not even a hold). With --joint-command servo (the default) joint commands are
// targets for a motion::Servo, whose own thread sends the set-points; it takes over from the
// runner and hands over to it without a jump, and the same events end it as they end the runner.
#pragma once

#include <dds/dds.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <movrek/model/contact.hpp>
#include <movrek/motion/runner.hpp>
#include <movrek/motion/servo.hpp>
#include <movrek/usb/arm.hpp>
#include <movrek/usb/link_keeper.hpp>

#include "camera_topics.hpp"
#include "diagnostics.hpp"
#include "joint_command.hpp"
#include "log_limit.hpp"
#include "model_topics.hpp"
#include "options.hpp"
#include "topics.hpp"

namespace movrek::bridge {

// One line on standard error, prefixed "movrek-bridge: ", written whole whichever thread logs.
void log(const std::string& text);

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
  static constexpr std::chrono::milliseconds kRequestTimeout{1000};
  using TakeFunction = void (Bridge::*)(dds_entity_t reader);

  // The topic table (topics.cpp): name, message type, direction and QoS of each topic. A published
  // topic names the member that keeps its writer, a subscribed one the main-thread function that
  // takes its samples; adding a topic is one line there and its handler here.
  struct Publish {
    dds_entity_t Bridge::*writer;
  };
  struct Subscribe {
    TakeFunction take;
    bool on_stop_thread = false;  // taken by the stop thread rather than the main thread
  };
  struct Topic {
    std::string_view name;  // under the namespace; a leading '/' makes it absolute, as in ROS 2
    const dds_topic_descriptor_t* type;
    std::variant<Publish, Subscribe> direction;
    TopicQos qos;
  };
  static std::span<const Topic> topics();
  void create_endpoints();

  // The request table (requests.cpp): a request's words, the one word it was spelled with before
  // (or ""), the names of the arguments that follow and the call. A call returns nullopt for
  // arguments it does not take, else whether the arm answered (and, where the call says so, agreed).
  using Arguments = std::span<const std::string>;
  struct Request {
    std::string_view words;
    std::string_view old_words;
    std::string_view arguments;
    std::optional<bool> (Bridge::*call)(Arguments arguments);
  };
  static std::span<const Request> requests();

  // Stop thread.
  void take_stops(const std::atomic<bool>& stop);
  void take_emergency_stops(dds_entity_t reader);

  // Main thread.
  void notice_stops();
  void take_joint_commands(dds_entity_t reader);
  void take_trajectories(dds_entity_t reader);
  void take_tool_targets(dds_entity_t reader);
  void take_requests(dds_entity_t reader);
  void hold_when_commands_stop();
  bool end_stream(bool hold_joints);
  const char* why_commands_wait() const;
  void refuse(std::string_view kind, const std::string& line);
  void refuse_command(const std::string& reason);
  void refuse_trajectory(const std::string& reason);
  void send_set_point(const SetPoint& set_point, bool joints = true);
  std::string send_target(const SetPoint& target, std::span<const double> velocities, const char* takes_over);
  // Ends whatever moves the joints on its own thread (a trajectory, the servo) at once.
  void take_over(const std::string& reason);
  std::chrono::nanoseconds until_next_check() const;

  // Telemetry thread.
  void publish_statuses(const std::atomic<bool>& stop);
  void publish_status(const usb::ArmStatus& status, int64_t received_ns);

  // Contact monitor's thread.
  void publish_contact(const usb::ContactEstimate& estimate);

  // Service thread.
  void serve(const std::atomic<bool>& stop);
  void run_request(const std::string& text);
  std::optional<bool> home(Arguments);
  std::optional<bool> clear_faults(Arguments);
  std::optional<bool> start_session(Arguments);
  std::optional<bool> stop_session(Arguments);
  std::optional<bool> set_zero(Arguments arguments);
  std::optional<bool> set_mode(Arguments arguments);
  bool keep_link();  // true when the link changed
  void publish_diagnostics();
  std::string trajectory_state();
  // Every request is answered; an unknown one, as a flood may bring them, logged under flood_kind.
  void reply(const std::string& text, std::string_view flood_kind = {});

  // Main and service threads: a line of a kind that may come in a flood (bad messages).
  void log_limited(std::string_view kind, const std::string& line);
  void log_held_back();

  const Options options_;
  const JointNames joint_names_;
  usb::Arm& arm_;
  motion::Runner runner_;  // runs the trajectories taken, with the joint gains of the command line
  std::optional<motion::Servo> servo_;  // chases joint commands, unless they are raw
  dds_entity_t participant_ = 0;
  dds_entity_t waitset_ = 0, stop_waitset_ = 0;
  dds_entity_t joint_states_ = 0, diagnostics_ = 0, replies_ = 0, external_effort_ = 0;  // writers
  using Readers = std::vector<std::pair<dds_entity_t, TakeFunction>>;  // in the topic table's order
  Readers readers_, stop_readers_;
  std::optional<ModelTopics> model_topics_;         // unless --no-tf
  std::optional<CameraTopics> camera_topics_;       // with --camera; its threads write into participant_
  std::unique_ptr<model::ContactMonitor> contact_;  // unless off

  // Main thread only.
  bool streaming_ = false;          // joint commands are arriving: the watchdog is armed
  bool gripper_streaming_ = false;  // and they have commanded the gripper
  bool tool_streaming_ = false;     // the last of them were tool targets
  Clock::time_point last_command_time_;
  std::string last_refusal_;  // logged once until a command goes out, a trajectory is taken or it changes
  SeenSamples seen_requests_, seen_trajectories_;
  uint64_t stops_noticed_ = 0;  // stops_sent_ as the main thread last saw it

  // Stop thread only.
  SeenSamples seen_stops_;

  // Held by the stop thread while it sends a stop, and by the main thread from its check that no
  // stop holds commands back until the command, target or trajectory is handed over.
  std::mutex stop_mutex_;

  // Telemetry thread only.
  uint8_t last_mode_ = 0;

  std::mutex log_mutex_;
  LogLimit log_limit_;  // under log_mutex_

  // Main thread to service thread.
  std::mutex mutex_;
  std::condition_variable wake_service_;
  std::deque<std::string> pending_requests_;
  bool diagnostics_due_ = false;

  // Emergency stops sent (stop thread, under stop_mutex_) and those a successful clear-faults came after
  // (service thread): joint commands wait while they differ.
  std::atomic<uint64_t> stops_sent_{0}, stops_cleared_{0};
  // The joints flagged by the contact monitor since the last diagnostics: its thread sets, the
  // service thread takes them.
  std::atomic<uint8_t> contact_seen_{0}, collision_seen_{0};
  // Written by the service thread; joint commands wait while the link is down.
  std::atomic<bool> link_up_{false};

  // Service thread only.
  bool session_wanted_ = true;  // restarted after a reconnect unless a request stopped it
  usb::LinkKeeper link_;        // down until the first check finds it up
  Clock::time_point last_diagnostics_;
  std::string last_trajectory_state_;  // as the diagnostics last reported it
};

}  // namespace movrek::bridge
