// The arm's model: its kinematics and rigid-body dynamics from a URDF, for the six joints and the
// gripper in the motion library's order, whatever order the URDF lists them in (joints are found
// by name).
//
// Loaded from the virtual arm's URDF and its companion file (rotor armature and friction per
// motor) by default, or from a user's URDF with its joint names mapped to ours. The limits that
// govern are the motion library's; for a URDF whose <limit> is tighter, the tighter one (notes()
// says which). A tool offset and a payload can be set without editing the URDF, and a workspace box
// bounds the tool's position for every Cartesian target and path. Nothing else is checked for
// collisions: not the arm with itself, the table or anything around it.
//
// Every call on the hot path (forward kinematics, Jacobian, gravity, mass matrix, Coriolis, inverse
// kinematics) works in buffers made at load and allocates nothing (a failed inverse kinematics
// allocates its reason). Those buffers make a Model usable from one thread at a time: give each
// thread its own copy.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <movrek/model/pose.hpp>
#include <movrek/motion/limits.hpp>

namespace movrek::model {

using motion::JointVector;
using Matrix6 = std::array<double, 36>;  // row-major 6×6

// The path of a file of the virtual arm's description (description/ in the source tree): its URDF
// "movrek_arm.urdf" and companion "movrek_arm_dynamics.txt".
std::string descriptionFile(std::string_view name);

struct ModelConfig {
  std::string urdf{};  // path; empty: the virtual arm's
  // Companion file; empty: the URDF's identified friction (frictionOverrideFile) where it exists,
  // else the virtual arm's with its URDF, none with a user's.
  std::string dynamics{};
  // The URDF's names of joints 0..5 and of the gripper motor's joint (empty: the arm has none).
  std::array<std::string, usb::kJointCount> joints{"joint_0", "joint_1", "joint_2",
                                                   "joint_3", "joint_4", "joint_5"};
  std::string gripper = "gripper";
  std::string base_frame{};        // empty: the URDF's root link
  std::string tool_frame = "tcp";  // the frame Cartesian motion moves
  motion::Limits limits{};         // the motion library's; tightened by the URDF's
};

// One motor's drive-train, as the companion file gives it.
struct MotorDynamics {
  double armature = 0;  // rotor inertia reflected through the gearbox, kg·m²
  double viscous = 0;   // N·m·s/rad
  double coulomb = 0;   // N·m
};
using MotorTable = std::array<MotorDynamics, usb::kJointCount + 1>;  // joints 0..5, gripper
using MotorNames = std::array<std::string, usb::kJointCount + 1>;    // the URDF's; empty: none

// The companion file identification writes for a URDF (`movrek identify`):
// $XDG_CONFIG_HOME/movrek/friction/NAME.txt, NAME the URDF's file name without ".urdf", and
// ~/.config for XDG_CONFIG_HOME when it is not set.
std::string frictionOverrideFile(std::string_view urdf_path);
// The companion file a model of `urdf_path` reads: `given` when not empty, else the URDF's
// friction override where that file exists, else `shipped` (the virtual arm's own; empty: none).
std::string dynamicsFileFor(std::string_view urdf_path, const std::string& given, const std::string& shipped);
// The companion file's text for `motors` (a line for each motor with a name), `comment` on top.
std::string formatMotorDynamics(const MotorTable& motors, const MotorNames& names, std::string_view comment);

// A mass held by the tool, at a point in the tool frame.
struct Payload {
  double mass = 0;  // kg
  Vector3 center_of_mass{};
};

// An axis-aligned box in the base frame the tool's position must stay inside. By default for the
// virtual arm: a floor 0.03 m above the table (the base's plane) and 0.8 m around the base.
struct Workspace {
  Vector3 min{-0.8, -0.8, 0.03};
  Vector3 max{0.8, 0.8, 0.8};

