// The one translation unit that includes Pinocchio (its headers take half a minute to compile).
#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/parsers/urdf.hpp>
#include <pinocchio/spatial/explog.hpp>

#include <urdf_parser/urdf_parser.h>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "description.hpp"
#include "movrek/model/model.hpp"

namespace movrek::model {
namespace {

constexpr size_t kMotors = usb::kJointCount + 1;  // joints 0..5, then the gripper
using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Vector6d = Eigen::Matrix<double, 6, 1>;

// Pose stores its rotation row by row, which is the order in which Eigen's comma initializer fills
// the matrix.
pinocchio::SE3 toSe3(const Pose& pose) {
  Eigen::Matrix3d r;
  r << pose.rotation[0], pose.rotation[1], pose.rotation[2], pose.rotation[3], pose.rotation[4],
      pose.rotation[5], pose.rotation[6], pose.rotation[7], pose.rotation[8];
  return {r, Eigen::Vector3d(pose.position[0], pose.position[1], pose.position[2])};
}

Pose toPose(const pinocchio::SE3& se3) {
  Pose pose;
  for (int i = 0; i < 3; ++i) {
    pose.position[i] = se3.translation()[i];
    for (int j = 0; j < 3; ++j) pose.rotation[3 * i + j] = se3.rotation()(i, j);
  }
  return pose;
}

// Flattens row by row, whatever Eigen's own storage order: m(1, 2) lands at index 8.
Matrix6 toArray(const Matrix6d& m) {
  Matrix6 a;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) a[6 * i + j] = m(i, j);
  return a;
}

std::string fixed(double value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// A joint that follows another (URDF <mimic>): q = multiplier · q_source + offset.
struct Mimic {
  int idx_q;
  size_t source;  // motor index
  double multiplier, offset;
};

}  // namespace

// Bounds are inclusive. The negated test also rejects a NaN coordinate, for which both comparisons
// are false.
bool Workspace::contains(const Vector3& p) const {
  for (int i = 0; i < 3; ++i)
    if (!(p[i] >= min[i] && p[i] <= max[i])) return false;
  return true;
}

std::string_view ikStatusName(IkStatus status) {
  switch (status) {
    case IkStatus::Solved:
      return "solved";
    case IkStatus::OutsideWorkspace:
      return "outside workspace";
    case IkStatus::OutsideLimits:
      return "outside limits";
    case IkStatus::Singular:
      return "singular";
    case IkStatus::Unreachable:
      return "unreachable";
  }
  return "unknown";
}

// Holds the Pinocchio model together with the scratch state of the calculations. place() fills q,
// Pinocchio writes its results into data, and jacobian_full takes the last Jacobian, so a
// calculation overwrites what the one before it left. For that reason one instance must not
// compute on two threads at once; copies of a Model have their own buffers.
struct Model::Impl {
  pinocchio::Model model;
  pinocchio::Data data;
  std::string urdf_path, base_name;
  motion::Limits limits;
  std::vector<std::string> notes;
  MotorTable dynamics{};
  MotorNames motor_names;
  std::string dynamics_path;
  std::array<int, kMotors> idx_q{}, idx_v{}, nq{};  // per motor; the gripper's -1 when there is none
  std::vector<Mimic> mimics;
  pinocchio::SE3 base_inverse = pinocchio::SE3::Identity();  // universe → base frame
  pinocchio::FrameIndex tool_parent_frame = 0, tool = 0;
  pinocchio::SE3 tool_in_parent_joint = pinocchio::SE3::Identity();  // the URDF's tool frame
  Pose tool_offset;
  Payload payload;
  // The inertias without payload, from which updateTool starts again whenever the tool or payload
  // changes.
  std::vector<pinocchio::Inertia> urdf_inertias;
  Workspace workspace;
  std::vector<std::string> frame_names;            // links, base first
  std::vector<pinocchio::FrameIndex> link_frames;  // their Pinocchio frames
  std::vector<int> link_parents;
  std::vector<bool> link_moves;
  // Buffers of the hot paths.
  Eigen::VectorXd q, v, zero;
  pinocchio::Data::Matrix6x jacobian_full;

