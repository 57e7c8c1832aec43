// Cartesian moves: the tool along a straight line, turned by the model into a joint trajectory that
// the motion library checks whole against every joint's limits before anything moves, and runs
// with its Runner like any other trajectory.
//
// The line runs from the tool's pose at the start joints to the target: the position on the
// straight segment, the orientation on the shortest rotation, both a fraction s of the way at the
// same time. s follows a trapezoid (constant acceleration, cruise, constant braking) within the
// Cartesian speed and acceleration, of the position and of the orientation alike. Every step_s
// the pose is solved for joints (inverse kinematics seeded by the previous step's solution) and
// becomes a waypoint; the runner's spline joins them. A pose that cannot be solved, a pose outside
// the workspace, and a trajectory that leaves a joint's limits anywhere (near a singular
// alignment the joints would have to turn fast) refuse the move, naming the joint, the limit and
// the point along the line. Nothing checks for collisions other than the workspace box.
#pragma once

#include <span>
#include <string>
#include <variant>
#include <vector>

#include <movrek/model/model.hpp>
#include <movrek/motion/runner.hpp>
#include <movrek/motion/trajectory.hpp>

namespace movrek::model {

struct LinearMoveOptions {
  double speed = 0.1;                 // m/s of the tool's position along the line
  double acceleration = 0.5;          // m/s²
  double angular_speed = 0.5;         // rad/s of its orientation
  double angular_acceleration = 2.0;  // rad/s²
  double step_s = 0.01;               // between the waypoints the line is solved at
  IkOptions ik;
};

struct LinearPath {
  std::vector<motion::Waypoint> waypoints;  // times from the move's start; the first, at 0, the start joints
  motion::Plan plan;                        // from rest at the start joints, as the runner would plan it
  Pose start, target;
};

// The line from the tool at `start` (joints, at rest) to `target`, or why it is refused.
std::variant<LinearPath, std::string> planLinear(Model& model, const JointVector& start, const Pose& target,
                                                 const LinearMoveOptions& options = {});

// Plans the line from where the arm is (its latest status; the arm at rest) and hands it to the
// runner: "" or why it was refused. Returns at once, as Runner::run does.
std::string moveLinear(motion::Runner& runner, const usb::Arm& arm, Model& model, const Pose& target,
                       const LinearMoveOptions& options = {});

// A joint-space move (the runner's moveTo) to the inverse kinematics solution of `target` nearest
// the arm's joints, in `duration_s`: "" or why it was refused.
std::string moveToPose(motion::Runner& runner, const usb::Arm& arm, Model& model, const Pose& target,
                       double duration_s, const IkOptions& options = {});

}  // namespace movrek::model
