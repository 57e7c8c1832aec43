#include "movrek/motion/teleop.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "movrek/motion/follower.hpp"
#include "movrek/usb/telemetry_stream.hpp"
#include "supervision.hpp"
#include "text.hpp"

namespace movrek::motion {
namespace {

constexpr size_t kJoints = usb::kJointCount;
constexpr size_t kBatch = 64;          // records read at once from the leader's stream
constexpr double kLongestStep = 0.02;  // s: a longer gap between leader statuses counts as this

// The six joints' followers, then the gripper's, starting where the follower is.
std::vector<Follower> followers_from(const usb::ArmStatus& follower, const Limits& limits) {
  std::vector<Follower> followers;
  for (size_t joint = 0; joint < kJoints; ++joint)
    followers.emplace_back(limits.joints[joint], follower.q[joint]);
  followers.emplace_back(limits.gripper, follower.gripper.q);
  return followers;
}

// The joints and the gripper hold where they are when the frames arrive.
void hold(usb::Arm& arm, const usb::ArmStatus& measured) {
  if (!sendHold(arm, measured)) return;
  arm.sendGripperCommand(measured.gripper.q, 0, 0, 0, 0, usb::kControlHold);
}

}  // namespace

struct Teleop::Impl {
  Impl(usb::Arm& leader_, usb::Arm& follower_, TeleopConfig config_)
      : leader(leader_), follower(follower_), config(std::move(config_)) {}
  ~Impl() {
    quitting = true;
    thread.finish();
  }

  std::string refusal(const char* arm_name, usb::Arm& arm, usb::ArmStatus& measured) const;
  void make_limp(const usb::ArmStatus& measured);
  void follow(usb::TelemetryReader reader, std::vector<Follower> followers, usb::ArmStatus leader_status);
  void end(MotionState state, const usb::ArmStatus& leader_status, const usb::ArmStatus& follower_status,
           std::string reason = {}, Reflex follower_frame = Reflex::Hold);

