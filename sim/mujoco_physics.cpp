#include "mujoco_physics.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "arm_description.hpp"

namespace movrek::sim {
namespace {

constexpr double kTimestep = 0.001;  // s: one step per firmware tick

// Contacts that hold a grasp: box fingers, elliptic friction cones, a high impedance ratio and
// friction about 1.5 (sliding, torsional, rolling), stiff enough not to sink at a 1 ms step.
constexpr double kFriction[3] = {1.5, 0.005, 0.0001};
constexpr int kContactDimensions = 4;  // normal, two tangents and torsion
constexpr double kImpedanceRatio = 10;
constexpr double kStiffSolref[2] = {0.004, 1};  // s, damping ratio: contacts and the fingers' coupling

// The world around the built-in arm, whose base stands at the origin on the table.
constexpr double kTableHalfSize[3] = {0.45, 0.35, 0.02};  // m
constexpr double kTableCentre[3] = {0.2, 0, -0.02};       // top at z = 0
constexpr double kCubeHalfSize = 0.015;                   // m: a 3 cm cube
constexpr double kCubeMass = 0.05;                        // kg
constexpr double kCubeStart[3] = {0.3, 0, kCubeHalfSize};

struct MotorDynamics {
  double armature, viscous, coulomb;
};

// The companion file: "name armature viscous coulomb" a line, # comments.
std::array<MotorDynamics, usb::kMotorCount> parse_dynamics(const char* text) {
  std::array<MotorDynamics, usb::kMotorCount> table{};
  std::array<bool, usb::kMotorCount> seen{};
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string name;
    MotorDynamics row{};
    if (!(words >> name)) continue;
    if (!(words >> row.armature >> row.viscous >> row.coulomb))
      throw std::runtime_error("movrek_arm_dynamics.txt: bad line '" + line + "'");
    const auto* it = std::find_if(std::begin(kMotorJoints), std::end(kMotorJoints),
                                  [&](const char* joint) { return name == joint; });
    if (it == std::end(kMotorJoints))
      throw std::runtime_error("movrek_arm_dynamics.txt: no motor '" + name + "'");
    table[size_t(it - std::begin(kMotorJoints))] = row;
    seen[size_t(it - std::begin(kMotorJoints))] = true;
  }
  if (!std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }))
    throw std::runtime_error("movrek_arm_dynamics.txt: a motor is missing");
  return table;
}

void set_contact(mjsGeom* geom) {
  std::copy(std::begin(kFriction), std::end(kFriction), geom->friction);
  geom->condim = kContactDimensions;
  std::copy(std::begin(kStiffSolref), std::end(kStiffSolref), geom->solref);
}

mjsJoint* find_joint(mjSpec* draft, const char* name) {
  mjsElement* element = mjs_findElement(draft, mjOBJ_JOINT, name);
  return element ? mjs_asJoint(element) : nullptr;
}

