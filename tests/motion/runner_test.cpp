// The runner against an in-process virtual arm: what goes out on the wire, what the simulated arm
// does, and how a motion ends (done, stopped, refused, aborted to a hold).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "motion_test_support.hpp"
#include "movrek/motion/runner.hpp"
#include "support/forked.hpp"

namespace movrek::motion::testing {
namespace {

constexpr uint8_t kMitWithGravity = usb::kControlMit | usb::kGravityCompensation;
const JointVector kRestPose{0, 0.4, -0.6, 0, 0.3, 0};  // the virtual arm's power-up pose

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_session(arm);
    sim.clear_received();
  }

  RunnerConfig config() const { return {patient_limits(), Gains{}, 1000us}; }

  VirtualArm sim;
  Arm arm{config_for(sim)};
};

// The time on `plan` at which the monotonic `joint` is at `position` (bisection).
double time_on(const Plan& plan, size_t joint, double position) {
  const bool rising = plan.sample(plan.duration()).position[joint] > plan.sample(0).position[joint];
  double low = 0, high = plan.duration();
  for (int i = 0; i < 60; ++i) {
    const double middle = (low + high) / 2;
    ((plan.sample(middle).position[joint] < position) == rising ? low : high) = middle;
  }
  return low;
}

TEST_F(RunnerTest, MoveToFollowsTheMinimumJerkProfileAndReachesTheTargetAtRestOnTime) {
  // Joint 2 goes 0.9 rad at nearly its velocity limit (1.875·0.9/0.85 = 1.99 rad/s).
  const JointVector target{0.2, 0.3, 0.3, 0.2, 0.2, 0.2};
  const double duration = 0.85;
  Runner runner(arm, config());
  const JointVector at_rest = measured_positions(sim);  // where the runner plans from
  const auto asked = Runner::Clock::now();              // the motion's time starts after this
  ASSERT_EQ(runner.moveTo(target, duration), "");
  const Limits& limits = runner.config().limits;

  // The simulated state on the way: within the limits.
  double fastest_joint_2 = 0;
  while (isMoving(runner.status().state)) {
    const usb::ArmStatus state = sim.arm_status();
    for (size_t j = 0; j < kJointCount; ++j) {
      EXPECT_GE(state.q[j], limits.joints[j].min_position);
      EXPECT_LE(state.q[j], limits.joints[j].max_position);
    }
    fastest_joint_2 = std::max(fastest_joint_2, std::abs(double(state.dq[2])));
    std::this_thread::sleep_for(2ms);
  }
  const JointVector at_the_end = measured_positions(sim);
  ASSERT_EQ(runner.status().state, MotionState::Done) << runner.status().reason;
  EXPECT_DOUBLE_EQ(runner.status().progress, 1.0);
  // The arm lags its set-points (no feed-forward torque) and then catches up: its velocity
  // overshoots theirs by some 8 % with the default gains.
  EXPECT_GT(fastest_joint_2, 1.8);
  EXPECT_LT(fastest_joint_2, 2.0 * 1.15);
  for (size_t j = 0; j < kJointCount; ++j) EXPECT_NEAR(at_the_end[j], target[j], 0.03) << j;  // on time
  EXPECT_TRUE(eventually([&] {
    const JointVector q = measured_positions(sim);
    for (size_t j = 0; j < kJointCount; ++j)
      if (std::abs(q[j] - target[j]) >= 0.005) return false;
    return true;
  }));

  // The wire: samples of the minimum-jerk profile from where the arm was, one a millisecond.
  const auto commands = joint_commands_when_quiet(sim);
  ASSERT_GT(commands.size(), 100u);  // 850 at 1 kHz; a stalled machine skips ticks (the bench times them)
  Sample start;
  start.position = at_rest;
  for (size_t j = 0; j < kJointCount; ++j) {
    EXPECT_NEAR(start.position[j], kRestPose[j], 0.01);
    EXPECT_NEAR(commands.front().q[j], start.position[j], 0.01);
  }
  const Plan plan = std::get<Plan>(planMove(start, target, duration, limits));
  double previous_t = 0;
  for (const Command& command : commands) {
    EXPECT_EQ(command.control_mode, kMitWithGravity);
    for (size_t j = 0; j < kJointCount; ++j) {
      EXPECT_FLOAT_EQ(command.tau[j], 0);
      EXPECT_FLOAT_EQ(command.kp[j], 40);
      EXPECT_FLOAT_EQ(command.kd[j], 2);
      EXPECT_LE(std::abs(command.dq[j]), limits.joints[j].max_velocity * (1 + 1e-6));
    }
    const double t = time_on(plan, 2, command.q[2]);
    if (plan.sample(t).velocity[2] < 0.05) continue;  // flat ends: the time is not well defined there
    EXPECT_GT(t, previous_t);
    previous_t = t;
    const Sample expected = plan.sample(t);
    for (size_t j = 0; j < kJointCount; ++j) {
      EXPECT_NEAR(command.q[j], expected.position[j], 1e-5) << "joint " << j << " at t=" << t;
      EXPECT_NEAR(command.dq[j], expected.velocity[j], 1e-3) << "joint " << j << " at t=" << t;
    }
  }
  // Starts at rest: the first set-point is the profile's at the runner's first tick, which comes
  // as late as its thread wakes (milliseconds on a loaded machine), and no later than the set-point
  // arrives. The profile, rising from rest through its first half, is no faster by then.
  const double late =
      std::chrono::duration<double>(frames_of(sim, JointCommandPacket::cmd).front().arrival - asked).count();
  const Sample by_arrival = plan.sample(std::min(late, duration / 2));
  for (size_t j = 0; j < kJointCount; ++j) {
    EXPECT_LE(std::abs(commands.front().dq[j]), std::abs(by_arrival.velocity[j]) + 1e-3)
        << "joint " << j << ", arrived " << late << " s after the motion was asked for";
    EXPECT_FLOAT_EQ(commands.back().q[j], float(target[j]));
    EXPECT_NEAR(commands.back().dq[j], 0, 1e-6);  // ends at rest
  }
}

