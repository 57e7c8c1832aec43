// Motion in Python: the motion library's runner and teleoperation on the Arm of a movrek_usb.Arm.
// Their configuration is the library's own structs, whose per-joint fields read as writable NumPy
// views (limits.max_velocity[2] = 1.5 changes joint 2's limit). Every call that waits (planning
// waits for a fresh ArmStatus; wait() for the end of a motion) releases the interpreter lock; the
// runner's and teleoperation's threads never take it.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include <movrek/motion/runner.hpp>
#include <movrek/motion/teleop.hpp>
#include <movrek/motion/trajectory.hpp>

#include "conversions.hpp"
#include "gil.hpp"
#include "native.hpp"

namespace movrek::python {
namespace {

using motion::Gains;
using motion::JointLimits;
using motion::Limits;
using motion::MotionStatus;
using motion::RunnerConfig;
using motion::TeleopConfig;
using Clock = motion::Runner::Clock;

// One value per joint, `stride` bytes apart inside `owner`'s C++ object, as a writable NumPy array
// that keeps `owner` alive.
py::array joint_view(py::handle owner, double* first, size_t stride) {
  // Passing `owner` as the base makes NumPy refer to the C++ memory instead of copying it, and the
  // array holds a reference to `owner` for as long as it exists. Without a base, pybind11 would
  // copy the values, and a write to an element would never reach the struct.
  return py::array_t<double>({py::ssize_t(usb::kJointCount)}, {py::ssize_t(stride)}, first, owner);
}

// A per-joint field of `Owner` as a property: read, a view; assigned, NumPy's broadcasting rules
// (a number sets every joint, a sequence one value each).
template <class Owner, class First>
void def_joints(py::class_<Owner>& owner, const char* name, First first, size_t stride, const char* doc) {
  // `first` and `stride` are captured by value because the property outlives this call. `first`
  // maps the struct to the address of joint 0's value and runs again at each access, so one
  // definition serves every instance of Owner.
  owner.def_property(
      name, [first, stride](py::object self) { return joint_view(self, first(self.cast<Owner&>()), stride); },
      [first, stride](py::object self, py::object values) {
        // Assigning through the ellipsis writes into the struct's own memory, so views handed out
        // earlier see the new values too. `limits.max_velocity = 1.5` sets every joint; a sequence
        // whose length does not broadcast to the joint count raises NumPy's ValueError.
        joint_view(self, first(self.cast<Owner&>()), stride)[py::ellipsis()] = values;
      },
      doc);
}

// Waypoints from NumPy: times (n,), positions (n, joints), velocities as positions or None. Only
// the shapes are checked here; the values (lengths, NaN, order, limits) are the planner's to judge.
std::vector<motion::Waypoint> waypoints_of(const DoubleArray& times, const DoubleArray& positions,
                                           const std::optional<DoubleArray>& velocities) {
  // The number of dimensions is tested before any shape(), which raises an IndexError for an axis
  // the array does not have.
  if (times.ndim() != 1) throw py::value_error("times must be one-dimensional");
  if (positions.ndim() != 2 || positions.shape(0) != times.shape(0))
    throw py::value_error("positions must have one row per time and one column per joint");
  // None skips this test. Given velocities must match positions in rows and columns, because the
  // loop below reads both arrays with the same `columns`.
  if (velocities && (velocities->ndim() != 2 || velocities->shape(0) != positions.shape(0) ||
                     velocities->shape(1) != positions.shape(1)))
    throw py::value_error("velocities must have the shape of positions");
  const auto columns = size_t(positions.shape(1));
  // Empty arrays that pass the shape checks give an empty vector, which goes on to the planner
  // like any other.
  std::vector<motion::Waypoint> waypoints(size_t(times.shape(0)));
  for (size_t i = 0; i < waypoints.size(); ++i) {
    waypoints[i].time_s = times.data()[i];
    // DoubleArray is C-contiguous (pybind11 converts other layouts and number types on the way
    // in), so row i starts at element i * columns: with 6 columns, row 2 starts at element 12.
    const double* row = positions.data() + i * columns;
    waypoints[i].positions.assign(row, row + columns);
    // Without velocities the waypoint's field stays as default construction left it, which is how
    // the planner sees that none were given.
    if (velocities) {
      row = velocities->data() + i * columns;
      waypoints[i].velocities.assign(row, row + columns);
    }
  }
  return waypoints;
}

// Waits for a motion's end without the interpreter lock.
template <class Motion>
bool wait_released(const Motion& motion, double timeout_seconds) {
  // The timeout is converted while the lock is still held, so the lambda below works with C++
  // values only, as without_gil demands. The result is whatever the motion's own wait() returns.
  const auto timeout = usb::python::seconds_to_timeout(timeout_seconds);
  return without_gil([&] { return motion.wait(timeout); });
}

// A Runner on the Arm of a movrek_usb.Arm, which it keeps alive.
class PyRunner {
 public:
  // Members are built in the order they are declared, so `arm_` already holds the object when
  // `arm_of` reads it; the parameter `arm` has been moved from by then. Anything but a
  // movrek_usb.Arm raises TypeError before a runner exists.
  PyRunner(py::object arm, RunnerConfig config)
      : arm_(std::move(arm)), runner_(arm_of(arm_), std::move(config)) {}