  // The full configuration from ours: our motors by name, mimicking joints after their source.
  void place(const JointVector& joints, double gripper) {
    // The indices come from the URDF's joints, whose order may differ from that of our motors. A
    // motor without a name has index -1 and is skipped.
    for (size_t m = 0; m < kMotors; ++m) {
      if (idx_q[m] < 0) continue;
      const double angle = m < usb::kJointCount ? joints[m] : gripper;
      if (nq[m] == 2) {  // a continuous joint: cos, sin
        q[idx_q[m]] = std::cos(angle);
        q[idx_q[m] + 1] = std::sin(angle);
      } else {
        q[idx_q[m]] = angle;
      }
    }
    // Followers are computed from the motor's angle, not read back from q, where a continuous
    // source would have left a cosine. With multiplier -1 and offset 0.1, a source at 0.5 gives
    // -0.4.
    for (const Mimic& mimic : mimics)
      q[mimic.idx_q] = mimic.multiplier * (mimic.source < usb::kJointCount ? joints[mimic.source] : gripper) +
                       mimic.offset;
  }

  // Rebuilds the tool's placement and the inertias from the stored URDF values instead of changing
  // the current ones, so repeated calls do not add up offsets or payloads. The payload's centre of
  // mass is given in the tool frame, so a new tool offset moves the payload too; that is why both
  // setters come through here.
  void updateTool() {
    model.frames[tool].placement = tool_in_parent_joint * toSe3(tool_offset);
    const auto joint = model.frames[tool].parentJoint;
    model.inertias = urdf_inertias;
    if (payload.mass > 0) {
      const Eigen::Vector3d com = model.frames[tool].placement.act(
          Eigen::Vector3d(payload.center_of_mass[0], payload.center_of_mass[1], payload.center_of_mass[2]));
      // The payload is a point mass: it has no rotational inertia about its own centre, only what
      // its distance from the joint brings.
      model.inertias[joint] += pinocchio::Inertia(payload.mass, com, Eigen::Matrix3d::Zero());
    }
  }

  // The tool's Jacobian in the base frame's axes, our joints' columns, after computeFrameJacobian.
  Matrix6d ourColumns(const pinocchio::Data::Matrix6x& full) const {
    // Columns are picked by velocity index, which differs from the configuration index once a
    // continuous joint takes two entries in q.
    Matrix6d j;
    for (size_t m = 0; m < usb::kJointCount; ++m) j.col(m) = full.col(idx_v[m]);
    return j;
  }

  // Besides returning the Jacobian, linear rows first, this leaves the tool's placement for these
  // joints in data.oMf, which stepTowards reads right afterwards.
  Matrix6d toolJacobian(const JointVector& joints) {
    place(joints, 0);
    // getFrameJacobian writes only the columns of joints that carry the frame, so leftovers from
    // an earlier call must be cleared first.
    jacobian_full.setZero();
    pinocchio::computeJointJacobians(model, data, q);
    pinocchio::updateFramePlacement(model, data, tool);
    pinocchio::getFrameJacobian(model, data, tool, pinocchio::LOCAL_WORLD_ALIGNED, jacobian_full);
    Matrix6d j = ourColumns(jacobian_full);
    // LOCAL_WORLD_ALIGNED gives velocities of the tool's origin along the universe's axes. Turning
    // both halves by the base's rotation expresses them in base axes; no translation enters
    // because the reference point stays at the tool.
    const Eigen::Matrix3d r = base_inverse.rotation();
    j.topRows<3>() = r * j.topRows<3>();
    j.bottomRows<3>() = r * j.bottomRows<3>();
    return j;
  }

