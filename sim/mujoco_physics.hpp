// The virtual arm as a MuJoCo chain: coupled dynamics, gravity by pose, armature, viscous and
// Coulomb friction, contacts with a table and a graspable cube, fingers that close on it.
//
// The world is built from the arm's description (description/movrek_arm.urdf and its dynamics
// file, built into the simulator), or from a user's own scene file; the simulator adds one
// actuator per motor and carries each drive law as that actuator's affine bias, so that stiff MIT
// gains are integrated implicitly. sim/README.md describes the world and what a scene must hold.
#pragma once

#include <mujoco/mujoco.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "physics.hpp"

namespace movrek::sim {

// Joint ranges of the built-in arm are hard stops this far beyond the motion library's default
// limits (the URDF's <limit>s), so that a motion at its limit never touches them.
inline constexpr double kHardStopMargin = 0.1;  // rad

// Names the world gives what tests and renderers look for.
inline constexpr const char* kMotorJoints[usb::kMotorCount] = {"joint_0", "joint_1", "joint_2", "joint_3",
                                                               "joint_4", "joint_5", "gripper"};
inline constexpr const char* kObjectBody = "object";  // the cube, on a free joint of the same name
inline constexpr const char* kCameraNames[] = {"front", "wrist"};

class MujocoPhysics final : public Physics {
 public:
  // The built-in world when `scene` is empty, else the MJCF or URDF file it names. Throws
  // std::runtime_error saying what is wrong (a parse error, a motor joint missing).
  explicit MujocoPhysics(const std::string& scene = "");
  ~MujocoPhysics() override;
  MujocoPhysics(const MujocoPhysics&) = delete;
  MujocoPhysics& operator=(const MujocoPhysics&) = delete;

  const char* name() const override { return "mujoco"; }
  void step(const PerMotor<Setpoint>& setpoints, const PerMotor<Hand>& hands, const PerMotor<Wall>& walls,
            double dt) override;
  double position(size_t motor) const override;
  double velocity(size_t motor) const override;
  double torque(size_t motor) const override;
  void set_zero_here(size_t motor) override;

  // For tests: the pose of a body or site by name (the tcp among them), every contact of the last
  // step, a force on a body's centre of mass for a time, the cube put somewhere at rest. Each
  // throws std::invalid_argument for a name the world does not have.
  Pose pose(const std::string& body_or_site);
  double joint_position(const std::string& joint) const;  // a hinge's or slide's, as the world holds it
  std::vector<Contact> contacts() const;
  void push(const std::string& body, const std::array<double, 3>& force, double seconds);
  void place_object(const Pose& pose);

  // For a renderer on a thread of its own: a copy of the model made before the first step, never
  // written afterwards (the simulation's own model changes its actuators' parameters every tick),
  // and a copy of the latest state under a lock held only for the copy.
  const mjModel* model_for_rendering() const { return render_model_; }
  void copy_scene_state(SceneState& out) const;

 private:
  struct Motor {
    int joint, qpos, dof, actuator;
    double peak_torque;
  };
  double gravity_torque(const Motor& motor) const;
  int id_of(int type, const std::string& name) const;

  mjModel* model_ = nullptr;
  mjModel* render_model_ = nullptr;
  mjData* data_ = nullptr;
  std::array<Motor, usb::kMotorCount> motors_{};
  PerMotor<double> zero_{};
  struct Push {
    int body = -1;
    std::array<double, 3> force{};
    double seconds_left = 0;
  };
  std::vector<Push> pushes_;
  uint64_t steps_ = 0;

  mutable std::mutex scene_mutex_;
  SceneState scene_;
};

}  // namespace movrek::sim