  usb::Arm& leader;
  usb::Arm& follower;
  const TeleopConfig config;
  StatusBoard board;
  std::mutex starting;  // one start() at a time
  // stop() calls; a teleoperation started after one counts only later ones. The thread sees them
  // at the leader's next status (every 2 ms), so stop() needs no wake-up and takes no lock.
  std::atomic<uint64_t> stops{0};
  uint64_t stops_at_start = 0;
  std::atomic<bool> quitting{false};
  MotionThread thread;
};

// Why the arm cannot take part now, or ""; its fresh status in `measured`.
std::string Teleop::Impl::refusal(const char* arm_name, usb::Arm& arm, usb::ArmStatus& measured) const {
  const auto fresh = StatusWatch(arm).fresh(config.limits.link_timeout);
  if (!fresh)
    return printed("%s: no ArmStatus within %.2f s", arm_name,
                   std::chrono::duration<double>(config.limits.link_timeout).count());
  if (std::string reason = checkLink(*fresh, config.limits); !reason.empty())
    return arm_name + (": " + reason);
  measured = fresh->status;
  return {};
}

// Stiffness 0 and a little damping, with gravity compensation on the joints: the leader floats.
void Teleop::Impl::make_limp(const usb::ArmStatus& measured) {
  std::array<float, kJoints> q, zeros{}, kd;
  for (size_t joint = 0; joint < kJoints; ++joint) {
    q[joint] = measured.q[joint];
    kd[joint] = float(config.leader_kd[joint]);
  }
  leader.sendMitCommand(q.data(), zeros.data(), zeros.data(), zeros.data(), kd.data(),
                        usb::kControlMit | usb::kGravityCompensation);
  leader.sendGripperCommand(measured.gripper.q, 0, 0, 0, float(config.leader_gripper_kd), usb::kControlMit);
}

// At each leader ArmStatus: the leader's link checked, each follower stepped towards the leader's
// measured joint (or braking, after stop()), the follower's set-point checked, then sent.
void Teleop::Impl::follow(usb::TelemetryReader reader, std::vector<Follower> followers,
                          usb::ArmStatus leader_status) {
  std::vector<usb::TelemetryRecord> records(kBatch);
  StatusWatch follower_watch(follower);
  CollisionWatch collisions(follower);
  collisions.look();         // one that began before teleoperation is not its own
  std::string braking_from;  // the follower's collision it brakes from, under Reflex::Brake
  const Clock::time_point started = Clock::now();
  Clock::time_point leader_seen = started;  // leader_status, as start() measured it
  int64_t previous_status_ns = 0;
  for (;;) {
    const usb::TelemetryReader::Batch batch = reader.read(records, config.limits.link_timeout);
    const Clock::time_point now = Clock::now();
    const double t = seconds_between(started, now);
    const Measurement measured = follower_watch.measure(now);
    if (quitting)
      return end(MotionState::Aborted, leader_status, measured.status, "teleoperation was closed");

    const auto newest =
        std::find_if(records.rbegin() + std::ptrdiff_t(kBatch - batch.count), records.rend(),
                     [](const usb::TelemetryRecord& record) { return record.is<usb::ArmStatus>(); });
    double dt = 0;
    if (newest != records.rend()) {
      leader_status = newest->as<usb::ArmStatus>();
      leader_seen = now;
      if (previous_status_ns != 0)
        dt = std::min(double(newest->host_time_ns - previous_status_ns) * 1e-9, kLongestStep);
      previous_status_ns = newest->host_time_ns;
    }
    const Measurement leader_measured{leader_status, seconds_between(leader_seen, now), leader.isConnected()};
    if (std::string reason = checkLink(leader_measured, config.limits); !reason.empty())
      return end(MotionState::Aborted, leader_status, measured.status,
                 "leader: " + reason + printed(", at t=%.2f s", t));
    if (newest == records.rend()) continue;

    if (const auto hit = collisions.look(); hit && config.reflex != Reflex::Off && braking_from.empty()) {
      if (config.reflex != Reflex::Brake)
        return end(MotionState::Aborted, leader_status, measured.status, "follower: " + collisionReason(*hit),
                   config.reflex);
      braking_from = "follower: " + collisionReason(*hit);
    }
    const bool braking = stops.load() > stops_at_start || !braking_from.empty();
    if (braking)
      board.update([](MotionStatus& status) {
        if (status.state == MotionState::Running) status.state = MotionState::Stopping;
      });
    JointVector position, velocity;
    for (size_t joint = 0; joint < kJoints; ++joint) {
      const Follower::State state =
          braking ? followers[joint].brake(dt)
                  : followers[joint].step(leader_status.q[joint], leader_status.dq[joint], dt);
      position[joint] = state.position;
      velocity[joint] = state.velocity;
    }
    Follower& gripper = followers.back();
    const Follower::State grip =
        braking ? gripper.brake(dt) : gripper.step(leader_status.gripper.q, leader_status.gripper.dq, dt);

    if (std::string reason = checkSetpoint(position, measured, config.limits, t); !reason.empty())
      return end(MotionState::Aborted, leader_status, measured.status, "follower: " + reason);
    sendSetpoint(follower, position, velocity, config.gains);
    follower.sendGripperCommand(float(grip.position), float(grip.velocity), 0, float(config.gripper_kp),
                                float(config.gripper_kd), usb::kControlMit);
    board.track(position, measured.status, t);

    const bool at_rest = std::all_of(followers.begin(), followers.end(),
                                     [](const Follower& f) { return f.state().velocity == 0; });
    if (braking && at_rest && !braking_from.empty())
      return end(MotionState::Aborted, leader_status, measured.status, std::move(braking_from), Reflex::Off);
    if (braking && at_rest) return end(MotionState::Stopped, leader_status, measured.status);
  }
}

// The leader holds; an aborted follower holds too (or goes limp, `follower_frame`; Off: keeps its
// last set-point, at rest after braking), a stopped one keeps its last set-point, at rest.
void Teleop::Impl::end(MotionState state, const usb::ArmStatus& leader_status,
                       const usb::ArmStatus& follower_status, std::string reason, Reflex follower_frame) {
  hold(leader, leader_status);
  if (state == MotionState::Aborted && follower_frame == Reflex::Limp)
    sendLimp(follower, follower_status, config.gains);
  else if (state == MotionState::Aborted && follower_frame != Reflex::Off)
    hold(follower, follower_status);
  board.finish(state, std::move(reason));
}

Teleop::Teleop(usb::Arm& leader, usb::Arm& follower, TeleopConfig config)
    : impl_(std::make_unique<Impl>(leader, follower, std::move(config))) {}
Teleop::~Teleop() = default;

std::string Teleop::start() {
  std::lock_guard one_start(impl_->starting);
  if (isMoving(impl_->board.get().state)) return {};
  impl_->thread.finish();
  if (std::string reason = checkLimits(impl_->config.limits); !reason.empty()) return reason;
  usb::ArmStatus leader_status, follower_status;
  for (std::string reason : {impl_->refusal("leader", impl_->leader, leader_status),
                             impl_->refusal("follower", impl_->follower, follower_status)})
    if (!reason.empty()) {
      impl_->board.finish(MotionState::Refused, reason);
      return reason;
    }
  // The stream's cursor starts now: every leader status from here on is followed.
  usb::TelemetryReader reader(impl_->leader);
  impl_->make_limp(leader_status);
  impl_->stops_at_start = impl_->stops.load();
  impl_->board.update([](MotionStatus& status) {
    status = MotionStatus{};
    status.state = MotionState::Running;
  });
  impl_->thread.start(
      [this, reader, leader_status, followers = followers_from(follower_status, impl_->config.limits)] {
        impl_->follow(reader, followers, leader_status);
      });
  return {};
}

void Teleop::stop() {
  impl_->stops.fetch_add(1);
}

bool Teleop::wait(std::chrono::milliseconds timeout) const {
  return impl_->board.wait(timeout);
}

MotionStatus Teleop::status() const {
  return impl_->board.get();
}

}  // namespace movrek::motion