  // Damped least squares on the log of the pose error, from result.joints; within the limits when
  // `clamp`. True once within the tolerances; false after max_iterations or once no progress is made.
  bool descend(const pinocchio::SE3& goal, const IkOptions& options, bool clamp, IkResult& result) {
    // Iterates in place: after a failure, result.joints holds where the search stopped and not the
    // seed.
    JointVector& joints = result.joints;
    if (clamp)
      for (size_t j = 0; j < usb::kJointCount; ++j)
        joints[j] = std::clamp(joints[j], limits.joints[j].min_position, limits.joints[j].max_position);
    Matrix6d jr, jlog;
    Vector6d error, step;
    double best = INFINITY;
    int since_best = 0;
    // The test comes before the step, so a seed already on the goal returns with 0 iterations, and
    // max_iterations 0 still checks the seed.
    for (result.iterations = 0; result.iterations <= options.max_iterations; ++result.iterations) {
      place(joints, 0);
      jacobian_full.setZero();
      pinocchio::computeJointJacobians(model, data, q);
      // The tool's pose seen from the goal, which is the identity on arrival. The goal must
      // therefore be in the universe frame, like the placement it is compared with.
      const pinocchio::SE3 offset = goal.actInv(pinocchio::updateFramePlacement(model, data, tool));
      pinocchio::getFrameJacobian(model, data, tool, pinocchio::LOCAL, jacobian_full);
      // The log puts the linear part first. Its length equals the straight-line distance when the
      // orientations agree, and may differ from it while they do not.
      error = pinocchio::log6(offset).toVector();
      result.position_error = error.head<3>().norm();
      result.orientation_error = error.tail<3>().norm();
      if (result.position_error < options.position_tolerance &&
          result.orientation_error < options.orientation_tolerance)
        return true;
      // Joins metres and radians into one measure of progress: 0.1 rad of orientation error weighs
      // as much as 0.01 m.
      const double size = result.position_error + 0.1 * result.orientation_error;
      // An iteration counts as progress only if it beats the best size by more than 0.1 %. The
      // 31st in a row that fails to do so ends the search, which saves the remaining iterations
      // when the arm is stuck against a limit or a singularity.
      if (size < best * 0.999) {
        best = size;
        since_best = 0;
      } else if (++since_best > 30) {
        return false;
      }
      // The error is a log, so its derivative is Jlog6 times the Jacobian in the tool's own axes.
      // That is why the LOCAL Jacobian is taken here, unlike in toolJacobian.
      pinocchio::Jlog6(offset, jlog);
      jr = jlog * ourColumns(jacobian_full);
      // Damping grows with the error (Levenberg-Marquardt): long steps far away, exact ones near.
      const double lambda = options.damping + 1e-3 * error.squaredNorm();
      // The minus sign is there because the error points from the goal to the tool. The positive
      // lambda on the diagonal keeps the 6×6 system solvable where the Jacobian loses rank.
      step = -jr.transpose() * (jr * jr.transpose() + lambda * Matrix6d::Identity()).ldlt().solve(error);
      const double longest = step.cwiseAbs().maxCoeff();
      // Scales the whole step so that no joint turns more than 0.5 rad at once, keeping its
      // direction: a largest entry of 2 rad multiplies all six by 0.25.
      if (longest > 0.5) step *= 0.5 / longest;
      for (size_t j = 0; j < usb::kJointCount; ++j) {
        joints[j] += step[j];
        if (clamp)
          joints[j] = std::clamp(joints[j], limits.joints[j].min_position, limits.joints[j].max_position);
      }
    }
    return false;
  }