// The table, the cube, the cameras, the tcp site, the dynamics file's values, hard stops and
// contact settings, around the arm the URDF describes.
void furnish_builtin_world(mjSpec* draft) {
  draft->compiler.fusestatic = 0;  // keeps base_link and the tcp frame as bodies of their own

  const auto dynamics = parse_dynamics(kArmDynamics);
  for (size_t motor = 0; motor < usb::kMotorCount; ++motor) {
    mjsJoint* joint = find_joint(draft, kMotorJoints[motor]);
    joint->armature = dynamics[motor].armature;
    joint->damping[0] = dynamics[motor].viscous;
    joint->frictionloss = dynamics[motor].coulomb;
    // The gripper's range is where the fingers meet and where they open fully: no margin there.
    if (motor < usb::kJointCount) {
      joint->range[0] -= kHardStopMargin;
      joint->range[1] += kHardStopMargin;
    }
  }
  for (mjsElement* e = mjs_firstElement(draft, mjOBJ_GEOM); e; e = mjs_nextElement(draft, e)) {
    mjsGeom* geom = mjs_asGeom(e);
    set_contact(geom);
  }
  for (mjsElement* e = mjs_firstElement(draft, mjOBJ_EQUALITY); e; e = mjs_nextElement(draft, e)) {
    mjsEquality* coupling = mjs_asEquality(e);
    std::copy(std::begin(kStiffSolref), std::end(kStiffSolref), coupling->solref);
  }
  // The fingers meet when closed: their faces touch by design.
  mjsExclude* fingers = mjs_addExclude(draft);
  mjs_setString(fingers->bodyname1, "finger_left_link");
  mjs_setString(fingers->bodyname2, "finger_right_link");

  mjsBody* world = mjs_findBody(draft, "world");
  mjsGeom* table = mjs_addGeom(world, nullptr);
  mjs_setName(table->element, "table");
  table->type = mjGEOM_BOX;
  std::copy(std::begin(kTableHalfSize), std::end(kTableHalfSize), table->size);
  std::copy(std::begin(kTableCentre), std::end(kTableCentre), table->pos);
  const float wood[4] = {0.55f, 0.42f, 0.30f, 1};
  std::copy(std::begin(wood), std::end(wood), table->rgba);
  set_contact(table);

  mjsBody* cube = mjs_addBody(world, nullptr);
  mjs_setName(cube->element, kObjectBody);
  std::copy(std::begin(kCubeStart), std::end(kCubeStart), cube->pos);
  mjs_setName(mjs_addFreeJoint(cube)->element, kObjectBody);
  mjsGeom* box = mjs_addGeom(cube, nullptr);
  box->type = mjGEOM_BOX;
  box->size[0] = box->size[1] = box->size[2] = kCubeHalfSize;
  box->mass = kCubeMass;
  const float red[4] = {0.80f, 0.15f, 0.15f, 1};
  std::copy(std::begin(red), std::end(red), box->rgba);
  set_contact(box);

  // front: in front of the arm, above the table's far edge, looking back at the arm and the cube.
  mjsCamera* front = mjs_addCamera(world, nullptr);
  mjs_setName(front->element, kCameraNames[0]);
  const double front_at[3] = {0.95, 0, 0.55};
  std::copy(std::begin(front_at), std::end(front_at), front->pos);
  front->alt.type = mjORIENTATION_XYAXES;
  const double front_axes[6] = {0, 1, 0, -0.55, 0, 0.84};
  std::copy(std::begin(front_axes), std::end(front_axes), front->alt.xyaxes);
  front->fovy = 55;
  // wrist: on the gripper's housing, beside the fingers, looking along them.
  mjsCamera* wrist = mjs_addCamera(mjs_findBody(draft, "gripper_base_link"), nullptr);
  mjs_setName(wrist->element, kCameraNames[1]);
  const double wrist_at[3] = {0.035, 0, 0.02};
  std::copy(std::begin(wrist_at), std::end(wrist_at), wrist->pos);
  wrist->alt.type = mjORIENTATION_XYAXES;
  const double wrist_axes[6] = {0, -1, 0, -0.94, 0, -0.34};
  std::copy(std::begin(wrist_axes), std::end(wrist_axes), wrist->alt.xyaxes);
  wrist->fovy = 75;

  mjs_setName(mjs_addSite(mjs_findBody(draft, "tcp"), nullptr)->element, "tcp");
}

// One actuator per motor, carrying the firmware's drive law as an affine bias: force =
// ctrl + biasprm[1]·q + biasprm[2]·dq, within the motor's peak torque (the URDF's effort).
void add_motors(mjSpec* draft) {
  for (const char* name : kMotorJoints) {
    mjsJoint* joint = find_joint(draft, name);
    if (!joint) throw std::runtime_error(std::string("the scene has no joint '") + name + "'");
    if (joint->type != mjJNT_HINGE)
      throw std::runtime_error(std::string("joint '") + name + "' is not a hinge");
    mjsActuator* motor = mjs_addActuator(draft, nullptr);
    mjs_setName(motor->element, name);
    motor->trntype = mjTRN_JOINT;
    mjs_setString(motor->target, name);
    motor->gaintype = mjGAIN_FIXED;
    motor->gainprm[0] = 1;
    motor->biastype = mjBIAS_AFFINE;
    // A URDF effort or an actuatorfrcrange, given or left to "auto" with a range.
    if (joint->actfrclimited == mjLIMITED_TRUE ||
        (joint->actfrclimited == mjLIMITED_AUTO && joint->actfrcrange[0] < joint->actfrcrange[1])) {
      motor->forcelimited = mjLIMITED_TRUE;
      motor->forcerange[0] = joint->actfrcrange[0];
      motor->forcerange[1] = joint->actfrcrange[1];
    }
  }
  draft->option.timestep = kTimestep;
  draft->option.integrator = mjINT_IMPLICITFAST;
  draft->option.cone = mjCONE_ELLIPTIC;
  draft->option.impratio = kImpedanceRatio;
}

mjModel* build_model(const std::string& scene) {
  char error[1024] = "";
  mjSpec* draft = scene.empty() ? mj_parseXMLString(kArmUrdf, nullptr, error, sizeof error)
                                : mj_parseXML(scene.c_str(), nullptr, error, sizeof error);
  if (!draft)
    throw std::runtime_error((scene.empty() ? std::string("the arm's URDF") : scene) + ": " + error);
  mjModel* model = nullptr;
  try {
    if (scene.empty()) furnish_builtin_world(draft);
    add_motors(draft);
    model = mj_compile(draft, nullptr);
    if (!model) throw std::runtime_error(std::string("compiling the world: ") + mjs_getError(draft));
  } catch (...) {
    mj_deleteSpec(draft);
    throw;
  }
  mj_deleteSpec(draft);
  return model;
}