  // pybind11 has already copied the Python sequence into `target`, so nothing in the lambda reads
  // Python memory while the lock is released. The length of `target` is not checked here.
  std::string move_to(std::vector<double> target, double seconds) {
    return without_gil([&] { return runner_.moveTo(target, seconds); });
  }

  std::string run(const DoubleArray& times, const DoubleArray& positions,
                  const std::optional<DoubleArray>& velocities, std::optional<double> start_seconds) {
    // The arrays are copied into waypoints while the lock is held; other Python threads may change
    // the arrays once it is released, without effect on this run.
    const auto waypoints = waypoints_of(times, positions, velocities);
    std::optional<Clock::time_point> start;
    // `start_seconds` is a point on the clock, not a delay: 12.5 means 12.5 s after the clock's
    // epoch, cut to whole clock ticks. None leaves `start` empty, which the runner takes as now.
    if (start_seconds)
      start = Clock::time_point(
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*start_seconds)));
    return without_gil([&] { return runner_.run(waypoints, start); });
  }

  // For the bindings that need no conversion: stop, status and config call the runner through this
  // with the interpreter lock held, while wait goes through wait_released.
  motion::Runner& runner() { return runner_; }

 private:
  py::object arm_;  // declared first: destroyed after the runner
  motion::Runner runner_;
};

// A Teleop between the Arms of two movrek_usb.Arms, which it keeps alive.
class PyTeleop {
 public:
  // As in PyRunner, `arm_of` must read the members, not the moved-from parameters, and both
  // handles must be in place before `teleop_` takes its references to the clients inside them.
  PyTeleop(py::object leader, py::object follower, TeleopConfig config)
      : leader_(std::move(leader)),
        follower_(std::move(follower)),
        teleop_(arm_of(leader_), arm_of(follower_), std::move(config)) {}

  std::string start() {
    return without_gil([&] { return teleop_.start(); });
  }

  motion::Teleop& teleop() { return teleop_; }

 private:
  py::object leader_, follower_;  // declared first: destroyed after teleoperation
  motion::Teleop teleop_;
};

