// movrek._model: the arm's model (movrek::model) in Python. Poses convert to and from Pose objects
// holding NumPy arrays; joint vectors are sequences of six numbers. The interpreter lock is released
// while a line is planned and while a contact monitor stops; the other calls take microseconds.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include <movrek/model/cartesian.hpp>
#include <movrek/model/cartesian_servo.hpp>
#include <movrek/model/contact.hpp>
#include <movrek/model/model.hpp>

namespace movrek::model {
namespace {

namespace py = pybind11;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Reads a Python sequence or array into a plain C++ array. Only the total count is tested, so a
// 2×3 array passes just as a flat list of six does, read row by row; five or seven numbers raise
// ValueError. `what` names the argument in that message. The result is a copy, so it stays valid
// after the NumPy buffer changes or goes away and can be used without the interpreter lock.
JointVector joints_of(const DoubleArray& values, const char* what = "joints") {
  if (values.size() != py::ssize_t(movrek::usb::kJointCount))
    throw py::value_error(std::string(what) + " must be six numbers, one per joint");
  JointVector joints;
  std::copy_n(values.data(), movrek::usb::kJointCount, joints.begin());
  return joints;
}

// Copies a C++ array into a new NumPy array, so Python code that writes to the result does not
// change the model's own data. The caller's shape must multiply out to exactly N, for example {3,
// 3} for N = 9: the copy writes N values and nothing here compares the two.
template <size_t N>
py::array_t<double> array_of(const std::array<double, N>& values, std::vector<py::ssize_t> shape) {
  py::array_t<double> array(shape);
  std::copy(values.begin(), values.end(), array.mutable_data());
  return array;
}

// The general form of joints_of for any fixed count: positions (3), quaternions (4), twists (6),
// rotations (9). N is checked against the element count, not the shape, and must be checked before
// the copy, which reads N values from the buffer regardless.
template <size_t N>
std::array<double, N> fixed_of(const DoubleArray& values, const char* what) {
  if (values.size() != py::ssize_t(N))
    throw py::value_error(std::string(what) + " must have " + std::to_string(N) + " numbers");
  std::array<double, N> out;
  std::copy_n(values.data(), N, out.begin());
  return out;
}

// The Cartesian servo on the Arm of a movrek_usb.Arm (pybind11's registry, shared with movrek_usb).
class PyCartesianServo {
 public:
  // The servo is built from arm_, not from the parameter, which has already been moved from and is
  // empty by then. This relies on arm_ being declared before servo_. The cast raises if the object
  // is not a movrek_usb.Arm.
  PyCartesianServo(py::object arm, const Model& model, CartesianServoConfig config)
      : arm_(std::move(arm)), servo_(arm_.cast<usb::Arm&>(), model, std::move(config)) {}

  // (joint targets chased, refused reason, abort reason, σmin)
  static py::tuple result(const CartesianTarget& taken) {
    // A refusal or an abort travels back as a value in this tuple and is not raised here, so a
    // Python control loop has to look at the second and third items after each send. The targets
    // are copied into a new array.
    return py::make_tuple(array_of(taken.servo.positions, {6}), taken.refused, taken.servo.aborted,
                          taken.sigma_min);
  }
  CartesianServo& servo() { return servo_; }