// Joint equalities (the fingers following the gripper) hold from the first step.
void satisfy_joint_couplings(const mjModel* m, mjData* d) {
  for (int eq = 0; eq < m->neq; ++eq) {
    if (m->eq_type[eq] != mjEQ_JOINT || m->eq_obj2id[eq] < 0) continue;
    const mjtNum* c = m->eq_data + eq * mjNEQDATA;
    const mjtNum x = d->qpos[m->jnt_qposadr[m->eq_obj2id[eq]]];
    d->qpos[m->jnt_qposadr[m->eq_obj1id[eq]]] = c[0] + x * (c[1] + x * (c[2] + x * (c[3] + x * c[4])));
  }
}

}  // namespace

MujocoPhysics::MujocoPhysics(const std::string& scene) : model_(build_model(scene)) {
  render_model_ = mj_copyModel(nullptr, model_);
  data_ = mj_makeData(model_);
  for (size_t i = 0; i < motors_.size(); ++i) {
    Motor& motor = motors_[i];
    motor.joint = mj_name2id(model_, mjOBJ_JOINT, kMotorJoints[i]);
    motor.qpos = model_->jnt_qposadr[motor.joint];
    motor.dof = model_->jnt_dofadr[motor.joint];
    motor.actuator = mj_name2id(model_, mjOBJ_ACTUATOR, kMotorJoints[i]);
    motor.peak_torque = model_->actuator_forcelimited[motor.actuator]
                            ? model_->actuator_forcerange[2 * motor.actuator + 1]
                            : mjMAXVAL;
    data_->qpos[motor.qpos] = kPowerUpPose[i];
  }
  satisfy_joint_couplings(model_, data_);
  mj_forward(model_, data_);
  scene_.qpos.assign(data_->qpos, data_->qpos + model_->nq);
}

MujocoPhysics::~MujocoPhysics() {
  mj_deleteData(data_);
  mj_deleteModel(render_model_);
  mj_deleteModel(model_);
}

int MujocoPhysics::id_of(int type, const std::string& name) const {
  const int id = mj_name2id(model_, type, name.c_str());
  if (id < 0) throw std::invalid_argument("the world has no '" + name + "'");
  return id;
}

// The torque that holds the joint's subtree against gravity where it is, from the model as the
// last step left it; the gripper's drive carries none, as on the simple model.
double MujocoPhysics::gravity_torque(const Motor& motor) const {
  if (&motor == &motors_[usb::kGripperMotor]) return 0;
  const int body = model_->jnt_bodyid[motor.joint];
  mjtNum arm[3], weight[3], moment[3];
  mju_sub3(arm, data_->subtree_com + 3 * body, data_->xanchor + 3 * motor.joint);
  mju_scl3(weight, model_->opt.gravity, model_->body_subtreemass[body]);
  mju_cross(moment, arm, weight);
  return -mju_dot3(moment, data_->xaxis + 3 * motor.joint);
}

void MujocoPhysics::step(const PerMotor<Setpoint>& setpoints, const PerMotor<Hand>& hands,
                         const PerMotor<Wall>& walls, double dt) {
  model_->opt.timestep = dt;
  mj_step1(model_, data_);  // positions and velocities: kinematics, inertia, contacts
  for (size_t i = 0; i < motors_.size(); ++i) {
    const Motor& motor = motors_[i];
    const Setpoint& s = setpoints[i];
    const double at = data_->qpos[motor.qpos] - zero_[i];
    double ctrl = 0, stiffness = 0, damping = 0, limit = motor.peak_torque;
    switch (s.drive) {
      case Drive::Limp:
        break;
      case Drive::Mit:
        stiffness = s.kp;
        damping = s.kd;
        ctrl = s.kp * (s.q + zero_[i]) + s.kd * s.dq + s.tau +
               (s.gravity_compensation ? gravity_torque(motor) : 0);
        break;
      case Drive::Torque:
        ctrl = s.tau + (s.gravity_compensation ? gravity_torque(motor) : 0);
        break;
      case Drive::Position:
      case Drive::Velocity: {
        // The velocity loop's gain is tuned on the inertia the joint sees at the home pose.
        const double target_velocity = servo_velocity(s, at);
        damping = model_->dof_M0[motor.dof] * kServoVelocityBandwidth;
        ctrl = (damping + model_->dof_damping[motor.dof]) * target_velocity + gravity_torque(motor);
        limit *= s.torque_fraction;
        break;
      }
    }
    mjtNum* bias = model_->actuator_biasprm + motor.actuator * mjNBIAS;
    bias[0] = 0;
    bias[1] = -stiffness;
    bias[2] = -damping;
    if (model_->actuator_forcelimited[motor.actuator]) {
      model_->actuator_forcerange[2 * motor.actuator] = -limit;
      model_->actuator_forcerange[2 * motor.actuator + 1] = limit;
    }
    data_->ctrl[motor.actuator] = ctrl;
    data_->qfrc_applied[motor.dof] = hands[i].push(at) + walls[i].push(at);
  }
  mju_zero(data_->xfrc_applied, 6 * model_->nbody);
  for (Push& push : pushes_) {
    mju_addTo3(data_->xfrc_applied + 6 * push.body, push.force.data());
    push.seconds_left -= dt;
  }
  std::erase_if(pushes_, [](const Push& push) { return push.seconds_left <= 1e-9; });
  mj_step2(model_, data_);  // actuation, acceleration, integration
  ++steps_;

  std::lock_guard lock(scene_mutex_);
  scene_.time = data_->time;
  scene_.step = steps_;
  std::memcpy(scene_.qpos.data(), data_->qpos, sizeof(mjtNum) * size_t(model_->nq));
}

