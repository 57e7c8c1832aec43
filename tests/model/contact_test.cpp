// Contact detection: the observer's core on the model's own dynamics (synthetic statuses), the
// thresholds and their refusals, then the monitor on an in-process virtual arm (its physical model):
// estimates in the telemetry stream, a push of known force, obstacles, fast moves without contact.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "model/contact_test_support.hpp"
#include "motion/motion_test_support.hpp"
#include "movrek/model/contact.hpp"
#include "movrek/motion/runner.hpp"
#include "movrek/motion/servo.hpp"
#include "movrek/motion/teleop.hpp"

namespace movrek::model {
namespace {

using namespace std::chrono_literals;
using motion::testing::measured_positions;
using testing::clearTarget;
using testing::moveFast;
using testing::Sweep;

Model load() {
  return std::get<Model>(Model::load());
}

ContactThresholds loadShipped() {
  auto read = readThresholds(defaultThresholdsFile());
  if (auto* reason = std::get_if<std::string>(&read)) ADD_FAILURE() << *reason;
  return std::get<ContactThresholds>(read);
}

// The motor torques that move the model along q(t) = centre + amplitude·sin(ω t) with `external`
// torques from outside: τ_m = M·q̈ + C·dq + g + τ_f − τ_ext (inverse dynamics, exact).
JointVector motorTorques(Model& model, const JointVector& q, const JointVector& dq, const JointVector& ddq,
                         const JointVector& external) {
  const Matrix6 m = model.massMatrix(q);
  const Matrix6 c = model.coriolis(q, dq);
  const JointVector g = model.gravity(q);
  const auto& motors = model.motorDynamics();
  JointVector tau;
  for (size_t i = 0; i < 6; ++i) {
    tau[i] = g[i] - external[i] + motors[i].viscous * dq[i] +
             motors[i].coulomb * std::tanh(dq[i] / MomentumObserver::kCoulombSmoothing);
    for (size_t j = 0; j < 6; ++j) tau[i] += m[i * 6 + j] * ddq[j] + c[i * 6 + j] * dq[j];
  }
  return tau;
}

// Runs the observer along the sweep at 500 Hz for `seconds` with `external(t)`; returns the
// largest |estimate − external| after the first `settle` seconds.
template <class External>
double worstError(double seconds, double settle, External&& external) {
  Model truth = load();
  MomentumObserver observer(load());
  const Sweep sweep;
  double worst = 0;
  constexpr double dt = 0.002;
  for (int k = 0; k * dt <= seconds; ++k) {
    const double t = k * dt;
    JointVector q, dq, ddq;
    sweep.at(t, q, dq, ddq);
    const JointVector ext = external(t);
    const JointVector& r = observer.update(q, dq, motorTorques(truth, q, dq, ddq, ext), 0, dt);
    if (t >= settle)
      for (size_t j = 0; j < 6; ++j) worst = std::max(worst, std::abs(r[j] - ext[j]));
  }
  return worst;
}

TEST(MomentumObserver, NothingFromOutsideEstimatesNothingInAFastSweep) {
  // Coriolis, gravity and inertia all at work: an error in any of the observer's terms (a sign of
  // Cᵀ·dq, the armature, a missing friction term) shows as a torque of tenths of a N·m here.
  EXPECT_LT(worstError(3.0, 0.0, [](double) { return JointVector{}; }), 0.02);
}

TEST(MomentumObserver, FollowsAnExternalTorqueAsAFirstOrderLag) {
  const JointVector step{2.0, -4.0, 1.5, 0.5, -0.3, 0.2};
  const double start = 1.0;
  const auto external = [&](double t) { return t >= start ? step : JointVector{}; };
  // Five time constants after the step the estimate is within 1 % of it, and before it nothing.
  EXPECT_LT(worstError(2.0, start + 5 / MomentumObserver::kDefaultGain, external), 0.01 * 4.0 + 0.02);
  EXPECT_LT(worstError(start - 0.002, 0.0, external), 0.02);

  // One time constant after the step: 1 − 1/e of it, within the discretisation.
  Model truth = load();
  MomentumObserver observer(load());
  const Sweep sweep;
  JointVector q, dq, ddq, r{};
  const double until = start + 1 / MomentumObserver::kDefaultGain;
  for (double t = 0; t <= until + 1e-9; t += 0.001) {
    sweep.at(t, q, dq, ddq);
    r = observer.update(q, dq, motorTorques(truth, q, dq, ddq, external(t)), 0, 0.001);
  }
  for (size_t j = 0; j < 6; ++j) EXPECT_NEAR(r[j] / step[j], 1 - std::exp(-1.0), 0.03) << "joint " << j;
}

TEST(MomentumObserver, APayloadDeclaredIsNotAnExternalTorque) {
  // Hold the arm still with a 0.5 kg object in the gripper: the motors carry its weight.
  const JointVector q{0.3, 0.9, -0.4, 0, 0.7, 0};
  Model holding = load();
  holding.setPayload({0.5, {0, 0, 0}});
  const JointVector tau = holding.gravity(q);
  MomentumObserver undeclared(load());
  MomentumObserver declared(load());
  declared.model().setPayload({0.5, {0, 0, 0}});
  JointVector r_undeclared{}, r_declared{};
  for (int k = 0; k < 500; ++k) {
    r_undeclared = undeclared.update(q, {}, tau, 0, 0.002);
    r_declared = declared.update(q, {}, tau, 0, 0.002);
  }
  double undeclared_peak = 0;
  for (size_t j = 0; j < 6; ++j) {
    EXPECT_NEAR(r_declared[j], 0, 1e-6) << "joint " << j;
    undeclared_peak = std::max(undeclared_peak, std::abs(r_undeclared[j]));
  }
  // Not declared, its weight is felt: about 0.5 kg · 9.81 · 0.4 m on the shoulder.
  EXPECT_GT(undeclared_peak, 1.0);
}

ContactThresholds thresholds(double lower, double upper) {
  ContactThresholds t;
  t.lower.fill(lower);
  t.upper.fill(upper);
  return t;
}

TEST(ContactThresholds, BadOnesAreRefusedByJoint) {
  struct Case {
    const char* name;
    size_t joint;
    double lower, upper, fraction;
    const char* says;  // empty: accepted
  };
  const Case cases[] = {
      {"good", 0, 1.0, 2.0, 0.25, ""},
      {"equal", 2, 2.0, 2.0, 0.25, ""},
      {"nan lower", 3, NAN, 2.0, 0.25, "joint 3: lower threshold nan"},
      {"nan upper", 1, 1.0, NAN, 0.25, "joint 1: upper threshold nan"},
      {"zero", 4, 0.0, 2.0, 0.25, "joint 4: lower threshold 0.000000 N·m is not a positive number"},
      {"negative", 5, 1.0, -2.0, 0.25, "joint 5: upper threshold -2.000000"},
      {"infinite", 0, 1.0, INFINITY, 0.25, "joint 0: upper threshold inf"},
      {"upper below lower", 2, 3.0, 2.0, 0.25, "joint 2: upper threshold 2.000000 N·m is below the lower"},
      {"negative fraction", 0, 1.0, 2.0, -0.1, "acceleration_fraction -0.1"},
  };
  for (const Case& c : cases) {
    ContactThresholds t = thresholds(1.0, 2.0);
    t.lower[c.joint] = c.lower;
    t.upper[c.joint] = c.upper;
    t.acceleration_fraction = c.fraction;
    const std::string reason = checkThresholds(t);
    if (*c.says == 0)
      EXPECT_EQ(reason, "") << c.name;
    else
      EXPECT_EQ(reason.rfind(c.says, 0), 0u) << c.name << ": " << reason;
  }
}

std::string written(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

TEST(ContactThresholds, FilesRoundTripAndBadOnesAreNamed) {
  ContactThresholds t = thresholds(0.5, 1.5);
  t.lower[1] = 0.75;
  t.acceleration_fraction = 0.3;
  auto read = readThresholds(written("round_trip.txt", formatThresholds(t, "made by a test")));
  ASSERT_TRUE(std::holds_alternative<ContactThresholds>(read)) << std::get<std::string>(read);
  const auto& back = std::get<ContactThresholds>(read);
  EXPECT_EQ(back.lower, t.lower);
  EXPECT_EQ(back.upper, t.upper);
  EXPECT_EQ(back.acceleration_fraction, 0.3);

  const std::string six = "joint_0 1 2\njoint_1 1 2\njoint_2 1 2\njoint_3 1 2\njoint_4 1 2\n";
  struct Case {
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"joint_0 1 2\n", "no line for joint_1"},
      {"joint_9 1 2\n", "'joint_9' is not joint_0 .. joint_5"},
      {"joint_0 1\n", "joint_0 needs a lower and an upper threshold"},
      {"joint_5 nan 2\n", "joint 5: lower threshold nan"},
      {"joint_5 1 -3 # a comment\n", "joint 5: upper threshold -3"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(c.text).rfind("joint_0", 0) == 0 ? c.text : six + c.text;
    auto bad = readThresholds(written("bad.txt", text));
    ASSERT_TRUE(std::holds_alternative<std::string>(bad)) << c.text;
    EXPECT_NE(std::get<std::string>(bad).find(c.says), std::string::npos) << std::get<std::string>(bad);
  }
  EXPECT_NE(std::get<std::string>(readThresholds("/nonexistent/thresholds.txt")).find("cannot read"),
            std::string::npos);
}

TEST(ContactThresholds, TheVirtualArmsShipWithItsURDFAUsersURDFNeedsAFile) {
  const ThresholdChoice shipped = thresholdsFor({});
  ASSERT_TRUE(shipped.thresholds) << shipped.refused;
  EXPECT_EQ(shipped.note, "");
  EXPECT_EQ(checkThresholds(*shipped.thresholds), "");

  ModelConfig users;
  users.urdf = "/home/someone/my_arm.urdf";
  const ThresholdChoice off = thresholdsFor(users);
  EXPECT_FALSE(off.thresholds);
  EXPECT_EQ(off.note,
            "contact detection off: no threshold file for /home/someone/my_arm.urdf (give one, or make " +
                userThresholdsFile(users.urdf) + " with movrek calibrate-contact: docs/contact.md)");
  EXPECT_EQ(off.refused, "");

  const ThresholdChoice given =
      thresholdsFor(users, written("users.txt", formatThresholds(thresholds(2, 3), "")));
  ASSERT_TRUE(given.thresholds) << given.refused;
  EXPECT_EQ(given.thresholds->upper[4], 3.0);
  const ThresholdChoice bad = thresholdsFor(users, written("users_bad.txt", "joint_0 1 2\n"));
  EXPECT_FALSE(bad.thresholds);
  EXPECT_NE(bad.refused.find("no line for joint_1"), std::string::npos) << bad.refused;
}

// A calibration run's file for a URDF, in the user's config folder, is taken before the shipped
// one; a file given is taken before both.
TEST(ContactThresholds, TheUsersOwnFileForAURDFComesBeforeTheShippedOne) {
  const std::string config = ::testing::TempDir() + "contact_config";
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.c_str(), 1), 0);
  const std::string virtual_arm = descriptionFile("movrek_arm.urdf");
  EXPECT_EQ(userThresholdsFile(virtual_arm), config + "/movrek/contact/movrek_arm.txt");
  EXPECT_EQ(userThresholdsFile(""), userThresholdsFile(virtual_arm));
  EXPECT_EQ(userThresholdsFile("/robots/my_arm.urdf"), config + "/movrek/contact/my_arm.txt");
  EXPECT_EQ(thresholdFileFor(virtual_arm).path, defaultThresholdsFile());