 private:
  // Declared first so that it is destroyed last: the reference to the Python arm is dropped only
  // after servo_, which was built on that arm, is gone. Swapping the two members would also break
  // the constructor, which reads arm_ while it initialises servo_.
  py::object arm_;
  CartesianServo servo_;
};

// Thresholds from a ContactThresholds or the path of a threshold file (ValueError: why not).
ContactThresholds thresholds_of(const py::object& given) {
  // Only a real str counts as a path. Everything else, a pathlib.Path included, falls through to
  // the cast below, which raises unless the object is a ContactThresholds.
  if (py::isinstance<py::str>(given)) {
    auto read = readThresholds(given.cast<std::string>());
    // The reader returns either the thresholds or a text saying why not; the text becomes the
    // ValueError's message.
    if (auto* reason = std::get_if<std::string>(&read)) throw py::value_error(*reason);
    return std::get<ContactThresholds>(read);
  }
  return given.cast<ContactThresholds>();
}

// Like array_of, but for the C float arrays of the telemetry structs: N comes from the array's
// type, and each float is widened to double, which loses nothing.
template <size_t N>
py::array_t<double> floats_of(const float (&values)[N]) {
  py::array_t<double> array({py::ssize_t(N)});
  std::copy(std::begin(values), std::end(values), array.mutable_data());
  return array;
}

// The contact monitor on the Arm of a movrek_usb.Arm, which it keeps alive; close() stops it.
class PyContactMonitor {
 public:
  // Two steps can fail with a ValueError: reading a threshold file, then starting the monitor. If
  // either throws, the destructor of this object does not run, but the members already built are
  // released, so the reference to the arm is given back.
  PyContactMonitor(py::object arm, const Model& model, const py::object& thresholds, double gain)
      : arm_(std::move(arm)) {
    // Uses arm_ because the parameter `arm` was moved from in the initialiser list and no longer
    // refers to anything.
    auto started = ContactMonitor::start(arm_.cast<usb::Arm&>(), model, thresholds_of(thresholds), gain);
    if (auto* reason = std::get_if<std::string>(&started)) throw py::value_error(*reason);
    monitor_ = std::get<std::unique_ptr<ContactMonitor>>(std::move(started));
  }
  // Going through close() matters: destroying monitor_ as a plain member would do the same reset
  // while still holding the interpreter lock. After an explicit close() this finds nothing left to
  // stop.
  ~PyContactMonitor() { close(); }

  // The single way to the monitor for the methods that need it. Once close() has emptied the
  // pointer they raise ValueError here instead of dereferencing null; running() and close() do not
  // come this way and keep working.
  ContactMonitor& monitor() {
    if (!monitor_) throw py::value_error("the contact monitor is closed");
    return *monitor_;
  }
  // True from a successful construction until close(); it tells whether the monitor object exists,
  // not whether estimates are arriving.
  bool running() const { return monitor_ != nullptr; }
  std::string collision_at_rest(double timeout) {
    ContactMonitor& running = monitor();
    py::gil_scoped_release released;
    return collisionAtRest(arm_.cast<usb::Arm&>(), running,
                           std::chrono::milliseconds(int64_t(std::max(0.0, timeout) * 1000)));
  }
  void close() {
    py::gil_scoped_release released;  // its thread may be waiting on a stream the GIL's holder feeds
    // Resetting an empty pointer does nothing, which is what lets close(), stop(), leaving a with
    // block and the destructor follow one another in any combination. The arm's reference is kept
    // until the Python object itself goes.
    monitor_.reset();
  }

 private:
  // Must stay above monitor_: members are destroyed in reverse order, so the monitor is gone
  // before the arm it was started on can be released.
  py::object arm_;
  std::unique_ptr<ContactMonitor> monitor_;
};

// Builds a new dict with new arrays on each call, so a caller may keep or alter one without
// affecting later estimates. The keys are the names Python code reads, so renaming one breaks
// callers.
py::dict estimate_of(const usb::ContactEstimate& e) {
  py::dict d;
  d["status_number"] = e.status_number;
  d["timestamp_us"] = e.timestamp_us;
  d["external_torque"] = floats_of(e.external_torque);
  d["lower"] = floats_of(e.lower);
  d["upper"] = floats_of(e.upper);
  d["contact_mask"] = e.contact_mask;
  d["collision_mask"] = e.collision_mask;
  return d;
}

}  // namespace
}  // namespace movrek::model

using namespace movrek::model;
namespace py = pybind11;