double MujocoPhysics::position(size_t motor) const {
  return data_->qpos[motors_.at(motor).qpos] - zero_[motor];
}

double MujocoPhysics::velocity(size_t motor) const {
  return data_->qvel[motors_.at(motor).dof];
}

double MujocoPhysics::torque(size_t motor) const {
  return data_->actuator_force[motors_.at(motor).actuator];
}

void MujocoPhysics::set_zero_here(size_t motor) {
  zero_.at(motor) = data_->qpos[motors_.at(motor).qpos];
}

Pose MujocoPhysics::pose(const std::string& name) {
  mj_kinematics(model_, data_);  // the poses of the state the last step ended in
  Pose pose;
  if (const int body = mj_name2id(model_, mjOBJ_BODY, name.c_str()); body >= 0) {
    std::copy_n(data_->xpos + 3 * body, 3, pose.position.begin());
    std::copy_n(data_->xquat + 4 * body, 4, pose.quaternion.begin());
    return pose;
  }
  const int site = id_of(mjOBJ_SITE, name);
  std::copy_n(data_->site_xpos + 3 * site, 3, pose.position.begin());
  mju_mat2Quat(pose.quaternion.data(), data_->site_xmat + 9 * site);
  return pose;
}

double MujocoPhysics::joint_position(const std::string& joint) const {
  const int id = id_of(mjOBJ_JOINT, joint);
  if (model_->jnt_type[id] != mjJNT_HINGE && model_->jnt_type[id] != mjJNT_SLIDE)
    throw std::invalid_argument("'" + joint + "' is not a hinge or a slide");
  return data_->qpos[model_->jnt_qposadr[id]];
}

std::vector<Contact> MujocoPhysics::contacts() const {
  std::vector<Contact> found;
  for (int i = 0; i < data_->ncon; ++i) {
    const mjContact& c = data_->contact[i];
    if (c.exclude != 0 || c.efc_address < 0 || c.geom[0] < 0 || c.geom[1] < 0) continue;
    mjtNum local[6], world[3];
    mj_contactForce(model_, data_, i, local);
    mju_mulMatTVec3(world, c.frame, local);  // the frame's rows: the normal (body1 → body2), two tangents
    Contact contact;
    const char* body1 = mj_id2name(model_, mjOBJ_BODY, model_->geom_bodyid[c.geom[0]]);
    const char* body2 = mj_id2name(model_, mjOBJ_BODY, model_->geom_bodyid[c.geom[1]]);
    contact.body1 = body1 ? body1 : "world";
    contact.body2 = body2 ? body2 : "world";
    std::copy_n(c.pos, 3, contact.position.begin());
    std::copy_n(world, 3, contact.force.begin());
    found.push_back(std::move(contact));
  }
  return found;
}

void MujocoPhysics::push(const std::string& body, const std::array<double, 3>& force, double seconds) {
  pushes_.push_back(Push{id_of(mjOBJ_BODY, body), force, seconds});
}

void MujocoPhysics::place_object(const Pose& pose) {
  const int joint = id_of(mjOBJ_JOINT, kObjectBody);
  if (model_->jnt_type[joint] != mjJNT_FREE) throw std::invalid_argument("the object has no free joint");
  mjtNum* qpos = data_->qpos + model_->jnt_qposadr[joint];
  std::copy(pose.position.begin(), pose.position.end(), qpos);
  std::copy(pose.quaternion.begin(), pose.quaternion.end(), qpos + 3);
  mju_normalize4(qpos + 3);
  mju_zero(data_->qvel + model_->jnt_dofadr[joint], 6);
}

void MujocoPhysics::copy_scene_state(SceneState& out) const {
  std::lock_guard lock(scene_mutex_);
  out.time = scene_.time;
  out.step = scene_.step;
  out.qpos.assign(scene_.qpos.begin(), scene_.qpos.end());
}

}  // namespace movrek::sim