  // Takes our joints' rows and columns out of a matrix over the whole model, in motor order; the
  // gripper and the mimicking joints are left out.
  Matrix6d select(const Eigen::MatrixXd& full) const {
    Matrix6d m;
    for (size_t i = 0; i < usb::kJointCount; ++i)
      for (size_t j = 0; j < usb::kJointCount; ++j) m(i, j) = full(idx_v[i], idx_v[j]);
    return m;
  }
};

// Builds the whole Impl before a Model exists, so a failure returns a message and never a
// half-loaded model. The steps depend on each other: motor names come first because mimics and the
// dynamics file are matched against them, and the tool frame must be added before the Data is
// created.
std::variant<Model, std::string> Model::load(const ModelConfig& config) {
  auto impl = std::make_unique<Impl>();
  const bool ours = config.urdf.empty();
  impl->urdf_path = ours ? descriptionFile("movrek_arm.urdf") : config.urdf;
  // The parsed tree is kept next to Pinocchio's model because limits, mimic rules and the
  // hierarchy of links are read from it below.
  const auto tree = ::urdf::parseURDFFile(impl->urdf_path);
  if (!tree) return "cannot read the URDF " + impl->urdf_path + " (missing or not a URDF)";
  try {
    pinocchio::urdf::buildModel(tree, impl->model);
  } catch (const std::exception& error) {
    return "cannot build a model of " + impl->urdf_path + ": " + error.what();
  }
  pinocchio::Model& model = impl->model;

  // Our motors by name.
  MotorNames& names = impl->motor_names;
  std::copy(config.joints.begin(), config.joints.end(), names.begin());
  names[usb::kJointCount] = config.gripper;
  std::string movable;
  // Collected only to tell the user, in the error below, which names could have been given.
  for (const auto& [name, joint] : tree->joints_)
    if (joint->type != ::urdf::Joint::FIXED && !joint->mimic) movable += (movable.empty() ? "" : ", ") + name;
  impl->limits = config.limits;
  for (size_t m = 0; m < kMotors; ++m) {
    impl->idx_q[m] = impl->idx_v[m] = -1;
    if (names[m].empty()) continue;
    const std::string role = m < usb::kJointCount ? "joint " + std::to_string(m) : std::string("the gripper");
    if (!model.existJointName(names[m]))
      return "the URDF " + impl->urdf_path + " has no movable joint named " + names[m] + " (for " + role +
             "); its movable joints: " + movable;
    const auto& joint = model.joints[model.getJointId(names[m])];
    // A continuous joint passes this test: it has one velocity although its configuration takes
    // two entries, which is why nq is recorded as well.
    if (joint.nv() != 1)
      return "the URDF's joint " + names[m] + " (for " + role + ") is not a one-axis joint";
    impl->idx_q[m] = joint.idx_q();
    impl->idx_v[m] = joint.idx_v();
    impl->nq[m] = joint.nq();
    // The tighter of the URDF's limits and ours.
    motion::JointLimits& ours_limits = m < usb::kJointCount ? impl->limits.joints[m] : impl->limits.gripper;
    const auto& urdf_joint = tree->joints_.at(names[m]);
    // A continuous joint turns without end, so its limits entry is ignored and ours stay as
    // configured.
    if (urdf_joint->limits && urdf_joint->type != ::urdf::Joint::CONTINUOUS) {
      const auto& l = *urdf_joint->limits;
      // Takes over the URDF's value only if it narrows the range. An upper limit configured as 2.0
      // becomes 1.5 if the URDF says 1.5, and stays 2.0 if it says 2.5. The note is written before
      // the assignment because it also quotes the replaced value.
      auto tighten = [&](double& value, double urdf_value, bool lower_is_tighter, const char* what,
                         const char* unit) {
        if (lower_is_tighter ? urdf_value < value : urdf_value > value) {
          impl->notes.push_back(names[m] + " " + what + " " + fixed(urdf_value, 3) + unit +
                                " from the URDF, tighter than " + fixed(value, 3));
          value = urdf_value;
        }
      };
      tighten(ours_limits.min_position, l.lower, false, "lower limit", " rad");
      tighten(ours_limits.max_position, l.upper, true, "upper limit", " rad");
      // A velocity of zero in the URDF is taken as not given; as a limit it would forbid motion.
      if (l.velocity > 0) tighten(ours_limits.max_velocity, l.velocity, true, "velocity", " rad/s");
    }
  }
  for (const auto& [name, joint] : tree->joints_) {
    // Joints that did not become part of Pinocchio's model, such as fixed ones, have no entry in q
    // to fill.
    if (!joint->mimic || !model.existJointName(name)) continue;
    // The source must be one of our motors, the gripper included, since place() knows no other
    // angles. A joint that follows another follower is refused unless that one is a named motor
    // itself.
    const auto source = std::find(names.begin(), names.end(), joint->mimic->joint_name);
    if (source == names.end())
      return "the URDF's joint " + name + " mimics " + joint->mimic->joint_name +
             ", which is none of our motors";
    impl->mimics.push_back({int(model.joints[model.getJointId(name)].idx_q()), size_t(source - names.begin()),
                            joint->mimic->multiplier, joint->mimic->offset});
  }

  // Companion file.
  impl->dynamics_path = dynamicsFileFor(impl->urdf_path, config.dynamics,
                                        ours ? descriptionFile("movrek_arm_dynamics.txt") : std::string());
  // The path is empty for a URDF of the user's own with neither a given nor a per-user file. The
  // dynamics then keep their initial values and loading goes on.
  if (!impl->dynamics_path.empty()) {
    auto table = detail::readMotorDynamics(impl->dynamics_path, names);
    if (auto* reason = std::get_if<std::string>(&table)) return *reason;
    impl->dynamics = std::get<MotorTable>(table);
  }

  // Frames.
  impl->base_name = config.base_frame.empty() ? tree->getRoot()->name : config.base_frame;
  if (!model.existFrame(impl->base_name))
    return "the URDF has no frame named " + impl->base_name + " (the base)";
  const auto base = model.getFrameId(impl->base_name);
  // Parent joint 0 is the universe. The base has to be fixed to it because its inverse is computed
  // once, here, and reused for every pose.
  if (model.frames[base].parentJoint != 0) return "the base frame " + impl->base_name + " moves with a joint";
  impl->base_inverse = model.frames[base].placement.inverse();
  if (!model.existFrame(config.tool_frame))
    return "the URDF has no frame named " + config.tool_frame + " (the tool)";
  impl->tool_parent_frame = model.getFrameId(config.tool_frame);
  const auto& parent = model.frames[impl->tool_parent_frame];
  impl->tool_in_parent_joint = parent.placement;
  // A frame of our own carries the tool offset, so the URDF's frame stays as it was. Adding it may
  // reallocate model.frames and invalidate the reference parent; its placement has been copied
  // above and parent is not used afterwards.
  impl->tool = model.addFrame(pinocchio::Frame("movrek_tool", parent.parentJoint, impl->tool_parent_frame,
                                               parent.placement, pinocchio::OP_FRAME));
  // Walks the links breadth first from the base, with the growing vector as the queue, so a parent
  // always has a lower index than its children. Links that are not below the base are left out.
  std::vector<::urdf::LinkConstSharedPtr> links{tree->getLink(impl->base_name)};
  for (size_t i = 0; i < links.size(); ++i) {
    impl->frame_names.push_back(links[i]->name);
    // Asking for a BODY frame avoids a mix-up with a joint of the same name.
    impl->link_frames.push_back(model.getFrameId(links[i]->name, pinocchio::BODY));
    for (const auto& child : links[i]->child_links) {
      links.push_back(child);
      impl->link_parents.push_back(int(i));
      impl->link_moves.push_back(child->parent_joint->type != ::urdf::Joint::FIXED);
    }
  }
  // The loop recorded a parent for each child but none for the base. Putting the base's entry in
  // front, with -1 for no parent, lines both lists up with frame_names.
  impl->link_parents.insert(impl->link_parents.begin(), -1);
  impl->link_moves.insert(impl->link_moves.begin(), false);

  impl->urdf_inertias.assign(model.inertias.begin(), model.inertias.end());
  // Data is sized after the model, including its frames, so it has to follow addFrame.
  impl->data = pinocchio::Data(model);
  // Joints that are neither our motors nor mimics are not touched by place() and stay at this
  // neutral position. It also gives continuous joints a valid cosine and sine, 1 and 0.
  impl->q = pinocchio::neutral(model);
  impl->v = Eigen::VectorXd::Zero(model.nv);
  impl->zero = Eigen::VectorXd::Zero(model.nv);
  impl->jacobian_full = pinocchio::Data::Matrix6x::Zero(6, model.nv);
  // Checked only now because tightening against the URDF may have left a range that the configured
  // limits alone did not have.
  if (const auto reason = motion::checkLimits(impl->limits); !reason.empty()) return "the limits: " + reason;
  return Model(std::move(impl));
}

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A deep copy, buffers included, so the copy can calculate independently of the original.
Model::Model(const Model& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Model& Model::operator=(const Model& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
// These are defaulted here because unique_ptr needs the complete Impl to destroy it. A moved-from
// Model holds no Impl and can only be assigned to or destroyed.
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

const motion::Limits& Model::limits() const {
  return impl_->limits;
}
const std::vector<std::string>& Model::notes() const {
  return impl_->notes;
}
const MotorTable& Model::motorDynamics() const {
  return impl_->dynamics;
}
const MotorNames& Model::motorNames() const {
  return impl_->motor_names;
}
const std::string& Model::dynamicsPath() const {
  return impl_->dynamics_path;
}
const std::string& Model::baseFrame() const {
  return impl_->base_name;
}
const std::string& Model::urdfPath() const {
  return impl_->urdf_path;
}
void Model::setToolOffset(const Pose& offset) {
  impl_->tool_offset = offset;
  impl_->updateTool();
}
const Pose& Model::toolOffset() const {
  return impl_->tool_offset;
}
void Model::setPayload(const Payload& payload) {
  impl_->payload = payload;
  impl_->updateTool();
}
const Payload& Model::payload() const {
  return impl_->payload;
}
void Model::setWorkspace(const Workspace& workspace) {
  impl_->workspace = workspace;
}
const Workspace& Model::workspace() const {
  return impl_->workspace;
}

// The gripper is set to 0. Forward kinematics places the joints and has to run before the tool's
// frame can be updated from them.
Pose Model::toolPose(const JointVector& q) {
  impl_->place(q, 0);
  pinocchio::forwardKinematics(impl_->model, impl_->data, impl_->q);
  return toPose(impl_->base_inverse *
                pinocchio::updateFramePlacement(impl_->model, impl_->data, impl_->tool));
}

// Returns -1 for an unknown name. That must be checked before calling framePose, whose at() throws
// for it.
int Model::frameIndex(std::string_view name) const {
  const auto found = std::find(impl_->frame_names.begin(), impl_->frame_names.end(), name);
  return found == impl_->frame_names.end() ? -1 : int(found - impl_->frame_names.begin());
}
const std::vector<std::string>& Model::frameNames() const {
  return impl_->frame_names;
}
const std::vector<int>& Model::linkParents() const {
  return impl_->link_parents;
}
const std::vector<bool>& Model::linkMoves() const {
  return impl_->link_moves;
}

Pose Model::framePose(int frame, const JointVector& q, double gripper) {
  impl_->place(q, gripper);
  pinocchio::forwardKinematics(impl_->model, impl_->data, impl_->q);
  return toPose(impl_->base_inverse *
                pinocchio::updateFramePlacement(impl_->model, impl_->data, impl_->link_frames.at(frame)));
}

// Gives each link's pose relative to its parent link, not to the base. The base has none and is
// left out, so poses[i - 1] belongs to frameNames()[i]. The caller's vector is reused to avoid an
// allocation per call.
void Model::linkPoses(const JointVector& q, double gripper, std::vector<Pose>& poses) {
  impl_->place(q, gripper);
  pinocchio::forwardKinematics(impl_->model, impl_->data, impl_->q);
  pinocchio::updateFramePlacements(impl_->model, impl_->data);
  poses.resize(impl_->link_frames.size() - 1);
  for (size_t i = 1; i < impl_->link_frames.size(); ++i) {
    const auto& parent = impl_->data.oMf[impl_->link_frames[impl_->link_parents[i]]];
    poses[i - 1] = toPose(parent.actInv(impl_->data.oMf[impl_->link_frames[i]]));
  }
}

Matrix6 Model::jacobian(const JointVector& q) {
  return toArray(impl_->toolJacobian(q));
}

JointVector Model::gravity(const JointVector& q, double gripper) {
  impl_->place(q, gripper);
  // The payload is included through the model's inertias. The result is a reference into data that
  // later calculations overwrite, so our joints' entries are copied out.
  const auto& g = pinocchio::computeGeneralizedGravity(impl_->model, impl_->data, impl_->q);
  JointVector torques;
  for (size_t m = 0; m < usb::kJointCount; ++m) torques[m] = g[impl_->idx_v[m]];
  return torques;
}

Matrix6 Model::massMatrix(const JointVector& q, double gripper) {
  impl_->place(q, gripper);
  pinocchio::crba(impl_->model, impl_->data, impl_->q);
  // crba fills the upper triangle.
  impl_->data.M.triangularView<Eigen::StrictlyLower>() =
      impl_->data.M.transpose().triangularView<Eigen::StrictlyLower>();
  // The lower triangle had to be filled first: if the URDF orders the joints differently from our
  // motors, select reads entries from below the diagonal.
  Matrix6d m = impl_->select(impl_->data.M);
  // The armature acts on its own joint alone, so it is added to the diagonal only.
  for (size_t j = 0; j < usb::kJointCount; ++j) m(j, j) += impl_->dynamics[j].armature;
  return toArray(m);
}

Matrix6 Model::coriolis(const JointVector& q, const JointVector& dq, double gripper) {
  impl_->place(q, gripper);
  // The gripper and the mimicking joints are taken to be at rest; zeroing also clears the
  // velocities of the previous call.
  impl_->v.setZero();
  for (size_t m = 0; m < usb::kJointCount; ++m) impl_->v[impl_->idx_v[m]] = dq[m];
  pinocchio::computeCoriolisMatrix(impl_->model, impl_->data, impl_->q, impl_->v);
  return toArray(impl_->select(impl_->data.C));
}

JointVector Model::friction(const JointVector& dq) const {
  JointVector torques;
  for (size_t m = 0; m < usb::kJointCount; ++m) {
    const auto& motor = impl_->dynamics[m];
    // The torque has the sign of the motion: viscous 0.1 and coulomb 0.2 at -2 rad/s give -0.2 -
    // 0.2 = -0.4 N·m. At exactly zero velocity the coulomb part is left out, as its direction is
    // undefined.
    torques[m] = motor.viscous * dq[m] + (dq[m] > 0 ? motor.coulomb : dq[m] < 0 ? -motor.coulomb : 0);
  }
  return torques;
}

// One damped step towards the target rather than a search to convergence; the caller repeats it
// from the joints returned. Unlike descend, it works with the error in base axes, and its damping
// depends on the closeness of a singularity, not on the size of the error.
DlsStep Model::stepTowards(const Pose& target, const JointVector& q, const DlsOptions& options) {
  const Matrix6d j = impl_->toolJacobian(q);
  // Reads the tool placement that toolJacobian has just computed, so no other calculation may come
  // between the two.
  const pinocchio::SE3 current = impl_->base_inverse * impl_->data.oMf[impl_->tool];
  const pinocchio::SE3 goal = toSe3(target);
  Vector6d error;
  error.head<3>() = goal.translation() - current.translation();
  // Goal times the transposed current rotation is the remaining turn in base axes, the same axes
  // as the Jacobian's lower rows.
  error.tail<3>() = pinocchio::log3(Eigen::Matrix3d(goal.rotation() * current.rotation().transpose()));
  const Eigen::JacobiSVD<Matrix6d> svd(j);
  DlsStep step;
  // Singular values are sorted from largest to smallest, so the sixth is the one that vanishes at
  // a singularity.
  step.sigma_min = svd.singularValues()[5];
  const double ratio = step.sigma_min / options.singular_sigma;
  // Damping sets in smoothly below singular_sigma: at half of it, with max_damping 0.1, lambda is
  // 0.01 · 0.75 = 0.0075, and at the threshold that part is zero. The 1e-9 remains everywhere, so
  // the system can be solved even with max_damping 0.
  const double lambda =
      1e-9 + (ratio < 1 ? options.max_damping * options.max_damping * (1 - ratio * ratio) : 0);
  Vector6d dq = j.transpose() * (j * j.transpose() + lambda * Matrix6d::Identity()).ldlt().solve(error);
  const double longest = dq.cwiseAbs().maxCoeff();
  // Shrinks the joints together, which keeps the direction of the step; clamping them one by one
  // would bend it.
  if (longest > options.max_step) dq *= options.max_step / longest;
  for (size_t k = 0; k < usb::kJointCount; ++k) {
    const auto& l = impl_->limits.joints[k];
    step.joints[k] = std::clamp(q[k] + dq[k], l.min_position, l.max_position);
  }
  return step;
}

// Returns the smallest singular value and the ratio of largest to smallest, which grows without
// bound towards a singularity and is infinite at one.
std::pair<double, double> Model::manipulability(const JointVector& q) {
  const Eigen::JacobiSVD<Matrix6d> svd(impl_->toolJacobian(q));
  const auto& s = svd.singularValues();
  return {s[5], s[5] > 0 ? s[0] / s[5] : INFINITY};
}

// Tries within the limits first. If that fails, a second search without limits serves only to
// explain why: its solution is named in the reason but never returned as joints, which stay those
// of the limited attempt.
IkResult Model::solveIk(const Pose& target, const JointVector& seed, const IkOptions& options) {
  Impl& m = *impl_;
  IkResult result;
  if (!m.workspace.contains(target.position)) {
    result.status = IkStatus::OutsideWorkspace;
    result.joints = seed;
    result.reason = "the target (" + fixed(target.position[0], 3) + ", " + fixed(target.position[1], 3) +
                    ", " + fixed(target.position[2], 3) + ") m is outside the workspace";
    return result;
  }
  // The target is given in the base frame, while descend compares poses in the universe frame.
  const pinocchio::SE3 goal = m.base_inverse.inverse() * toSe3(target);
  result.joints = seed;
  if (m.descend(goal, options, true, result)) {
    result.status = IkStatus::Solved;
    return result;
  }
  const std::string errors = " (off by " + fixed(result.position_error * 1000, 2) + " mm, " +
                             fixed(result.orientation_error, 4) + " rad)";
  // Outside the limits: a solution exists near the seed once the limits are lifted.
  IkResult free;
  // Starts from the seed again, not from where the limited search got stuck, perhaps pressed
  // against a limit.
  free.joints = seed;
  if (m.descend(goal, options, false, free)) {
    for (size_t j = 0; j < usb::kJointCount; ++j) {
      const auto& l = m.limits.joints[j];
      // The first joint outside its limits is the one reported. If the free solution has none, the
      // search goes on to the reasons below.
      if (free.joints[j] >= l.min_position && free.joints[j] <= l.max_position) continue;
      result.status = IkStatus::OutsideLimits;
      const bool upper = free.joints[j] > l.max_position;
      result.reason = "joint " + std::to_string(j) + " would need " + fixed(free.joints[j], 2) +
                      " rad, past its " + (upper ? "upper" : "lower") + " limit " +
                      fixed(upper ? l.max_position : l.min_position, 2) + " rad" + errors;
      return result;
    }
  }
  const Eigen::JacobiSVD<Matrix6d> svd(m.ourColumns(m.jacobian_full));
  // Near the target but stuck where the Jacobian loses rank: singular. Far from it, the arm stretched
  // towards it (a singular configuration too): out of reach.
  const bool near = result.position_error < 1e-3 && result.orientation_error < 1e-2;
  if (near && svd.singularValues()[5] < 1e-3) {
    result.status = IkStatus::Singular;
    result.reason = "stuck at a singular configuration" + errors;
  } else {
    result.status = IkStatus::Unreachable;
    result.reason = "no configuration near the seed reaches the target" + errors;
  }
  return result;
}

}  // namespace movrek::model