  std::filesystem::create_directories(config + "/movrek/contact");
  std::ofstream(userThresholdsFile(virtual_arm)) << formatThresholds(thresholds(2, 3), "calibrated");
  std::ofstream(userThresholdsFile("/robots/my_arm.urdf"))
      << formatThresholds(thresholds(4, 5), "calibrated");
  struct Case {
    std::string urdf, file, path;
  } cases[] = {
      {"", "", userThresholdsFile("")},
      {virtual_arm, "", userThresholdsFile(virtual_arm)},
      {"/robots/my_arm.urdf", "", userThresholdsFile("/robots/my_arm.urdf")},
      {"/robots/my_arm.urdf", "/given.txt", "/given.txt"},
  };
  for (const Case& c : cases) {
    const ThresholdFile chosen = thresholdFileFor(c.urdf, c.file);
    EXPECT_EQ(chosen.path, c.path) << c.urdf;
    EXPECT_EQ(chosen.note, "") << c.urdf;
  }
  ModelConfig users;
  users.urdf = "/robots/my_arm.urdf";
  const ThresholdChoice calibrated = thresholdsFor(users);
  ASSERT_TRUE(calibrated.thresholds) << calibrated.refused;
  EXPECT_EQ(calibrated.thresholds->upper[0], 5.0);
  std::filesystem::remove_all(config);
  unsetenv("XDG_CONFIG_HOME");
}

TEST(ContactLevels, LowerIsAContactUpperACollisionBothRaisedByAcceleration) {
  ContactThresholds t = thresholds(1.0, 3.0);
  t.acceleration_fraction = 0.5;
  const JointVector r{0.9, -1.5, 3.5, -2.5, 0, 2.5};
  const JointVector inertial{0, 0, 0, 0, 0, 2.0};  // joint 5 accelerating: 2.0 and 4.0 then
  const ContactLevels levels = judge(r, inertial, t);
  EXPECT_EQ(levels.contact_mask, 0b000010 | 0b001000 | 0b100000);
  EXPECT_EQ(levels.collision_mask, 0b000100);
  EXPECT_DOUBLE_EQ(levels.lower[5], 2.0);
  EXPECT_DOUBLE_EQ(levels.upper[5], 4.0);

  usb::ContactEstimate estimate{};
  estimate.external_torque[1] = -6.14f;
  estimate.upper[1] = 5.0f;
  EXPECT_EQ(motion::collisionReason(estimate), "");
  estimate.collision_mask = 0b10;
  EXPECT_EQ(motion::collisionReason(estimate), "collision on joint 1: 6.1 N·m > 5.0");
}

// ---- on the virtual arm -------------------------------------------------------------------------

// An Arm in a session on a virtual arm, with a monitor whose estimates a test reads as they come.
struct Watched {
  usb::testing::VirtualArm sim;
  usb::Arm arm{motion::testing::config_for(sim)};
  std::unique_ptr<ContactMonitor> monitor;
  std::mutex mutex;
  std::vector<usb::ContactEstimate> seen;