TEST_F(RunnerTest, RefusedMotionsSendNothingAndLeaveARunningOneRunning) {
  Runner runner(arm, config());
  JointVector far = kRestPose, short_hop = kRestPose;
  far[2] = 0.4;         // 1 rad
  short_hop[2] = -0.3;  // 0.3 rad
  const std::vector<double> nan_target{0, std::nan(""), 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::string reason;
    const char* expected;
  };
  const Case cases[] = {
      {"out of range", runner.moveTo(JointVector{0, 1.7, 0, 0, 0, 0}, 2),
       "joint 1 target 1.70 rad is outside"},
      {"too fast", runner.moveTo(far, 0.5), "joint 2 velocity 3.75 rad/s at t=0.25 s exceeds 2.00"},
      {"too much acceleration", runner.moveTo(short_hop, 0.3), "joint 2 acceleration"},
      {"NaN", runner.moveTo(nan_target, 2), "joint 1 target is not a finite number"},
      {"wrong length", runner.moveTo(std::vector<double>(7), 2), "target has 7 values, expected 6"},
      {"times not increasing",
       runner.run(std::vector<Waypoint>{{1, std::vector<double>(6), {}}, {0.5, std::vector<double>(6), {}}}),
       "point 1: time 0.500 s is not after point 0's 1.000 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reason.substr(0, std::string(c.expected).size()), c.expected) << c.reason;
  }
  EXPECT_EQ(runner.status().state, MotionState::Refused);
  EXPECT_EQ(runner.status().reason, cases[5].reason);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(joint_commands(sim).empty());

  ASSERT_EQ(runner.moveTo(kRestPose, 0.5), "");
  EXPECT_NE(runner.moveTo(far, 0.5), "");
  EXPECT_EQ(runner.status().state, MotionState::Running);
  ASSERT_TRUE(runner.wait(kPatience));
  EXPECT_EQ(runner.status().state, MotionState::Done);
}

// A period that truncates to nothing would make the runner's thread spin.
TEST_F(RunnerTest, APeriodUnderAMicrosecondIsRefusedAtConstruction) {
  RunnerConfig spoiled = config();
  spoiled.period = 0us;
  try {
    Runner runner(arm, spoiled);
    ADD_FAILURE() << "made a runner";
  } catch (const std::invalid_argument& refused) {
    EXPECT_STREQ(refused.what(), "runner: period must be at least 1 µs");
  }
}

TEST_F(RunnerTest, APulledCableAbortsAndNothingStaleGoesOutWhenTheArmIsBack) {
  Runner runner(arm, config());
  ASSERT_EQ(runner.moveTo(JointVector{0.8, 0.4, -0.6, 0, 0.3, 0}, 2.0), "");
  ASSERT_TRUE(eventually([&] { return runner.status().progress > 0.2; }));
  sim.unplug();
  ASSERT_TRUE(runner.wait(kPatience));
  EXPECT_EQ(runner.status().state, MotionState::Aborted);
  EXPECT_EQ(runner.status().reason.rfind("link lost: the device has gone or is silent, at t=", 0), 0u)
      << runner.status().reason;

  // Nothing more from the runner: no stale set-point reaches the arm when it is back.
  sim.replug();
  sim.clear_received();
  ASSERT_TRUE(arm.connect());
  ASSERT_TRUE(eventually([&] { return arm.isConnected(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(joint_commands(sim).empty());
}

TEST_F(RunnerTest, AJointHeldByAHandAgainstTheMoveAbortsToAHold) {
  sim.hand(0, kRestPose[0], 500);  // a firm grip where joint 0 is
  Runner runner(arm, config());
  ASSERT_EQ(runner.moveTo(JointVector{1.0, 0.4, -0.6, 0, 0.3, 0}, 2.0), "");
  ASSERT_TRUE(runner.wait(kPatience));
  const MotionStatus status = runner.status();
  EXPECT_EQ(status.state, MotionState::Aborted);
  EXPECT_EQ(status.reason.rfind("joint 0 tracking error 0.2", 0), 0u) << status.reason;
  EXPECT_NE(status.reason.find("exceeds 0.25"), std::string::npos) << status.reason;
  EXPECT_LT(status.progress, 0.6);

  const auto commands = joint_commands_when_quiet(sim);
  ASSERT_GE(commands.size(), 2u);
  EXPECT_TRUE(is_hold(commands.back()));  // and nothing after it
  EXPECT_TRUE(std::none_of(commands.begin(), commands.end() - 1, is_hold));
  // The last set-point sent was still within the bound of the joint the hand held.
  EXPECT_LE(std::abs(commands.end()[-2].q[0] - kRestPose[0]), 0.25 * 1.1);
}

TEST_F(RunnerTest, StopBrakesToRestShortOfTheTargetAndHolds) {
  const JointVector target{1.5, 0.4, -0.6, 0, 0.3, 0};
  Runner runner(arm, config());
  ASSERT_EQ(runner.moveTo(target, 3.0), "");
  EXPECT_FALSE(runner.wait(10ms));
  ASSERT_TRUE(eventually([&] { return runner.status().progress > 0.4; }));
  const size_t before_stop = joint_commands(sim).size();
  runner.stop();
  ASSERT_TRUE(runner.wait(kPatience));
  EXPECT_EQ(runner.status().state, MotionState::Stopped);

  const auto commands = joint_commands_when_quiet(sim);
  ASSERT_GT(commands.size(), before_stop + 10);
  const Limits& limits = runner.config().limits;
  // Braking: smoothly (no step beyond the acceleration limit over a late tick of 20 ms), never
  // turning back, for at least the 1.5·v/a seconds of braking at the acceleration limit.
  for (size_t k = before_stop + 1; k < commands.size(); ++k) {
    EXPECT_LE(std::abs(commands[k].dq[0] - commands[k - 1].dq[0]), limits.joints[0].max_acceleration * 0.02);
    EXPECT_GE(commands[k].dq[0], -1e-6);
  }
  EXPECT_NEAR(commands.back().dq[0], 0, 1e-6);
  EXPECT_LT(commands.back().q[0], target[0] - 0.1);
  const double braking_s = (commands.size() - before_stop) * 1e-3;
  EXPECT_GE(braking_s, 1.5 * commands[before_stop].dq[0] / limits.joints[0].max_acceleration * 0.9);
  const float rest = commands.back().q[0];
  EXPECT_TRUE(eventually([&] { return std::abs(sim.arm_status().q[0] - rest) < 0.005f; }));
}

TEST_F(RunnerTest, HandOverEndsTheMotionAtOnceAndSendsNothingMoreNotEvenAHold) {
  Runner runner(arm, config());
  ASSERT_EQ(runner.moveTo(JointVector{0.8, 0.4, -0.6, 0, 0.3, 0}, 2.0), "");
  ASSERT_TRUE(eventually([&] { return runner.status().progress > 0.2; }));
  ASSERT_TRUE(runner.handOver("taken over"));
  const MotionStatus status = runner.status();
  EXPECT_EQ(status.state, MotionState::Aborted);
  EXPECT_EQ(status.reason, "taken over");
  EXPECT_TRUE(runner.wait(0ms));

  // The last frame on the wire is the set-point of the last tick the status counted: nothing
  // went out after it, not even a hold.
  const auto commands = joint_commands_when_quiet(sim);
  ASSERT_FALSE(commands.empty());
  EXPECT_TRUE(std::none_of(commands.begin(), commands.end(), is_hold));
  const double x = status.progress, minimum_jerk = x * x * x * (10 - 15 * x + 6 * x * x);
  EXPECT_NEAR(commands.back().q[0], commands.front().q[0] + (0.8 - commands.front().q[0]) * minimum_jerk,
              1e-4);

  // With nothing running it ends nothing; the next motion runs as usual.
  EXPECT_FALSE(runner.handOver("again"));
  EXPECT_EQ(runner.status().reason, "taken over");
  ASSERT_EQ(runner.moveTo(kRestPose, 1.0), "");
  ASSERT_TRUE(runner.wait(kPatience));
  EXPECT_EQ(runner.status().state, MotionState::Done);
}

TEST_F(RunnerTest, HandOverDropsAMotionWaitingForItsStart) {
  Runner runner(arm, config());
  const std::vector<Waypoint> waypoints{{0.5, {0.2, 0.4, -0.6, 0, 0.3, 0}, {}}};
  ASSERT_EQ(runner.run(waypoints, Runner::Clock::now() + 300ms), "");
  ASSERT_TRUE(runner.handOver("taken over"));
  EXPECT_EQ(runner.status().state, MotionState::Aborted);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(joint_commands(sim).empty());
}

TEST_F(RunnerTest, ANewMotionTakesOverFromWhereTheRunningOneIsWithoutAJump) {
  Runner runner(arm, config());
  ASSERT_EQ(runner.moveTo(JointVector{1.2, 0.4, -0.6, 0, 0.3, 0}, 2.0), "");
  ASSERT_TRUE(eventually([&] { return runner.status().progress > 0.4; }));  // joint 0 near 1 rad/s
  const JointVector back{-0.3, 0.2, -0.4, 0.2, 0.3, 0};
  ASSERT_EQ(runner.moveTo(back, 2.5), "");
  ASSERT_TRUE(runner.wait(kPatience));
  EXPECT_EQ(runner.status().state, MotionState::Done);

  const auto commands = joint_commands_when_quiet(sim);
  double largest_step = 0;
  for (size_t k = 1; k < commands.size(); ++k)
    largest_step = std::max(largest_step, double(std::abs(commands[k].dq[0] - commands[k - 1].dq[0])));
  // At most the acceleration limit over a late tick (20 ms); starting the new move from rest
  // would drop about 1 rad/s at once.
  EXPECT_LT(largest_step, 8 * 0.02);
  for (size_t j = 0; j < kJointCount; ++j) EXPECT_FLOAT_EQ(commands.back().q[j], float(back[j]));
}

TEST_F(RunnerTest, ATrajectoryStartsAtItsTimeAndPassesThroughItsWaypoints) {
  const std::vector<Waypoint> waypoints{
      {0.5, {0.2, 0.4, -0.5, 0.1, 0.3, 0.2}, {}},
      {1.0, {0.4, 0.3, -0.3, 0.3, 0.2, 0.4}, {}},
      {1.6, {0.1, 0.4, -0.6, 0.0, 0.3, 0.0}, {}},
  };
  Runner runner(arm, config());
  const auto start = Runner::Clock::now() + 300ms;
  ASSERT_EQ(runner.run(waypoints, start), "");
  EXPECT_EQ(runner.status().state, MotionState::Running);
  ASSERT_TRUE(runner.wait(kPatience));
  EXPECT_EQ(runner.status().state, MotionState::Done) << runner.status().reason;

  const auto commands = joint_commands_when_quiet(sim);
  const auto frames = frames_of(sim, JointCommandPacket::cmd);
  ASSERT_FALSE(frames.empty());
  EXPECT_GE(frames.front().arrival, start - 1ms);  // nothing before its start
  const double took = std::chrono::duration<double>(frames.back().arrival - frames.front().arrival).count();
  EXPECT_NEAR(took, 1.6, 0.2);
  for (const Waypoint& waypoint : waypoints) {
    double closest = 1e9;
    for (const Command& command : commands) {
      double distance = 0;
      for (size_t j = 0; j < kJointCount; ++j)
        distance = std::max(distance, std::abs(command.q[j] - waypoint.positions[j]));
      closest = std::min(closest, distance);
    }
    EXPECT_LT(closest, 0.005) << "waypoint at t=" << waypoint.time_s;
  }
  for (size_t j = 0; j < kJointCount; ++j)
    EXPECT_NEAR(commands.back().q[j], waypoints.back().positions[j], 1e-6);
}

TEST_F(RunnerTest, ARunnerClosedMidMoveLeavesTheArmInAHold) {
  {
    Runner runner(arm, config());
    ASSERT_EQ(runner.moveTo(JointVector{0.8, 0.4, -0.6, 0, 0.3, 0}, 2.0), "");
    ASSERT_TRUE(eventually([&] { return runner.status().progress > 0.1; }));
  }
  ASSERT_TRUE(eventually([&] {
    const auto commands = joint_commands(sim);
    return !commands.empty() && is_hold(commands.back());
  }));
}

std::atomic<Runner*> interrupted_runner{nullptr};

// Ctrl-C may land while the interrupted thread hands a motion in with the runner's locks held.
TEST_F(RunnerTest, StopFromASignalHandlerNeverDeadlocksTheThreadItInterrupts) {
  Runner runner(arm, config());
  interrupted_runner = &runner;
  const JointVector away{0.1, 0.4, -0.6, 0, 0.3, 0};
  bool there = false;
  signal_storm([] { interrupted_runner.load()->stop(); },
               [&] {
                 runner.moveTo((there = !there) ? away : kRestPose, 0.5);
                 runner.status();
               },
               3s);
  interrupted_runner = nullptr;
  // Whatever the last signal met, one more stop brings the arm to rest.
  runner.stop();
  ASSERT_TRUE(runner.wait(kPatience));
  const MotionState state = runner.status().state;
  EXPECT_TRUE(state == MotionState::Stopped || state == MotionState::Refused) << stateName(state);
}

// A stop counts against the motions handed in before it: it drops one still waiting for its start,
// and one handed in after it runs to its end.
TEST_F(RunnerTest, StopDropsAMotionWaitingForItsStartButNotOneHandedInLater) {
  Runner runner(arm, config());
  const std::vector<Waypoint> waypoints{{0.5, {0.2, 0.4, -0.6, 0, 0.3, 0}, {}}};
  ASSERT_EQ(runner.run(waypoints, Runner::Clock::now() + 300ms), "");
  runner.stop();
  ASSERT_TRUE(runner.wait(kPatience));
  EXPECT_EQ(runner.status().state, MotionState::Stopped);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(joint_commands(sim).empty());

  runner.stop();  // while idle
  ASSERT_EQ(runner.moveTo(JointVector{0.2, 0.4, -0.6, 0, 0.3, 0}, 0.5), "");
  ASSERT_TRUE(runner.wait(kPatience));
  EXPECT_EQ(runner.status().state, MotionState::Done);
  EXPECT_NEAR(joint_commands_when_quiet(sim).back().q[0], 0.2, 1e-6);
}

// Python's multiprocessing forks a process that may hold a runner mid-motion; the child's copy has
// no thread behind it, and the parent's motion goes on.
TEST_F(RunnerTest, AForkedChildDestroysItsCopyWithoutWaitingForTheParentsThread) {
  if (!movrek::testing::kThreadsAfterFork) GTEST_SKIP() << "no threads after fork under this sanitizer";
  auto runner = std::make_unique<Runner>(arm, config());
  ASSERT_EQ(runner->moveTo(JointVector{0.5, 0.4, -0.6, 0, 0.3, 0}, 1.5), "");
  ASSERT_TRUE(eventually([&] { return runner->status().progress > 0.1; }));
  EXPECT_EQ(movrek::testing::run_in_forked_child([&] {
              runner.reset();
              return true;
            }),
            0);
  ASSERT_TRUE(runner->wait(kPatience));
  EXPECT_EQ(runner->status().state, MotionState::Done);
}

// The watch a motion keeps on the contact estimates: a collision the arm is in when the watch
// begins, before it has read any estimate, is not the motion's; one that begins after a free
// estimate is, once.
TEST_F(RunnerTest, ACollisionIsTheMotionsOnlyIfItBeginsAfterAFreeEstimate) {
  usb::ContactEstimateWriter writer(arm);
  ASSERT_TRUE(writer.claimed());
  usb::TelemetryReader seen(arm);
  std::array<usb::TelemetryRecord, 64> records;
  uint64_t written = 0, arrived = 0;
  auto write = [&](uint8_t collision_mask) {
    usb::ContactEstimate estimate{};
    estimate.status_number = ++written;
    estimate.external_torque[1] = collision_mask ? 3.0f : 0.1f;
    estimate.upper[1] = 1.5f;
    estimate.collision_mask = collision_mask;
    writer.write(estimate, std::chrono::steady_clock::now().time_since_epoch().count());
    // Until the worker has put it into the stream.
    ASSERT_TRUE(eventually([&] {
      const auto batch = seen.read(records, 10ms);
      for (size_t i = 0; i < batch.count; ++i) arrived += records[i].is<usb::ContactEstimate>();
      return arrived == written;
    }));
  };
  CollisionWatch watch(arm);
  write(0b10);  // in the collision before the watch has read an estimate
  EXPECT_FALSE(watch.look());
  write(0b10);
  EXPECT_FALSE(watch.look());  // still that collision
  write(0);
  write(0b10);
  const auto began = watch.look();
  ASSERT_TRUE(began);
  EXPECT_EQ(began->status_number, 4u);
  EXPECT_EQ(collisionReason(*began), "collision on joint 1: 3.0 N·m > 1.5");
  write(0b10);
  EXPECT_FALSE(watch.look());  // once per collision
}
}  // namespace
}  // namespace movrek::motion::testing