// The body runs once at import and registers the types and functions. Conversion between Python
// and C++ looks types up in pybind11's registry, so a class has to be registered, here or by an
// imported module, before a value of it can cross. The module refuses to load in a subinterpreter.
PYBIND11_MODULE(_model, module, pybind11::multiple_interpreters::not_supported()) {
  module.doc() = "The arm's model: kinematics and dynamics from a URDF, inverse kinematics, Cartesian lines.";
  // Imported for its side effect: it registers the Limits type that Model takes and returns.
  // Without it, passing limits would fail unless something else had already loaded that module. If
  // this import fails, so does the import of this one.
  py::module_::import("movrek._native");  // Limits

  py::class_<Pose>(
      module, "Pose",
      "A frame's pose: position (m) and rotation matrix, in the base frame unless said otherwise.")
      .def(py::init([](const DoubleArray& position, std::optional<DoubleArray> rotation) {
             Pose pose;
             pose.position = fixed_of<3>(position, "position");
             // Without a rotation the Pose keeps its default one. The nine numbers may come as a
             // 3×3 array or a flat list; either way they are read row by row, matching the layout
             // the `rotation` property gives back.
             if (rotation) pose.rotation = fixed_of<9>(*rotation, "rotation");
             return pose;
           }),
           py::arg("position"), py::arg("rotation") = py::none(),
           "From a position and a 3×3 rotation (identity).")
      .def_static(
          "from_xyz_rpy",
          [](const DoubleArray& v) { return Pose::fromXyzRpy(fixed_of<6>(v, "x, y, z, roll, pitch, yaw")); },
          py::arg("xyz_rpy"), "From x, y, z (m) and roll, pitch, yaw (rad; R = Rz(yaw)·Ry(pitch)·Rx(roll)).")
      .def_static(
          "from_quaternion",
          [](const DoubleArray& p, const DoubleArray& q) {
            return Pose::fromQuaternion(fixed_of<3>(p, "position"), fixed_of<4>(q, "quaternion"));
          },
          py::arg("position"), py::arg("xyzw"), "From a position and a quaternion x, y, z, w.")
      .def_property_readonly(
          "position", [](const Pose& p) { return array_of(p.position, {3}); }, "m")
      .def_property_readonly("rotation",
                             [](const Pose& p) {
                               // The nine stored values fill the matrix row by row, so stored
                               // index 5 appears at [1, 2]. It is a copy: assigning to its
                               // elements leaves the pose as it was.
                               return array_of(p.rotation, {3, 3});
                             })
      .def("xyz_rpy", [](const Pose& p) { return array_of(p.xyzRpy(), {6}); })
      .def(
          "quaternion", [](const Pose& p) { return array_of(p.quaternion(), {4}); }, "x, y, z, w with w ≥ 0")
      .def("inverse", &Pose::inverse)
      .def("__mul__", &Pose::operator*)
      .def("__repr__", [](const Pose& p) {
        const auto v = p.xyzRpy();
        // Large enough for any values: %.6g gives at most 13 characters for a double (such as
        // -1.23457e-308), so six of them take 78, and with 19 characters before, 10 for the
        // separators, 2 after and the terminator the total is 110.
        char text[160];
        // Six significant digits keep the text readable, so evaluating the repr gives a pose close
        // to this one, not an exact copy.
        std::snprintf(text, sizeof text, "Pose.from_xyz_rpy([%.6g, %.6g, %.6g, %.6g, %.6g, %.6g])", v[0],
                      v[1], v[2], v[3], v[4], v[5]);
        return std::string(text);
      });
  module.def("distance", &distance, py::arg("a"), py::arg("b"), "Between the positions, m.");
  module.def("angle", &angle, py::arg("a"), py::arg("b"), "Of the rotation between the orientations, rad.");
  module.def("interpolate", &interpolate, py::arg("a"), py::arg("b"), py::arg("s"));
  module.def(
      "integrate",
      [](const Pose& pose, const DoubleArray& twist, double dt, bool tool_frame) {
        return integrate(pose, fixed_of<6>(twist, "twist"), dt, tool_frame);
      },
      py::arg("pose"), py::arg("twist"), py::arg("dt"), py::arg("tool_frame") = false);
  module.def("description_file", &descriptionFile, py::arg("name"));

  // Read-only to Python. A solve that does not succeed still yields one of these, so `solved` has
  // to be read before `joints` is used.
  py::class_<IkResult>(module, "IkResult")
      .def_property_readonly("solved", &IkResult::solved)
      .def_property_readonly("status", [](const IkResult& r) { return std::string(ikStatusName(r.status)); })
      .def_property_readonly("joints", [](const IkResult& r) { return array_of(r.joints, {6}); })
      .def_readonly("iterations", &IkResult::iterations)
      .def_readonly("position_error", &IkResult::position_error)
      .def_readonly("orientation_error", &IkResult::orientation_error)
      .def_readonly("reason", &IkResult::reason);

  // The interpreter lock does not enforce the one-thread rule by itself: plan_linear releases it
  // while it works on the Model it was given. A thread that needs the model meanwhile should use
  // its own copy().
  py::class_<Model>(module, "Model", "The arm's model; one thread at a time (copy it for another).")
      .def(py::init([](const std::string& urdf, const std::string& dynamics,
                       std::optional<std::vector<std::string>> joints, const std::string& gripper,
                       const std::string& base_frame, const std::string& tool_frame,
                       std::optional<movrek::motion::Limits> limits) {
             // Starts from ModelConfig's defaults. `joints` and `limits` replace them only when
             // given, while the string fields are always overwritten, including by an empty
             // string.
             ModelConfig config;
             config.urdf = urdf;
             config.dynamics = dynamics;
             if (joints) {
               // The names are copied into a fixed array without a bounds check, so the count must
               // be tested first. None keeps the default names, but an empty list is a wrong count
               // and raises.
               if (joints->size() != movrek::usb::kJointCount)
                 throw py::value_error("joints must name six joints");
               std::copy(joints->begin(), joints->end(), config.joints.begin());
             }
             config.gripper = gripper;
             config.base_frame = base_frame;
             config.tool_frame = tool_frame;
             if (limits) config.limits = *limits;
             auto loaded = Model::load(config);
             if (auto* reason = std::get_if<std::string>(&loaded)) throw py::value_error(*reason);
             // The loaded model is moved out of the variant, which is safe to empty because it is
             // a local that ends here.
             return std::get<Model>(std::move(loaded));
           }),
           py::arg("urdf"), py::arg("dynamics") = "", py::arg("joints") = py::none(),
           py::arg("gripper") = "gripper", py::arg("base_frame") = "", py::arg("tool_frame") = "tcp",
           py::arg("limits") = py::none())
      .def("copy", [](const Model& m) { return Model(m); })
      .def_property_readonly("limits", &Model::limits)
      .def_property_readonly("notes", &Model::notes)
      .def_property_readonly("base_frame", &Model::baseFrame)
      .def_property_readonly("urdf_path", &Model::urdfPath)
      .def_property_readonly("frame_names", &Model::frameNames)
      .def_property_readonly("link_parents", &Model::linkParents)
      .def_property_readonly("link_moves", &Model::linkMoves)
      .def_property("tool_offset", &Model::toolOffset, &Model::setToolOffset)
      .def(
          "set_payload",
          [](Model& m, double mass, const DoubleArray& com) {
            // The centre must be three numbers even when mass 0 is given to remove the payload, as
            // the argument has no default and is checked either way.
            m.setPayload({mass, fixed_of<3>(com, "center_of_mass")});
          },
          py::arg("mass"), py::arg("center_of_mass"),
          "kg, at a point in the tool frame (m); mass 0 removes it.")
      .def_property(
          "workspace",
          [](const Model& m) {
            // Both corners are copies, so changing an element of one has no effect on the model;
            // assign a whole (min, max) pair to move the box.
            return py::make_tuple(array_of(m.workspace().min, {3}), array_of(m.workspace().max, {3}));
          },
          [](Model& m, std::pair<DoubleArray, DoubleArray> box) {
            m.setWorkspace({fixed_of<3>(box.first, "min"), fixed_of<3>(box.second, "max")});
          },
          "(min, max) corners of the box the tool must stay inside, m.")
      .def(
          "tool_pose", [](Model& m, const DoubleArray& q) { return m.toolPose(joints_of(q)); }, py::arg("q"))
      .def(
          "frame_pose",
          [](Model& m, const std::string& name, const DoubleArray& q, double gripper) {
            const int frame = m.frameIndex(name);
            // frameIndex reports an unknown name as a negative number, which must not reach
            // framePose as an index.
            if (frame < 0) throw py::value_error("no frame named " + name);
            return m.framePose(frame, joints_of(q), gripper);
          },
          py::arg("frame"), py::arg("q"), py::arg("gripper") = 0.0)
      .def(
          "link_poses",
          [](Model& m, const DoubleArray& q, double gripper) {
            std::vector<Pose> poses;
            // linkPoses writes its result into the vector passed to it; pybind11 then turns that
            // vector into a Python list of Pose objects.
            m.linkPoses(joints_of(q), gripper, poses);
            return poses;
          },
          py::arg("q"), py::arg("gripper") = 0.0, "Each link but the base relative to its parent.")
      .def(
          "jacobian",
          [](Model& m, const DoubleArray& q) {
            // The 36 values are laid out row by row, so index 7 becomes element [1, 1].
            // mass_matrix and coriolis below return their matrices the same way.
            return array_of(m.jacobian(joints_of(q)), {6, 6});
          },
          py::arg("q"))
      .def(
          "gravity",
          [](Model& m, const DoubleArray& q, double g) { return array_of(m.gravity(joints_of(q), g), {6}); },
          py::arg("q"), py::arg("gripper") = 0.0)
      .def(
          "mass_matrix",
          [](Model& m, const DoubleArray& q, double g) {
            return array_of(m.massMatrix(joints_of(q), g), {6, 6});
          },
          py::arg("q"), py::arg("gripper") = 0.0)
      .def(
          "coriolis",
          [](Model& m, const DoubleArray& q, const DoubleArray& dq, double g) {
            // The second name makes a bad velocity vector show up as "dq" in the error, while a
            // bad `q` is reported under the default name, "joints".
            return array_of(m.coriolis(joints_of(q), joints_of(dq, "dq"), g), {6, 6});
          },
          py::arg("q"), py::arg("dq"), py::arg("gripper") = 0.0)
      .def(
          "friction",
          [](const Model& m, const DoubleArray& dq) {
            return array_of(m.friction(joints_of(dq, "dq")), {6});
          },
          py::arg("dq"))
      .def(
          "manipulability", [](Model& m, const DoubleArray& q) { return m.manipulability(joints_of(q)); },
          py::arg("q"), "(smallest singular value, condition number) of the tool's Jacobian.")
      .def(
          "solve_ik",
          [](Model& m, const Pose& target, const DoubleArray& seed, double position_tolerance,
             double orientation_tolerance, int max_iterations) {
            // A solve that fails to converge is not turned into an exception here; the IkResult is
            // returned as it is. The options are filled by position, so their order must follow
            // the struct's fields.
            return m.solveIk(target, joints_of(seed, "seed"),
                             {position_tolerance, orientation_tolerance, max_iterations});
          },
          py::arg("target"), py::arg("seed"), py::arg("position_tolerance") = 1e-6,
          py::arg("orientation_tolerance") = 1e-5, py::arg("max_iterations") = 200);

  module.def(
      "plan_linear",
      [](Model& m, const DoubleArray& start, const Pose& target, double speed, double acceleration,
         double angular_speed, double angular_acceleration, double step) {
        // Copied while the interpreter lock is still held: the NumPy buffer belongs to Python, and
        // another thread could change it once planning runs without the lock.
        const JointVector from = joints_of(start, "start");
        // Declared outside the block below so that the result outlives it. The block's end takes
        // the interpreter lock back, which must happen before any tuple or array is created.
        std::variant<LinearPath, std::string> planned;
        {
          // Other Python threads run from here to the end of the block, so nothing inside may
          // touch a Python object. `m` and `target` are used by reference, so callers must leave
          // that Model alone until the call returns.
          py::gil_scoped_release released;
          planned = planLinear(m, from, target,
                               {speed, acceleration, angular_speed, angular_acceleration, step, {}});
        }
        // A refused line is an ordinary result, not an exception: callers tell the two apart by
        // the None items or by the text, which is empty on success.
        if (auto* reason = std::get_if<std::string>(&planned))
          return py::tuple(py::make_tuple(py::none(), py::none(), *reason));
        const auto& waypoints = std::get<LinearPath>(planned).waypoints;
        py::array_t<double> times({py::ssize_t(waypoints.size())});
        // One row per waypoint and one column per joint; row i belongs to times[i]. A path of 50
        // waypoints gives shapes (50,) and (50, 6).
        py::array_t<double> positions({py::ssize_t(waypoints.size()), py::ssize_t(movrek::usb::kJointCount)});
        for (size_t i = 0; i < waypoints.size(); ++i) {
          times.mutable_at(i) = waypoints[i].time_s;
          for (size_t j = 0; j < movrek::usb::kJointCount; ++j)
            positions.mutable_at(i, j) = waypoints[i].positions[j];
        }
        return py::tuple(py::make_tuple(times, positions, std::string()));
      },
      py::arg("model"), py::arg("start"), py::arg("target"), py::arg("speed") = 0.1,
      py::arg("acceleration") = 0.5, py::arg("angular_speed") = 0.5, py::arg("angular_acceleration") = 2.0,
      py::arg("step") = 0.01,
      "The straight tool line from the joints `start` (at rest) to `target` as (times, positions, \"\"), or "
      "(None, None, why it is refused).");

  py::class_<PyCartesianServo>(module, "CartesianServo")
      .def(py::init([](py::object arm, const Model& model, const movrek::motion::ServoConfig& servo,
                       bool tool_frame, double singular_sigma, double max_damping) {
             // Only the fields set here differ from the C++ defaults. The Python defaults for the
             // two damping values are read from DlsOptions itself, so changing them there changes
             // both languages together.
             CartesianServoConfig config;
             config.servo = servo;
             config.tool_frame = tool_frame;
             config.dls.singular_sigma = singular_sigma;
             config.dls.max_damping = max_damping;
             return std::make_unique<PyCartesianServo>(std::move(arm), model, config);
           }),
           py::arg("arm"), py::arg("model"), py::arg("servo"), py::arg("tool_frame") = false,
           py::arg("singular_sigma") = DlsOptions{}.singular_sigma,
           py::arg("max_damping") = DlsOptions{}.max_damping)
      .def(
          "send_pose",
          [](PyCartesianServo& s, const Pose& target, std::optional<double> gripper) {
            // A gripper of None arrives as an empty optional and is passed on as such, which is
            // different from sending 0.
            return PyCartesianServo::result(s.servo().sendPose(target, gripper));
          },
          py::arg("target"), py::arg("gripper") = py::none())
      .def(
          "send_twist",
          [](PyCartesianServo& s, const DoubleArray& twist, std::optional<double> gripper) {
            return PyCartesianServo::result(s.servo().sendTwist(fixed_of<6>(twist, "twist"), gripper));
          },
          py::arg("twist"), py::arg("gripper") = py::none())
      .def("stop", [](PyCartesianServo& s) { s.servo().joints().stop(); })
      .def(
          "wait",
          [](PyCartesianServo& s, double timeout) {
            // Released for the whole wait so that another Python thread can run, for instance one
            // that calls stop(). The lock is taken back when the lambda returns, before pybind11
            // converts the result.
            py::gil_scoped_release released;
            // Seconds become whole milliseconds, cut off rather than rounded: 1.25 gives 1250 and
            // 0.0004 gives 0. Negative values and NaN also give 0, since std::max returns its
            // first argument unless the second is greater.
            return s.servo().joints().wait(std::chrono::milliseconds(int64_t(std::max(0.0, timeout) * 1000)));
          },
          py::arg("timeout"))
      .def("hand_over",
           [](PyCartesianServo& s, const std::string& reason) {
             // `reason` is already a C++ string at this point, so no Python object is used while
             // the lock is released.
             py::gil_scoped_release released;
             return s.servo().joints().handOver(reason);
           })
      .def_property_readonly("status", [](PyCartesianServo& s) { return s.servo().joints().status(); });

  // `lower` and `upper` hand out copies, so `t.lower[0] = 3` changes nothing; assign all six
  // values at once instead.
  py::class_<ContactThresholds>(module, "ContactThresholds",
                                "Per joint, N·m: above lower a contact, above upper a collision.")
      .def(py::init([](const DoubleArray& lower, const DoubleArray& upper, double acceleration_fraction) {
             // Construction checks only that there are six numbers each. Whether the values make
             // sense is a separate question that check() answers, so an unusable set can exist as
             // an object.
             ContactThresholds t;
             t.lower = joints_of(lower, "lower");
             t.upper = joints_of(upper, "upper");
             t.acceleration_fraction = acceleration_fraction;
             return t;
           }),
           py::arg("lower"), py::arg("upper"),
           py::arg("acceleration_fraction") = ContactThresholds{}.acceleration_fraction)
      .def_property(
          "lower", [](const ContactThresholds& t) { return array_of(t.lower, {6}); },
          [](ContactThresholds& t, const DoubleArray& v) { t.lower = joints_of(v, "lower"); })
      .def_property(
          "upper", [](const ContactThresholds& t) { return array_of(t.upper, {6}); },
          [](ContactThresholds& t, const DoubleArray& v) { t.upper = joints_of(v, "upper"); })
      .def_readwrite("acceleration_fraction", &ContactThresholds::acceleration_fraction,
                     "Both raised by this fraction of |M·q̈| while the arm accelerates.")
      .def("check", &checkThresholds, "Why these thresholds cannot be used, or \"\".")
      .def("format", &formatThresholds, py::arg("comment") = "",
           "The text of a threshold file holding them, `comment` on top.");
  // Wrapping the path in py::str selects the file branch of thresholds_of, so the errors match
  // those of a ContactMonitor given the same path.
  module.def(
      "read_thresholds", [](const std::string& path) { return thresholds_of(py::str(path)); },
      py::arg("path"), "A threshold file read; ValueError says why it cannot be used.");
  module.def("default_thresholds_file", &defaultThresholdsFile,
             "The thresholds shipped for the virtual arm's URDF.");
  module.def("user_thresholds_file", &userThresholdsFile, py::arg("urdf") = "",
             "Where the user's own thresholds for `urdf` (\"\": the virtual arm's) live.");
  module.def(
      "threshold_file_for",
      [](const std::string& urdf, const std::string& file) {
        ThresholdFile chosen = thresholdFileFor(urdf, file);
        // An empty path means no file was chosen and becomes None in Python. The None is wrapped
        // in py::object because both sides of the conditional need a common type.
        return py::make_tuple(chosen.path.empty() ? py::object(py::none()) : py::str(chosen.path),
                              chosen.note);
      },
      py::arg("urdf") = "", py::arg("file") = "",
      "(the threshold file detection on `urdf` uses, \"\"), or (None, the one line saying detection is "
      "off).");

  // The methods that need the observer raise ValueError after close(), while `running`, close()
  // and stop() still work. Used in a with statement, the object stops on leaving the block, and
  // because __exit__ returns None an exception from the block carries on to the caller.
  py::class_<PyContactMonitor>(
      module, "ContactMonitor",
      "The arm's contact observer on a thread of its own: its estimates go into the arm's "
      "telemetry stream (kind contact_estimate) after each ArmStatus.")
      .def(py::init<py::object, const Model&, const py::object&, double>(), py::arg("arm"), py::arg("model"),
           py::arg("thresholds"), py::arg("gain") = MomentumObserver::kDefaultGain,
           "thresholds: ContactThresholds or a threshold file's path. ValueError: bad thresholds, or another "
           "monitor runs on this arm.")
      .def(
          "latest", [](PyContactMonitor& m) { return estimate_of(m.monitor().latest()); },
          "The newest estimate as a dict (all zero before the first status).")
      .def_property(
          "thresholds", [](PyContactMonitor& m) { return m.monitor().thresholds(); },
          [](PyContactMonitor& m, const py::object& thresholds) {
            // Accepts the same two forms as the constructor. A file that cannot be read raises
            // inside thresholds_of, before the running monitor is touched; a non-empty reason from
            // the monitor itself raises on the next line.
            const auto reason = m.monitor().setThresholds(thresholds_of(thresholds));
            if (!reason.empty()) throw py::value_error(reason);
          },
          "In force from the next status; bad ones are refused (ValueError).")
      .def(
          "set_payload",
          [](PyContactMonitor& m, double mass, const DoubleArray& com) {
            m.monitor().setPayload({mass, fixed_of<3>(com, "center_of_mass")});
          },
          py::arg("mass"), py::arg("center_of_mass"),
          "A held object, kg at a point in the tool frame (m), from the next status; mass 0 removes it.")
      .def(
          "collision_at_rest", &PyContactMonitor::collision_at_rest, py::arg("timeout") = 1.0,
          "Why detection cannot run on this arm, or \"\": once the estimate of an arm at rest has settled, "
          "a joint above its upper threshold means the model does not describe the arm (movrek-sim --physics "
          "simple) or the arm rests against something.")
      .def_property_readonly("running", &PyContactMonitor::running)
      .def("close", &PyContactMonitor::close, "Stops the observer (no more estimates); idempotent.")
      .def("stop", &PyContactMonitor::close, "As close().")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyContactMonitor& m, py::args) { m.close(); });
}