  explicit Watched(const ContactThresholds& t) {
    motion::testing::start_session(arm);
    auto started = ContactMonitor::start(arm, load(), t);
    if (auto* reason = std::get_if<std::string>(&started)) ADD_FAILURE() << *reason;
    monitor = std::move(std::get<std::unique_ptr<ContactMonitor>>(started));
    monitor->subscribe([this](const usb::ContactEstimate& e) {
      std::lock_guard lock(mutex);
      seen.push_back(e);
    });
  }
  ~Watched() { monitor.reset(); }

  std::vector<usb::ContactEstimate> estimates() {
    std::lock_guard lock(mutex);
    return seen;
  }
  void clear() {
    std::lock_guard lock(mutex);
    seen.clear();
  }
};

// Reaching forward, joint 0 at zero: the forearm's centre of mass 0.3 m out from the base's axis.
const JointVector kReaching{0, 1.0, 0.6, 0, 0.4, 0};

// The runner's hold at its own gains, after a move there.
void moveAndHold(motion::Runner& runner, const JointVector& there) {
  moveFast(runner, there);
  ASSERT_TRUE(runner.wait(5s));
}

TEST(ContactMonitor, EveryStatusGetsAnEstimateInTheTelemetryStream) {
  Watched w(loadShipped());
  usb::TelemetryReader reader(w.arm);
  std::this_thread::sleep_for(500ms);
  std::vector<usb::TelemetryRecord> records(4096);
  const auto batch = reader.read(records, 100ms);
  std::vector<uint64_t> statuses, estimated;
  for (size_t i = 0; i < batch.count; ++i) {
    if (records[i].is<usb::ArmStatus>()) statuses.push_back(records[i].number);
    if (records[i].is<usb::ContactEstimate>()) {
      const auto e = records[i].as<usb::ContactEstimate>();
      estimated.push_back(e.status_number);
      EXPECT_EQ(records[i].size, sizeof(usb::ContactEstimate));
      EXPECT_GT(e.upper[0], 0.f);
    }
  }
  ASSERT_GT(statuses.size(), 100u);
  // Each estimate follows its status in the stream, and all but the last few statuses have one.
  ASSERT_GT(estimated.size(), statuses.size() - 10);
  for (size_t i = 0; i + 1 < estimated.size(); ++i) EXPECT_EQ(estimated[i + 1], estimated[i] + 1);
  EXPECT_GE(estimated.front(), statuses.front());

  // One writer per Arm.
  auto second = ContactMonitor::start(w.arm, load(), loadShipped());
  ASSERT_TRUE(std::holds_alternative<std::string>(second));
  EXPECT_EQ(std::get<std::string>(second), "another contact monitor runs on this arm");
  auto bad = ContactMonitor::start(w.arm, load(), thresholds(1.0, NAN));
  EXPECT_EQ(std::get<std::string>(bad).rfind("joint 0: upper threshold nan", 0), 0u);
  EXPECT_NE(w.monitor->setThresholds(thresholds(-1, 2)), "");
}

// The forearm pushed sideways with a known force for a known time, the arm held by the runner: the
// estimate follows the push's own joint torques. A force along y on the forearm's centre of mass,
// with joint 0 at zero, turns joint 0 only (the other axes are parallel to it or pass through the
// centre of mass): x_com · F_y.
double pushTorqueOnJoint0(Model& model, const JointVector& q, double force_y) {
  const Pose forearm = model.framePose(model.frameIndex("forearm_link"), q);
  return forearm.apply({0, 0, 0.08})[0] * force_y;  // the URDF's inertial origin of forearm_link
}

struct PushCase {
  double force;  // N
  double seconds;
};

// At rest with nothing touching, the physical arm reads nothing near its thresholds; the simple
// physics, whose gravity loads are not the URDF's chain, reads collisions, and says so in one line.
TEST(ContactMonitor, AtRestTheSimplePhysicsIsToldApartFromTheChain) {
  for (const sim::PhysicsModel physics : {sim::PhysicsModel::Mujoco, sim::PhysicsModel::Simple}) {
    SCOPED_TRACE(physics == sim::PhysicsModel::Simple ? "simple" : "physical");
    usb::testing::VirtualArm sim{sim::SimOptions{.physics = physics}};
    usb::Arm arm{motion::testing::config_for(sim)};
    motion::testing::start_session(arm);
    auto started = ContactMonitor::start(arm, load(), loadShipped());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ContactMonitor>>(started));
    const std::string why = collisionAtRest(arm, *std::get<std::unique_ptr<ContactMonitor>>(started), 5s);
    if (physics == sim::PhysicsModel::Mujoco) {
      EXPECT_EQ(why, "");
      continue;
    }
    EXPECT_EQ(why.rfind("contact detection off: at rest the arm reads ", 0), 0u) << why;
    EXPECT_NE(why.find("(movrek-sim --physics simple runs every joint as an independent body)"),
              std::string::npos)
        << why;
  }
}