// Registers the parts before the structs that contain them (JointLimits, then Limits and Gains,
// then the configs), so that the signatures pybind11 writes at definition time show Python names
// for these types.
void bind_config(py::module_& module) {
  py::class_<JointLimits>(module, "JointLimits", "Limits of one joint (or the gripper).")
      .def(py::init(
               [](double min_position, double max_position, double max_velocity, double max_acceleration) {
                 // The braces fill JointLimits in the order its members are declared, so the order
                 // here must follow the struct.
                 return JointLimits{min_position, max_position, max_velocity, max_acceleration};
               }),
           py::arg("min_position"), py::arg("max_position"), py::arg("max_velocity"),
           py::arg("max_acceleration"))
      .def_readwrite("min_position", &JointLimits::min_position, "rad")
      .def_readwrite("max_position", &JointLimits::max_position, "rad")
      .def_readwrite("max_velocity", &JointLimits::max_velocity, "rad/s")
      .def_readwrite("max_acceleration", &JointLimits::max_acceleration, "rad/s²");

  py::class_<Limits> limits(
      module, "Limits",
      "What a motion may do, per joint, and the bounds that end it in a hold; the defaults "
      "are the motion library's.");
  limits.def(py::init<>());
  // The limits are an array of structs, so one field's values lie sizeof(JointLimits) bytes apart.
  // At 32 bytes per JointLimits, joint 2's max_velocity is 64 bytes after joint 0's, and the view
  // steps over the fields between them.
  const auto field = [&](const char* name, double JointLimits::*member, const char* doc) {
    def_joints(
        limits, name, [member](Limits& l) { return &(l.joints[0].*member); }, sizeof(JointLimits), doc);
  };
  field("min_position", &JointLimits::min_position, "Lowest position of each joint, rad (a view: writable).");
  field("max_position", &JointLimits::max_position,
        "Highest position of each joint, rad (a view: writable).");
  field("max_velocity", &JointLimits::max_velocity,
        "Fastest set-point of each joint, rad/s (a view: writable).");
  field("max_acceleration", &JointLimits::max_acceleration,
        "Hardest set-point acceleration of each joint, rad/s² (a view: writable).");
  // Reading `gripper` gives a reference into this Limits, not a copy, so
  // `limits.gripper.max_velocity = 1.0` changes the limits themselves.
  limits.def_readwrite("gripper", &Limits::gripper, "The gripper's limits (teleoperation).")
      .def_readwrite(
          "max_tracking_error", &Limits::max_tracking_error,
          "rad: a set-point farther than this from the measured position is never sent; the motion "
          "ends in a hold instead.")
      .def_readwrite("link_timeout", &Limits::link_timeout,
                     "Longest time without a new ArmStatus before a motion ends in a hold (set seconds or a "
                     "timedelta).");

  py::class_<Gains> gains(module, "Gains", "Gains of the MIT set-points, per joint.");
  gains.def(py::init<>());
  // The gains lie side by side in arrays of doubles, so the stride is one double, unlike the
  // limits above.
  def_joints(
      gains, "kp", [](Gains& g) { return g.kp.data(); }, sizeof(double), "N·m/rad (a view: writable).");
  def_joints(
      gains, "kd", [](Gains& g) { return g.kd.data(); }, sizeof(double), "N·m·s/rad (a view: writable).");

  py::class_<RunnerConfig> runner(module, "RunnerConfig");
  // `limits` and `gains` read as references into the config, so `config.limits.max_velocity[2] =
  // 1.5` reaches the config through both levels.
  runner.def(py::init<>())
      .def_readwrite("limits", &RunnerConfig::limits)
      .def_readwrite("gains", &RunnerConfig::gains)
      .def_property(
          "period", [](const RunnerConfig& c) { return seconds_of(c.period); },
          [](RunnerConfig& c, double seconds) {
            // The period is kept in whole microseconds, with any fraction cut off: 0.0000019 s
            // becomes 1 µs. A value below 1 µs, NaN or infinity raises ValueError before the
            // assignment, so the old period stays.
            c.period = duration_of<std::chrono::microseconds>(seconds, "period");
          },
          "Seconds between set-points.");
  def_reflex(runner);

  py::class_<TeleopConfig> teleop(module, "TeleopConfig");
  teleop.def(py::init<>())
      .def_readwrite("limits", &TeleopConfig::limits, "The follower's.")
      .def_readwrite("gains", &TeleopConfig::gains, "The follower's joints.")
      .def_readwrite("gripper_kp", &TeleopConfig::gripper_kp, "The follower's gripper, N·m/rad.")
      .def_readwrite("gripper_kd", &TeleopConfig::gripper_kd, "N·m·s/rad.")
      .def_readwrite("leader_gripper_kd", &TeleopConfig::leader_gripper_kd,
                     "The leader's gripper damping while limp, N·m·s/rad.");
  def_joints(
      teleop, "leader_kd", [](TeleopConfig& c) { return c.leader_kd.data(); }, sizeof(double),
      "The leader's damping while limp, N·m·s/rad (a view: writable).");
  def_reflex(teleop);
}

