/*
 * Checks the arm model against answers reached by another route: poses and torques worked out by
 * hand, finite differences, and forward kinematics run on what the inverse kinematics returns. The
 * later tests cover loading: joint names, limits, refusals and which dynamics file is used. Tests
 * get their model through load(), which fails the test with the model's own reason, while those
 * that expect a refusal call Model::load and read the string. editedUrdf supplies altered copies
 * of the shipped description. The friction file is looked up through environment variables, so
 * tests that depend on it hold a ScopedVariable while they load.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>

#include "model/reachable_poses.hpp"
#include "movrek/model/model.hpp"

namespace movrek::model {
namespace {

using std::numbers::pi;

// Model::load returns either a model or the reason it refused. ADD_FAILURE records that reason
// without returning, which a function with a result needs; std::get then throws, so the test ends
// here instead of going on without a model.
Model load(const ModelConfig& config = {}) {
  auto loaded = Model::load(config);
  if (auto* reason = std::get_if<std::string>(&loaded)) ADD_FAILURE() << *reason;
  return std::get<Model>(std::move(loaded));
}

// A file that cannot be opened gives an empty string, which editedUrdf then reports as text not
// found.
std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The virtual arm's URDF with text replaced, written to a file of the test's own.
std::string editedUrdf(const std::string& from, const std::string& to) {
  std::string text = readFile(descriptionFile("movrek_arm.urdf"));
  // Only the first occurrence is replaced. If there is none, the expectation below names the text
  // and replace throws std::out_of_range, so an unedited copy is never written.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  // The name comes from a hash of the replacement text, so different replacements land in
  // different files. Two edits with the same replacement would share one path, the later
  // overwriting the earlier.
  const std::string path =
      ::testing::TempDir() + "edited_" + std::to_string(std::hash<std::string>{}(to)) + ".urdf";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller loads it.
  std::ofstream(path) << text;
  return path;
}

// Poses worked out by hand from the URDF's lengths: base 0.08, shoulder 0.08, upper arm 0.18,
// forearm 0.16, wrist 0.05 + 0.05, tcp 0.065 above the gripper's base.
struct HandPose {
  JointVector q;
  // In metres in the base frame; rpy below is roll, pitch, yaw in radians, as Pose::fromXyzRpy
  // takes them.
  Vector3 tcp;
  std::array<double, 3> rpy;
};
const HandPose kHandPoses[] = {
    {{0, 0, 0, 0, 0, 0}, {0, 0, 0.665}, {0, 0, 0}},
    {{0, pi / 2, 0, 0, 0, 0}, {0.505, 0, 0.16}, {0, pi / 2, 0}},
    {{pi / 2, pi / 2, 0, 0, 0, 0}, {0, 0.505, 0.16}, {0, pi / 2, pi / 2}},
    {{0, 0, pi / 2, 0, 0, 0}, {0.325, 0, 0.34}, {0, pi / 2, 0}},
    {{0, 0, 0, 0, pi / 2, 0}, {0.115, 0, 0.55}, {0, pi / 2, 0}},
    {{0, 0, 0, 1.0, pi / 2, 0}, {0.115 * std::cos(1.0), 0.115 * std::sin(1.0), 0.55}, {0, pi / 2, 1.0}},
    {{0, -pi / 2, pi / 2, 0, 0, 0.7}, {-0.18, 0, 0.16 + 0.325}, {0, 0, 0.7}},
};

TEST(ModelKinematics, ToolPoseMatchesHandWorkedPoses) {
  Model model = load();
  for (const auto& hand : kHandPoses) {
    const Pose pose = model.toolPose(hand.q);
    const Pose expected =
        Pose::fromXyzRpy({hand.tcp[0], hand.tcp[1], hand.tcp[2], hand.rpy[0], hand.rpy[1], hand.rpy[2]});
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(pose.position[i], expected.position[i], 1e-12) << hand.q[1];
    // Orientation is compared as the angle between two rotations, not as rpy: at a pitch of π/2,
    // which several rows have, many roll and yaw pairs describe the same rotation.
    EXPECT_LT(angle(pose, expected), 1e-12);
    // The link frame of the same name gives the same pose.
    const Pose tcp = model.framePose(model.frameIndex("tcp"), hand.q);
    EXPECT_LT(distance(tcp, pose), 1e-15);
  }
}

TEST(ModelKinematics, FingersFollowTheGripperAngle) {
  Model model = load();
  const int left = model.frameIndex("finger_left_link"), right = model.frameIndex("finger_right_link");
  for (const double angle : {-1.6, 0.0, 1.6}) {
    const double gap =
        model.framePose(left, {}, angle).position[1] - model.framePose(right, {}, angle).position[1];
    // Each finger sits 0.02 m off the middle at angle zero and moves 0.0125 m per radian, in
    // opposite directions. The gap is therefore 0 at -1.6, 0.04 at 0 and 0.08 at 1.6.
    EXPECT_NEAR(gap, 2 * (0.02 + 0.0125 * angle), 1e-12) << angle;
  }
}

TEST(ModelKinematics, ToolOffsetMovesTheTool) {
  Model model = load();
  model.setToolOffset(Pose::fromXyzRpy({0, 0, 0.1, 0, 0, 0}));
  const Pose pose = model.toolPose({0, pi / 2, 0, 0, 0, 0});
  // With joint 1 at π/2 the tool's z points along the base's x, so the 0.1 offset adds straight to
  // the reach of 0.505.
  EXPECT_NEAR(pose.position[0], 0.605, 1e-12);
  // And its Jacobian with it: joint 1 swings the longer arm.
  const Matrix6 j = model.jacobian({0, pi / 2, 0, 0, 0, 0});
  // The matrix is stored by rows, linear rows first, so this is row 2 (z), column 1 (joint 1). A
  // positive turn of joint 1 takes a point ahead of the shoulder downwards, hence the minus sign.
  EXPECT_NEAR(j[2 * 6 + 1], -0.605, 1e-12);  // dz/dq1
}

TEST(ModelKinematics, JacobianMatchesFiniteDifferences) {
  Model model = load();
  std::mt19937 random(7);
  std::uniform_real_distribution<double> angle(-1.2, 1.2);
  for (int trial = 0; trial < 20; ++trial) {
    JointVector q;
    for (double& v : q) v = angle(random);
    const Matrix6 j = model.jacobian(q);
    const Pose at = model.toolPose(q);
    for (size_t c = 0; c < 6; ++c) {
      JointVector moved = q;
      // A one-sided difference errs by about h times the curvature, near 1e-7, and rounding adds
      // about 1e-16 / h = 1e-9. Both stay under the 1e-6 tolerance; a much smaller step would let
      // rounding take over.
      const double h = 1e-7;
      moved[c] += h;
      const Pose next = model.toolPose(moved);
      for (int r = 0; r < 3; ++r) EXPECT_NEAR(j[r * 6 + c], (next.position[r] - at.position[r]) / h, 1e-6);
      // Angular: the axis of R_next·R_atᵀ, scaled by its angle.
      const Pose turn = next * at.inverse();
      // For a small turn, R ≈ I + [w·h]×, so half the difference of each mirrored pair of elements
      // is one component of w·h: m[7] - m[5] = 2·h·wx. Multiplying by the inverse on the right
      // gives the turn in base axes, which the Jacobian's angular rows use.
      const Rotation& m = turn.rotation;
      const Vector3 w{(m[7] - m[5]) / 2 / h, (m[2] - m[6]) / 2 / h, (m[3] - m[1]) / 2 / h};
      for (int r = 0; r < 3; ++r) EXPECT_NEAR(j[(3 + r) * 6 + c], w[r], 1e-6);
    }
  }
}

TEST(ModelDynamics, GravityOfTheArmHeldLevel) {
  Model model = load();
  // Standing straight up, gravity pulls no joint; held level by joint 1, it pulls the sum of
  // mass × lever: links 1.0·0.09 + 0.7·0.26 + 0.3·0.365 + 0.3·0.415 + 0.32·0.455 + 0.07·0.495.
  for (double t : model.gravity({})) EXPECT_NEAR(t, 0, 1e-12);
  const JointVector level{0, pi / 2, 0, 0, 0, 0};
  const double lever = 1.0 * 0.09 + 0.7 * 0.26 + 0.3 * 0.365 + 0.3 * 0.415 + 0.32 * 0.455 + 0.07 * 0.495;
  // The result is the torque that holds the arm, not the pull itself: positive joint 1 lowers the
  // arm, so holding it takes a negative torque. The lever sums to 0.68625 kg·m, about -6.73 N·m.
  EXPECT_NEAR(model.gravity(level)[1], -9.81 * lever, 1e-9);
  // A payload of 1 kg at the tcp adds its weight times the reach.
  model.setPayload({1.0, {0, 0, 0}});
  EXPECT_NEAR(model.gravity(level)[1], -9.81 * (lever + 0.505), 1e-9);
  // The payload stays in the model until it is replaced; an empty one must bring back the first
  // result exactly.
  model.setPayload({});
  EXPECT_NEAR(model.gravity(level)[1], -9.81 * lever, 1e-9);
}

TEST(ModelDynamics, MassMatrixAndCoriolisAreConsistent) {
  Model model = load();
  const auto& motors = model.motorDynamics();
  EXPECT_DOUBLE_EQ(motors[1].armature, 0.05);
  EXPECT_DOUBLE_EQ(motors[6].coulomb, 0.02);
  const JointVector q{0.3, -0.4, 0.9, 0.2, -0.7, 0.1}, dq{0.5, -0.3, 0.8, 1.1, -0.6, 0.4};
  const Matrix6 m = model.massMatrix(q);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(m[6 * i + j], m[6 * j + i], 1e-15);
  // Ṁ = C + Cᵀ, with Ṁ by finite differences along dq.
  const double h = 1e-7;
  // All joints step together along dq, so the difference of the two mass matrices over h is the
  // rate of M during that motion, not its derivative by a single joint.
  JointVector ahead = q;
  for (int i = 0; i < 6; ++i) ahead[i] += h * dq[i];
  const Matrix6 m_ahead = model.massMatrix(ahead), c = model.coriolis(q, dq);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      EXPECT_NEAR((m_ahead[6 * i + j] - m[6 * i + j]) / h, c[6 * i + j] + c[6 * j + i], 1e-5);
  // The armature sits on the diagonal: the wrist's last joint turns little more than its rotor.
  EXPECT_GT(m[35], motors[5].armature);
  // Element 35 is the last on the diagonal, row 5, column 5.
  EXPECT_LT(m[35], motors[5].armature + 1e-3);
  const JointVector f = model.friction(dq);
  // Friction is viscous·dq plus coulomb with the sign of dq. Joint 0 at 0.5 rad/s gives 0.25 + 0.3
  // = 0.55; joint 1 at -0.3 gives -0.18 - 0.3 = -0.48, so both terms turn with the direction.
  EXPECT_NEAR(f[0], 0.5 * 0.5 + 0.3, 1e-15);
  EXPECT_NEAR(f[1], 0.6 * -0.3 - 0.3, 1e-15);
}

// The FK of 1000 random configurations within 95 % of the limits (with the tool inside the
// workspace), solved from seeds 0.3 rad away on every joint.
TEST(ModelIk, SolvesRandomReachablePosesFromNearbySeeds) {
  Model model = load();
  const auto& limits = model.limits().joints;
  int solved = 0;
  for (const auto& [q, seed, target] : testing::reachable_poses(model, 1000, 2027)) {
    // Seeds are not clamped: a joint near the edge of its 95 % band can have a seed past its
    // limit, yet the solution must still lie within the limits.
    const IkResult result = model.solveIk(target, seed);
    if (!result.solved()) continue;
    ++solved;
    const Pose reached = model.toolPose(result.joints);
    EXPECT_LT(distance(reached, target), 1e-6);
    EXPECT_LT(angle(reached, target), 1e-5);
    for (size_t j = 0; j < 6; ++j) {
      EXPECT_GE(result.joints[j], limits[j].min_position);
      EXPECT_LE(result.joints[j], limits[j].max_position);
    }
  }
  // Up to 30 targets may stay unsolved, but each one reported as solved has met the pose and limit
  // checks above.
  EXPECT_GE(solved, 970);
  std::printf("solved %d of 1000\n", solved);
}

TEST(ModelIk, SaysWhyNot) {
  ModelConfig config;
  config.limits.joints[0].min_position = -0.5;
  config.limits.joints[0].max_position = 0.5;
  Model model = load(config);
  struct Case {
    Pose target;
    IkStatus status;
    std::string reason;
  };
  // The second target lies about 0.75 m from the shoulder, past the 0.505 m the arm can span, yet
  // must count as inside the workspace. The third is made by toolPose with joint 0 at 1.0, beyond
  // the ±0.5 set above, so a configuration exists and only the limit rules it out.
  const Case cases[] = {
      {Pose::fromXyzRpy({0.3, 0, -0.05, 0, 0, 0}), IkStatus::OutsideWorkspace, "outside the workspace"},
      {Pose::fromXyzRpy({0.75, 0, 0.2, 0, pi / 2, 0}), IkStatus::Unreachable, "no configuration"},
      {model.toolPose({1.0, 0.5, 0.5, 0, 0.3, 0}), IkStatus::OutsideLimits,
       "joint 0 would need 1.00 rad, past its upper limit 0.50"},
  };
  for (const auto& c : cases) {
    const IkResult result = model.solveIk(c.target, {0.3, 0.4, 0.4, 0, 0.3, 0});
    EXPECT_EQ(result.status, c.status) << result.reason;
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
  }
}

TEST(ModelLoad, UsersUrdfWithItsOwnNames) {
  // Renamed joint: refused under our name, naming what the URDF has; accepted when mapped.
  const std::string renamed = editedUrdf("<joint name=\"joint_3\"", "<joint name=\"wrist_roll\"");
  ModelConfig config;
  config.urdf = renamed;
  auto refused = Model::load(config);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  const std::string& reason = std::get<std::string>(refused);
  EXPECT_NE(reason.find("no movable joint named joint_3 (for joint 3)"), std::string::npos) << reason;
  EXPECT_NE(reason.find("wrist_roll"), std::string::npos) << reason;
  // The index is our joint number, the value the URDF's name for it; the other joints keep their
  // default names.
  config.joints[3] = "wrist_roll";
  Model mapped = load(config);
  Model ours = load();
  const JointVector q{0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  EXPECT_LT(distance(mapped.toolPose(q), ours.toolPose(q)), 1e-15);
  EXPECT_TRUE(mapped.motorDynamics()[3].armature == 0) << "a user's URDF has no companion file by default";
}

TEST(ModelLoad, TighterUrdfLimitsGovernAndSaySo) {
  ModelConfig config;
  config.urdf = editedUrdf("<limit lower=\"-1.6\" upper=\"1.6\" velocity=\"2.0\" effort=\"40\"/>",
                           "<limit lower=\"-1.2\" upper=\"1.6\" velocity=\"1.5\" effort=\"40\"/>");
  Model model = load(config);
  EXPECT_DOUBLE_EQ(model.limits().joints[1].min_position, -1.2);
  EXPECT_DOUBLE_EQ(model.limits().joints[1].max_velocity, 1.5);
  EXPECT_DOUBLE_EQ(model.limits().joints[1].max_position, 1.6);
  // Only the lower limit and the velocity were tightened, so two notes are due; the upper limit
  // still equals the default and adds none. The assertion also guards the index below.
  ASSERT_EQ(model.notes().size(), 2u);
  EXPECT_EQ(model.notes()[0], "joint_1 lower limit -1.200 rad from the URDF, tighter than -1.600");
  EXPECT_TRUE(load().notes().empty());
}

TEST(ModelLoad, Refusals) {
  // Each row changes one field and leaves the rest at their defaults, so the refusal can only come
  // from that field.
  const struct {
    ModelConfig config;
    std::string reason;
  } cases[] = {
      {{.urdf = "/nonexistent.urdf"}, "cannot read the URDF /nonexistent.urdf"},
      {{.tool_frame = "flange"}, "no frame named flange (the tool)"},
      {{.gripper = "jaw"}, "no movable joint named jaw (for the gripper)"},
      {{.dynamics = "/nonexistent.txt"}, "cannot read the dynamics file /nonexistent.txt"},
  };
  for (const auto& c : cases) {
    auto loaded = Model::load(c.config);
    ASSERT_TRUE(std::holds_alternative<std::string>(loaded)) << c.reason;
    EXPECT_NE(std::get<std::string>(loaded).find(c.reason), std::string::npos)
        << std::get<std::string>(loaded);
  }
}

// XDG_CONFIG_HOME (and HOME) set for the scope of a test, as they were afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, since the pointer from getenv may not survive a
    // change to the environment.
    if (const char* was = std::getenv(name)) was_ = was;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // A variable that was unset is unset again rather than set to empty; the optional keeps the two
  // apart.
  ~ScopedVariable() { was_ ? setenv(name_, was_->c_str(), 1) : unsetenv(name_); }

 private:
  // Held as a pointer, not copied, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> was_;
};

TEST(ModelLoad, FrictionOverrideFileIsFoundByTheUrdfsName) {
  // An unset and an empty XDG_CONFIG_HOME both fall back to HOME/.config. The URDF's directory
  // plays no part, and only a .urdf ending is dropped, so arm.xml becomes arm.xml.txt.
  const struct {
    const char* config;
    const char* home;
    std::string urdf, file;
  } cases[] = {
      {"/tmp/conf", "/home/a", "/x/movrek_arm.urdf", "/tmp/conf/movrek/friction/movrek_arm.txt"},
      {nullptr, "/home/a", "/x/my_arm.urdf", "/home/a/.config/movrek/friction/my_arm.txt"},
      {"", "/home/a", "relative/arm.xml", "/home/a/.config/movrek/friction/arm.xml.txt"},
  };
  for (const auto& c : cases) {
    ScopedVariable config("XDG_CONFIG_HOME", c.config), home("HOME", c.home);
    EXPECT_EQ(frictionOverrideFile(c.urdf), c.file);
  }
}

// The file identification writes wins over the shipped companion file, a file given wins over it,
// and it is the companion file's own format, read back as written.
TEST(ModelLoad, IdentifiedFrictionOverridesTheShippedFile) {
  const std::string config_home = ::testing::TempDir() + "friction_override_config";
  // An override left by an earlier run would be picked up by the first load, which has to see the
  // shipped file.
  std::filesystem::remove_all(config_home);
  ScopedVariable config("XDG_CONFIG_HOME", config_home.c_str());
  const Model shipped = load();
  EXPECT_EQ(shipped.dynamicsPath(), descriptionFile("movrek_arm_dynamics.txt"));

  MotorTable identified = shipped.motorDynamics();
  identified[1].viscous = 0.625;
  identified[4].coulomb = 0.0375;
  const std::string override_path = frictionOverrideFile(shipped.urdfPath());
  // An ofstream does not create directories, so without this the write would fail silently and the
  // next load would find no override.
  std::filesystem::create_directories(std::filesystem::path(override_path).parent_path());
  std::ofstream(override_path) << formatMotorDynamics(identified, shipped.motorNames(),
                                                      "identified\ntwo lines");
  const Model overridden = load();
  EXPECT_EQ(overridden.dynamicsPath(), override_path);
  for (size_t m = 0; m < identified.size(); ++m) {
    EXPECT_DOUBLE_EQ(overridden.motorDynamics()[m].armature, identified[m].armature) << m;
    EXPECT_DOUBLE_EQ(overridden.motorDynamics()[m].viscous, identified[m].viscous) << m;
    EXPECT_DOUBLE_EQ(overridden.motorDynamics()[m].coulomb, identified[m].coulomb) << m;
  }
  // At 1 rad/s the viscous term is 0.625 itself, which shows that the override reaches the
  // computed torque and not just the table.
  EXPECT_DOUBLE_EQ(overridden.friction({0, 1, 0, 0, 0, 0})[1], 0.625 + identified[1].coulomb);

  const Model given = load({.dynamics = descriptionFile("movrek_arm_dynamics.txt")});
  EXPECT_EQ(given.dynamicsPath(), descriptionFile("movrek_arm_dynamics.txt"));
  EXPECT_DOUBLE_EQ(given.motorDynamics()[1].viscous, shipped.motorDynamics()[1].viscous);

  // Another URDF's file is not this one's.
  const std::string other = editedUrdf("<robot name=", "<robot  name=");
  // The added space changes nothing in the XML's meaning, but the copy has another file name, so
  // neither the override nor the shipped companion file applies and the path is empty.
  EXPECT_EQ(load({.urdf = other}).dynamicsPath(), "");
  std::filesystem::remove_all(config_home);
}

}  // namespace
}  // namespace movrek::model