TEST(ContactMonitor, APushOfKnownForceIsEstimatedWithinHalfANewtonMetre) {
  Watched w(loadShipped());
  motion::Runner runner(w.arm, {motion::testing::patient_limits(), {}, 1000us});
  moveAndHold(runner, kReaching);
  Model model = load();
  for (const PushCase c : {PushCase{10, 0.4}, PushCase{-20, 0.3}}) {
    std::this_thread::sleep_for(300ms);
    const double expected = pushTorqueOnJoint0(model, measured_positions(w.sim), c.force);
    w.clear();
    w.sim.push("forearm_link", {0, c.force, 0}, c.seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(int(c.seconds * 1000) + 300));
    const auto estimates = w.estimates();
    ASSERT_GT(estimates.size(), 100u);
    // From 100 ms into the push (five of the observer's time constants) to its end, and after it.
    const uint64_t start_us = estimates.front().timestamp_us;
    const uint64_t end_us = start_us + uint64_t(c.seconds * 1e6);
    size_t during = 0;
    double error = 0;
    for (const auto& e : estimates) {
      const double along = e.timestamp_us < end_us ? expected : 0.0;
      const bool settled = (e.timestamp_us > start_us + 100'000 && e.timestamp_us < end_us) ||
                           e.timestamp_us > end_us + 100'000;
      if (!settled) continue;
      during += e.timestamp_us < end_us;
      error = std::max(error, std::abs(e.external_torque[0] - along));
      ASSERT_NEAR(e.external_torque[0], along, 0.5)
          << c.force << " N at " << (e.timestamp_us - start_us) << " µs";
      for (size_t j = 1; j < 6; ++j) ASSERT_NEAR(e.external_torque[j], 0, 0.5) << "joint " << j;
    }
    EXPECT_GT(during, 50u);
    EXPECT_GT(std::abs(expected), 2.0);  // a push the tolerance cannot hide
    std::printf("push %.0f N on the forearm for %.1f s: %.2f N·m on joint 0, estimated within %.2f\n",
                c.force, c.seconds, expected, error);
  }
}

// Fast moves at the velocity and acceleration limits, with nothing in the way, for 30 s: not one
// contact flag, not one collision.
TEST(ContactMonitor, FastMovesWithoutContactRaiseNothing) {
  Watched w(loadShipped());
  motion::Runner runner(w.arm, {motion::testing::patient_limits(), {}, 1000us});
  std::mt19937 random(7);
  JointVector peak{}, peak_raised{};
  size_t flagged = 0, statuses = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    moveFast(runner, clearTarget(random));
    ASSERT_TRUE(runner.wait(10s));
    ASSERT_EQ(runner.status().state, motion::MotionState::Done) << runner.status().reason;
    const auto estimates = w.estimates();
    w.clear();
    for (const auto& e : estimates) {
      ++statuses;
      flagged += (e.contact_mask | e.collision_mask) != 0;
      for (size_t j = 0; j < 6; ++j) {
        peak[j] = std::max(peak[j], double(std::abs(e.external_torque[j])));
        peak_raised[j] =
            std::max(peak_raised[j], std::abs(e.external_torque[j]) - (e.lower[j] - loadShipped().lower[j]));
      }
    }
  }
  std::printf(
      "fast moves, %zu statuses: peak |r| %.2f %.2f %.2f %.2f %.2f %.2f; less the raise %.2f %.2f %.2f %.2f "
      "%.2f %.2f\n",
      statuses, peak[0], peak[1], peak[2], peak[3], peak[4], peak[5], peak_raised[0], peak_raised[1],
      peak_raised[2], peak_raised[3], peak_raised[4], peak_raised[5]);
  EXPECT_GT(statuses, 10'000u);
  EXPECT_EQ(flagged, 0u);
}

// An obstacle met by a motion of the runner: when it was first touched and when the monitor first
// called it a collision, both in firmware time, and the obstacle's torque on the joint then.
struct Obstacle {
  const char* name;
  JointVector start, target;  // the move from start towards target meets the obstacle
  int wall_joint;             // -1: the table or the cube, else a one-sided wall on this joint
  double wall_at = 0;         // rad
};

constexpr double kWallStiffness = 200;  // N·m/rad, as stiff as the virtual hand

const Obstacle kObstacles[] = {
    // The tool brought down onto the table, beside the cube.
    {"table", {0.5, 0.8, 1.2, 0, 1.0, 0}, {0.5, 1.15, 1.2, 0, 1.0, 0}, -1},
    {"wall on joint 0", {-0.5, 0.6, 0.6, 0, 0.4, 0}, {0.6, 0.6, 0.6, 0, 0.4, 0}, 0, 0.2},
    {"wall on joint 1", {0, 0.0, 0.6, 0, 0.4, 0}, {0, 0.9, 0.6, 0, 0.4, 0}, 1, 0.5},
    {"wall on joint 2", {0, 0.3, -0.6, 0, 0.4, 0}, {0, 0.3, 0.9, 0, 0.4, 0}, 2, 0.3},
};

bool touchesTheWorld(const std::vector<sim::Contact>& contacts) {
  for (const auto& c : contacts)
    if ((c.body1 == "world") != (c.body2 == "world") && c.body1 != "object" && c.body2 != "object")
      return true;
  return false;
}

TEST(ContactMonitor, ObstaclesAreCollisionsWithin20msUnder5NewtonMetres) {
  for (const Obstacle& o : kObstacles) {
    SCOPED_TRACE(o.name);
    Watched w(loadShipped());
    motion::Runner runner(w.arm, {motion::testing::patient_limits(), {}, 1000us});
    moveAndHold(runner, o.start);
    if (o.wall_joint >= 0) w.sim.wall(size_t(o.wall_joint), o.wall_at, kWallStiffness);
    std::this_thread::sleep_for(200ms);
    w.clear();
    ASSERT_EQ(runner.moveTo(o.target, 1.5), "");
    // Watch the virtual arm itself for the first touch, as often as it can be looked at, until the
    // monitor calls it a collision.
    uint64_t touched_us = 0;
    std::vector<std::pair<uint64_t, double>> positions;  // firmware time, the walled joint's position
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (w.monitor->latest().collision_mask == 0 && std::chrono::steady_clock::now() < until) {
      const usb::ArmStatus status = w.sim.arm_status();
      if (o.wall_joint >= 0) positions.emplace_back(status.timestamp_us, status.q[o.wall_joint]);
      const bool touched =
          o.wall_joint < 0 ? touchesTheWorld(w.sim.contacts()) : status.q[o.wall_joint] > o.wall_at;
      if (touched && touched_us == 0) touched_us = status.timestamp_us;
    }
    runner.handOver("test over");
    ASSERT_NE(touched_us, 0u) << "never touched";
    const auto estimates = w.estimates();
    const usb::ContactEstimate* detected = nullptr;
    for (const auto& e : estimates)
      if (e.collision_mask != 0) {
        detected = &e;
        break;
      }
    ASSERT_NE(detected, nullptr) << "no collision";
    const double delay_ms = (double(detected->timestamp_us) - double(touched_us)) * 1e-3;
    size_t joint = 0;
    while (!(detected->collision_mask & (1u << joint))) ++joint;
    // The obstacle's torque then: the wall's spring at the joint's depth, or for the table the
    // estimate itself (the physical model does not report the table's torque by joint).
    double torque = std::abs(detected->external_torque[joint]);
    for (const auto& [us, q] : positions)
      if (us <= detected->timestamp_us) torque = kWallStiffness * std::max(0.0, q - o.wall_at);
    std::printf("%s: detected on joint %zu %.1f ms after first touch, obstacle %.2f N·m (%s)\n", o.name,
                joint, delay_ms, torque, motion::collisionReason(*detected).c_str());
    EXPECT_GE(delay_ms, -2.0) << "a collision before the touch";
    EXPECT_LE(delay_ms, 20.0);
    if (o.wall_joint >= 0) {
      EXPECT_EQ(int(joint), o.wall_joint);
    }
    EXPECT_LT(torque, 5.0);
  }
}

// The last joint command the arm received is the reflex's: a hold; the limp frame (MIT with gravity
// compensation, no stiffness, some damping); or set-points braked to rest, not a hold.
void expectReflexFrame(motion::Reflex reflex, const std::vector<motion::testing::Command>& commands) {
  ASSERT_FALSE(commands.empty());
  const auto& last = commands.back();
  switch (reflex) {
    case motion::Reflex::Hold:
      EXPECT_TRUE(motion::testing::is_hold(last));
      break;
    case motion::Reflex::Limp:
      EXPECT_EQ(last.control_mode, usb::kControlMit | usb::kGravityCompensation);
      for (size_t j = 0; j < 6; ++j) EXPECT_EQ(last.kp[j], 0.f) << "joint " << j;
      EXPECT_GT(last.kd[1], 0.f);
      break;
    case motion::Reflex::Brake:
      EXPECT_FALSE(motion::testing::is_hold(last));
      for (size_t j = 0; j < 6; ++j) EXPECT_NEAR(last.dq[j], 0.f, 1e-9) << "joint " << j;
      break;
    case motion::Reflex::Off:
      break;
  }
}

// The runner meets the wall on joint 1 under each reflex: the motion ends Aborted with the
// collision as its reason (not the tracking error's, which would come at about 10 N·m), and the
// last frame is the reflex's.
TEST(Reflex, TheRunnerActsOnACollisionAsConfigured) {
  const Obstacle& wall = kObstacles[2];
  for (const motion::Reflex reflex :
       {motion::Reflex::Hold, motion::Reflex::Brake, motion::Reflex::Limp, motion::Reflex::Off}) {
    SCOPED_TRACE(motion::reflexName(reflex));
    Watched w(loadShipped());
    motion::RunnerConfig config{motion::testing::patient_limits(), {}, 1000us};
    config.reflex = reflex;
    motion::Runner runner(w.arm, config);
    moveAndHold(runner, wall.start);
    w.sim.wall(size_t(wall.wall_joint), wall.wall_at, kWallStiffness);
    std::this_thread::sleep_for(200ms);
    w.sim.clear_received();
    ASSERT_EQ(runner.moveTo(wall.target, 1.5), "");
    ASSERT_TRUE(runner.wait(5s));
    const motion::MotionStatus status = runner.status();
    const auto commands = motion::testing::joint_commands_when_quiet(w.sim);
    if (reflex == motion::Reflex::Off) {
      // Nothing acts on the collision: the runner's own abort at its tracking error comes later.
      EXPECT_EQ(status.reason.find("collision"), std::string::npos) << status.reason;
      continue;
    }
    EXPECT_EQ(status.state, motion::MotionState::Aborted);
    EXPECT_EQ(status.reason.rfind("collision on joint 1: ", 0), 0u) << status.reason;
    const double depth = measured_positions(w.sim)[1] - wall.wall_at;
    expectReflexFrame(reflex, commands);
    std::printf("%s: %s, joint 1 %.3f rad into the wall at the end\n", motion::reflexName(reflex),
                status.reason.c_str(), depth);
  }
}

// Streams servo targets from `from` towards `to` at `speed` rad/s (the largest joint's) every 2 ms
// for at most `seconds`; returns the first abort send() reports.
std::string streamTowards(motion::Servo& servo, const JointVector& from, const JointVector& to, double speed,
                          double seconds) {
  double distance = 0;
  for (size_t j = 0; j < 6; ++j) distance = std::max(distance, std::abs(to[j] - from[j]));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (t > seconds) return {};
    const double s = std::min(1.0, t * speed / distance);
    JointVector target;
    for (size_t j = 0; j < 6; ++j) target[j] = from[j] + s * (to[j] - from[j]);
    const motion::ServoTarget taken = servo.send(target);
    if (!taken.aborted.empty()) return taken.aborted;
    std::this_thread::sleep_for(2ms);
  }
}