// Every property here is read-only: a status reports on a motion and is no way to steer it.
void bind_status(py::module_& module) {
  py::class_<MotionStatus>(module, "MotionStatus", "Where a motion stands.")
      .def_property_readonly(
          "state", [](const MotionStatus& s) { return std::string(motion::stateName(s.state)); },
          "idle, running, stopping, done, stopped, refused or aborted.")
      .def_readonly("elapsed_s", &MotionStatus::elapsed_s, "Since the motion (or its braking) started.")
      .def_readonly("duration_s", &MotionStatus::duration_s, "Planned; 0 for teleoperation.")
      .def_readonly("progress", &MotionStatus::progress, "elapsed over duration, 0 to 1.")
      .def_property_readonly(
          "tracking_error",
          [](const MotionStatus& s) {
            // No base object is given, so NumPy copies the values: the array may outlive the
            // status, and writing to it changes nothing in the motion, unlike the views of
            // joint_view.
            return DoubleArray(py::ssize_t(s.tracking_error.size()), s.tracking_error.data());
          },
          "Set-point minus measured position at the latest set-point, per joint, rad.")
      .def_readonly("peak_tracking_error", &MotionStatus::peak_tracking_error,
                    "The largest |tracking error| of any joint so far, rad.")
      .def_readonly("reason", &MotionStatus::reason,
                    "Refused and aborted: why, naming the joint, the time and the value.")
      .def("__repr__", [](const MotionStatus& s) {
        // A finished motion without a reason reads `MotionStatus(done)`; a refused one carries its
        // reason after a colon.
        return "MotionStatus(" + std::string(motion::stateName(s.state)) +
               (s.reason.empty() ? "" : ": " + s.reason) + ")";
      });
}

}  // namespace

void bind_motion(py::module_& module) {
  bind_config(module);
  bind_status(module);

  // The config is passed by value, so the runner gets its own copy: changing the Python
  // RunnerConfig afterwards does not change a runner already made from it.
  py::class_<PyRunner>(module, "Runner")
      .def(py::init<py::object, RunnerConfig>(), py::arg("arm"), py::arg("config"))
      .def("move_to", &PyRunner::move_to, py::arg("target"), py::arg("seconds"),
           "Hands in a move to `target`; \"\" or why it was refused.")
      .def("run", &PyRunner::run, py::arg("times"), py::arg("positions"), py::arg("velocities"),
           py::arg("start"),
           "Hands in a trajectory starting at `start` (time.monotonic() seconds; None: now); \"\" or why it "
           "was refused.")
      .def("stop", [](PyRunner& r) { r.runner().stop(); })
      .def(
          "wait", [](PyRunner& r, double timeout) { return wait_released(r.runner(), timeout); },
          py::arg("timeout"))
      .def_property_readonly("status", [](PyRunner& r) { return r.runner().status(); })
      .def_property_readonly("config", [](PyRunner& r) { return r.runner().config(); });

  // Mirrors Runner, with the config copied in the same way. Only `start` and `wait` release the
  // interpreter lock; `stop` and `status` run with it held.
  py::class_<PyTeleop>(module, "Teleop")
      .def(py::init<py::object, py::object, TeleopConfig>(), py::arg("leader"), py::arg("follower"),
           py::arg("config"))
      .def("start", &PyTeleop::start, "\"\" or why teleoperation cannot start.")
      .def("stop", [](PyTeleop& t) { t.teleop().stop(); })
      .def(
          "wait", [](PyTeleop& t, double timeout) { return wait_released(t.teleop(), timeout); },
          py::arg("timeout"))
      .def_property_readonly("status", [](PyTeleop& t) { return t.teleop().status(); });

  // Plans without an arm or a runner and throws the plan away, keeping only the verdict. It runs
  // with the interpreter lock held.
  module.def(
      "check_trajectory",
      [](const DoubleArray& times, const DoubleArray& positions, const std::optional<DoubleArray>& velocities,
         const Limits& limits) {
        const auto waypoints = waypoints_of(times, positions, velocities);
        motion::Sample start;  // at rest at the first waypoint, as a runner there plans it
        // front() needs a non-empty vector, and the copy reads as many values as the start has
        // joints, so a shorter first row would be read past its end. In either case `start` keeps
        // its defaults and the planner judges the waypoints.
        if (!waypoints.empty() && waypoints.front().positions.size() == start.position.size())
          std::copy_n(waypoints.front().positions.begin(), start.position.size(), start.position.begin());
        const auto planned = motion::planTrajectory(start, waypoints, limits);
        // The planner returns either a plan or a string saying why not; get_if gives null for a
        // plan, which becomes the empty string.
        const auto* reason = std::get_if<std::string>(&planned);
        return reason ? *reason : std::string();
      },
      py::arg("times"), py::arg("positions"), py::arg("velocities"), py::arg("limits"),
      "\"\" or why a runner at rest at the first waypoint would refuse the trajectory.");
}

}  // namespace movrek::python