  bool contains(const Vector3& point) const;
};

struct IkOptions {
  double position_tolerance = 1e-6;     // m
  double orientation_tolerance = 1e-5;  // rad
  int max_iterations = 200;
  double damping = 1e-6;  // λ² of the damped least squares, where the arm is far from singular
};

enum class IkStatus : uint8_t {
  Solved,
  OutsideWorkspace,  // the target's position is outside the workspace box
  OutsideLimits,     // the nearest configuration found leans on a joint's limit
  Singular,          // stuck where the Jacobian loses rank
  Unreachable,       // no configuration found that reaches the target
};

// One damped-least-squares step for streaming: the damping rises smoothly as the Jacobian's smallest
// singular value falls below `singular_sigma` (λ² = max_damping² · (1 − (σ/singular_sigma)²)), so
// that near a singular alignment the joints slow instead of racing, and move on once past it.
struct DlsOptions {
  double singular_sigma = 0.04;
  double max_damping = 0.04;
  double max_step = 0.2;  // rad: no joint moves more in one step
};

struct DlsStep {
  JointVector joints{};
  double sigma_min = 0;  // of the Jacobian where the step started
};

struct IkResult {
  IkStatus status = IkStatus::Unreachable;
  JointVector joints{};  // Solved: the solution; otherwise the nearest configuration found
  int iterations = 0;
  double position_error = 0;     // m
  double orientation_error = 0;  // rad
  std::string reason;            // empty when solved; otherwise what failed, with the figures

  bool solved() const { return status == IkStatus::Solved; }
};

class Model {
 public:
  // The model, or why it could not be loaded (a file missing or malformed, a joint name that is
  // not in the URDF — naming the joints that are —, a frame that is not in it).
  static std::variant<Model, std::string> load(const ModelConfig& config = {});

  Model(const Model& other);
  Model& operator=(const Model& other);
  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;
  ~Model();

  const motion::Limits& limits() const;
  // One line per limit of the URDF tighter than the motion library's ("joint_1 velocity 1.5 rad/s
  // from the URDF, tighter than 2.0"); empty for the virtual arm.
  const std::vector<std::string>& notes() const;
  const MotorTable& motorDynamics() const;  // joints, gripper
  const MotorNames& motorNames() const;     // the URDF's names of joints 0..5 and the gripper
  const std::string& dynamicsPath() const;  // the companion file read; empty: none
  const std::string& baseFrame() const;
  const std::string& urdfPath() const;

  // The tool's pose in the tool frame of the URDF (identity by default: the tcp itself).
  void setToolOffset(const Pose& offset);
  const Pose& toolOffset() const;
  void setPayload(const Payload& payload);
  const Payload& payload() const;
  void setWorkspace(const Workspace& workspace);
  const Workspace& workspace() const;

  // The tool's pose at joints q.
  Pose toolPose(const JointVector& q);
  // Frames by name: an index for framePose, or -1 when the URDF has no such frame (link or joint).
  int frameIndex(std::string_view name) const;
  const std::vector<std::string>& frameNames() const;  // every link, base first
  Pose framePose(int frame, const JointVector& q, double gripper = 0);
  // Each link's pose relative to its parent link at q (gripper angle `gripper`), in frameNames()
  // order from the second on; `parents` gives each one's parent index. For /tf.
  void linkPoses(const JointVector& q, double gripper, std::vector<Pose>& poses);
  const std::vector<int>& linkParents() const;
  // Whether a link moves relative to its parent (its joint is not fixed).
  const std::vector<bool>& linkMoves() const;

  // The tool's Jacobian at q: rows vx vy vz wx wy wz of the tool point in the base frame, columns
  // joints 0..5.
  Matrix6 jacobian(const JointVector& q);
  // Joint torques holding the arm still against gravity (N·m), with the payload and the gripper
  // at angle `gripper`.
  JointVector gravity(const JointVector& q, double gripper = 0);
  // The joint-space mass matrix with each motor's armature on the diagonal (kg·m²).
  Matrix6 massMatrix(const JointVector& q, double gripper = 0);
  // The Coriolis and centrifugal matrix C(q, dq): C·dq are those torques.
  Matrix6 coriolis(const JointVector& q, const JointVector& dq, double gripper = 0);
  // The companion file's friction torque at joint velocities dq (viscous plus Coulomb).
  JointVector friction(const JointVector& dq) const;

  // Joints that put the tool at `target`, from `seed` (the current joints, typically), within the
  // limits and the workspace, or the reason there are none near the seed.
  IkResult solveIk(const Pose& target, const JointVector& seed, const IkOptions& options = {});
  // A step from q towards the tool at `target` (position error in the base frame, orientation error
  // as the rotation vector), within the joints' position range.
  DlsStep stepTowards(const Pose& target, const JointVector& q, const DlsOptions& options = {});
  // The smallest singular value of the tool's Jacobian at q, and its condition number (σmax/σmin).
  std::pair<double, double> manipulability(const JointVector& q);

 private:
  struct Impl;
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::string_view ikStatusName(IkStatus status);  // "solved", "outside workspace", …

}  // namespace movrek::model