TEST(Reflex, TheServoActsOnACollisionAsConfigured) {
  const Obstacle& wall = kObstacles[2];
  for (const motion::Reflex reflex : {motion::Reflex::Hold, motion::Reflex::Brake, motion::Reflex::Limp}) {
    SCOPED_TRACE(motion::reflexName(reflex));
    Watched w(loadShipped());
    {
      motion::Runner runner(w.arm, {motion::testing::patient_limits(), {}, 1000us});
      moveAndHold(runner, wall.start);
    }
    w.sim.wall(size_t(wall.wall_joint), wall.wall_at, kWallStiffness);
    motion::ServoConfig config;
    config.limits = motion::testing::patient_limits();
    config.reflex = reflex;
    motion::Servo servo(w.arm, config);
    w.sim.clear_received();
    const std::string aborted = streamTowards(servo, wall.start, wall.target, 0.8, 3.0);
    EXPECT_EQ(aborted.rfind("collision on joint 1: ", 0), 0u) << aborted;
    EXPECT_EQ(servo.status().state, motion::MotionState::Aborted);
    expectReflexFrame(reflex, motion::testing::joint_commands_when_quiet(w.sim));
    std::printf("servo, %s: %s\n", motion::reflexName(reflex), aborted.c_str());
  }
}

// 30 s of servo streaming without contact: every joint swept at 80 % of its velocity limit (the
// shoulder within the band clear of the table), then nothing flagged.
TEST(ContactMonitor, ServoStreamingWithoutContactRaisesNothing) {
  Watched w(loadShipped());
  motion::ServoConfig config;
  config.limits = motion::testing::patient_limits();
  motion::Servo servo(w.arm, config);
  Sweep sweep;
  sweep.omega = 2 * std::numbers::pi * 0.5;
  for (size_t j = 0; j < 6; ++j)
    sweep.amplitude[j] = 0.8 * motion::kDefaultJointLimits[j].max_velocity / sweep.omega;
  const auto start = std::chrono::steady_clock::now();
  size_t flagged = 0, statuses = 0;
  JointVector peak{};
  for (double t = 0; t < 30;
       t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) {
    JointVector q, dq, ddq;
    sweep.at(t, q, dq, ddq);
    ASSERT_EQ(servo.send(q).aborted, "");
    std::this_thread::sleep_for(2ms);
    if (int(t * 10) % 10 == 0) {
      for (const auto& e : w.estimates()) {
        ++statuses;
        flagged += (e.contact_mask | e.collision_mask) != 0;
        for (size_t j = 0; j < 6; ++j) peak[j] = std::max(peak[j], double(std::abs(e.external_torque[j])));
      }
      w.clear();
    }
  }
  std::printf("servo streaming, %zu statuses: peak |r| %.2f %.2f %.2f %.2f %.2f %.2f\n", statuses, peak[0],
              peak[1], peak[2], peak[3], peak[4], peak[5]);
  EXPECT_GT(statuses, 10'000u);
  EXPECT_EQ(flagged, 0u);
}

// Teleoperation's follower driven into the wall on joint 1 by a hand pulling the leader there:
// teleoperation ends Aborted with the follower's collision, the follower's last frame the reflex's.
TEST(Reflex, TeleoperationsFollowerActsOnACollisionAsConfigured) {
  const Obstacle& wall = kObstacles[2];
  for (const motion::Reflex reflex : {motion::Reflex::Hold, motion::Reflex::Brake, motion::Reflex::Limp}) {
    SCOPED_TRACE(motion::reflexName(reflex));
    Watched w(loadShipped());  // the follower
    usb::testing::VirtualArm leader_sim;
    usb::Arm leader{motion::testing::config_for(leader_sim, "leader")};
    motion::testing::start_session(leader);
    {
      motion::Runner runner(w.arm, {motion::testing::patient_limits(), {}, 1000us});
      moveAndHold(runner, measured_positions(leader_sim));
    }
    w.sim.wall(1, wall.wall_at, kWallStiffness);
    motion::TeleopConfig config;
    config.limits = motion::testing::patient_limits();
    config.reflex = reflex;
    motion::Teleop teleop(leader, w.arm, config);
    ASSERT_EQ(teleop.start(), "");
    w.sim.clear_received();
    leader_sim.hand(1, wall.wall_at + 0.3, 60);  // pulls the leader's shoulder past the follower's wall
    ASSERT_TRUE(teleop.wait(5s));
    leader_sim.release(1);
    const motion::MotionStatus status = teleop.status();
    EXPECT_EQ(status.state, motion::MotionState::Aborted);
    EXPECT_EQ(status.reason.rfind("follower: collision on joint 1: ", 0), 0u) << status.reason;
    expectReflexFrame(reflex, motion::testing::joint_commands_when_quiet(w.sim));
  }
}

// Friction identified on the virtual arm: each joint swept back and forth at a few speeds by the
// runner, an observer without friction estimating minus the joint's friction at every status, a
// least-squares fit; the simulator's own figures (the companion file) recovered within 10 %.
TEST(FrictionIdentification, RecoversTheSimulatorsFrictionWithinTenPercent) {
  Model model = load();
  for (const size_t joint : {size_t(0), size_t(1), size_t(2)}) {
    SCOPED_TRACE("joint " + std::to_string(joint));
    usb::testing::VirtualArm sim;
    usb::Arm arm{motion::testing::config_for(sim)};
    motion::testing::start_session(arm);
    motion::Runner runner(arm, {motion::testing::patient_limits(), {}, 1000us});
    JointVector centre = kReaching;
    centre[1] = 0.3;  // clear of the table whichever joint sweeps
    moveAndHold(runner, centre);
    MomentumObserver observer(load(), MomentumObserver::kDefaultGain, /*with_friction=*/false);
    usb::TelemetryReader reader(arm);
    std::vector<double> velocity, friction;
    std::vector<usb::TelemetryRecord> records(4096);
    uint64_t previous_us = 0;
    const auto take = [&] {
      const auto batch = reader.read(records, 0ms);
      for (size_t i = 0; i < batch.count; ++i) {
        if (!records[i].is<usb::ArmStatus>()) continue;
        const auto status = records[i].as<usb::ArmStatus>();
        JointVector q, dq, tau;
        for (size_t j = 0; j < 6; ++j) {
          q[j] = status.q[j];
          dq[j] = status.dq[j];
          tau[j] = status.tau[j];
        }
        const JointVector& r = observer.update(q, dq, tau, status.gripper.q,
                                               previous_us ? (status.timestamp_us - previous_us) * 1e-6 : 0);
        previous_us = status.timestamp_us;
        velocity.push_back(dq[joint]);
        friction.push_back(-r[joint]);
      }
    };
    for (const double seconds :
         {4.0, 2.5, 1.6}) {  // 1.2 rad from end to end: peaks about 0.6, 0.9, 1.4 rad/s
      for (const double to : {0.6, -0.6}) {
        JointVector target = centre;
        target[joint] += to;
        ASSERT_EQ(runner.moveTo(target, seconds), "");
        while (!runner.wait(20ms)) take();
        take();
      }
    }
    const FrictionFit fit = fitFriction(velocity, friction, 0.1);
    ASSERT_EQ(fit.reason, "");
    const auto& truth = model.motorDynamics()[joint];
    std::printf("joint %zu: viscous %.3f (simulator %.3f), Coulomb %.3f (%.3f), %zu samples\n", joint,
                fit.viscous, truth.viscous, fit.coulomb, truth.coulomb, fit.samples);
    EXPECT_NEAR(fit.viscous, truth.viscous, 0.1 * truth.viscous);
    EXPECT_NEAR(fit.coulomb, truth.coulomb, 0.1 * truth.coulomb);
  }
  // One speed only cannot tell the two apart; one direction is too few.
  const std::vector<double> one_speed{0.5, -0.5, 0.5, -0.5, 0.5, -0.5, 0.5, -0.5, 0.5, -0.5,
                                      0.5, -0.5, 0.5, -0.5, 0.5, -0.5, 0.5, -0.5, 0.5, -0.5};
  const std::vector<double> torque(one_speed.size(), 1.0);
  EXPECT_NE(fitFriction(one_speed, torque).reason.find("cannot be told apart"), std::string::npos);
  EXPECT_NE(fitFriction(std::vector<double>(20, 0.5), torque).reason.find("0 backward"), std::string::npos);
}

}  // namespace
}  // namespace movrek::model
