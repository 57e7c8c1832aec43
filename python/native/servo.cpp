// The servo in Python: movrek.Servo's native half. send() converts and forwards; the servo's own
// thread never takes the interpreter lock, and nothing here waits while holding it.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <optional>
#include <string>

#include <movrek/motion/freedrive.hpp>
#include <movrek/motion/servo.hpp>

#include "conversions.hpp"
#include "gil.hpp"
#include "native.hpp"

namespace movrek::python {
namespace {

using motion::ServoConfig;
// The span points into the array's own memory, without a copy, so it is valid only while the array
// lives. DoubleArray is contiguous, which a span needs; an empty array gives an empty span.
std::span<const double> values_of(const DoubleArray& array) {
  if (array.ndim() != 1) throw py::value_error("expected a one-dimensional array of numbers");
  return {array.data(), size_t(array.shape(0))};
}

// A Servo on the Arm of a movrek_usb.Arm, which it keeps alive.
class PyServo {
 public:
  // `arm_of` reads the member `arm_`, which is built first, because the parameter has been moved
  // from by then.
  PyServo(py::object arm, ServoConfig config)
      : arm_(std::move(arm)), servo_(arm_of(arm_), std::move(config)) {}

  // (targets chased: 6 positions, then the gripper's when it has one; refused; the abort's reason)
  py::tuple send(const DoubleArray& positions, std::optional<double> gripper,
                 const std::optional<DoubleArray>& velocities) {
    // The spans refer to the argument arrays, which outlive this call. Velocities of None go in as
    // an empty span.
    const motion::ServoTarget taken = servo_.send(
        values_of(positions), gripper, velocities ? values_of(*velocities) : std::span<const double>{});
    // Sized to what the servo took, not to what was asked: 6 positions with a gripper target give
    // 7 values, the gripper's at index 6; without one, 6.
    DoubleArray chased(py::ssize_t(taken.positions.size() + (taken.gripper ? 1 : 0)));
    std::copy(taken.positions.begin(), taken.positions.end(), chased.mutable_data());
    if (taken.gripper) chased.mutable_data()[taken.positions.size()] = *taken.gripper;
    return py::make_tuple(chased, taken.refused, taken.aborted);
  }

  motion::Servo& servo() { return servo_; }

 private:
  py::object arm_;  // declared first: destroyed after the servo
  motion::Servo servo_;
};

// A Freedrive on the Arm of a movrek_usb.Arm, which it keeps alive; close() ends it (and holds).
class PyFreedrive {
 public:
  // The Arm's handle is stored before the Freedrive is made on the client inside it. The optional
  // lets close() end the Freedrive while the Python object lives on.
  PyFreedrive(py::object arm, motion::FreedriveConfig config) : arm_(std::move(arm)) {
    freedrive_.emplace(arm_of(arm_), std::move(config));
  }
  void close() {
    // The Freedrive's destructor runs without the interpreter lock, so other Python threads go on
    // meanwhile. `arm_` is left alone, being a Python object. A second close() finds the optional
    // empty and does nothing.
    without_gil([&] { freedrive_.reset(); });
  }

 private:
  py::object arm_;  // declared first: destroyed after the freedrive
  std::optional<motion::Freedrive> freedrive_;
};

}  // namespace

// Freedrive takes the Limits that bind_motion registers, and the module calls bind_motion first.
void bind_servo(py::module_& module) {
  py::class_<ServoConfig> servo_config(module, "ServoConfig");
  servo_config.def(py::init<>())
      .def_readwrite("limits", &ServoConfig::limits)
      .def_readwrite("gains", &ServoConfig::gains)
      .def_property(
          "period", [](const ServoConfig& c) { return seconds_of(c.period); },
          [](ServoConfig& c, double s) { c.period = duration_of<std::chrono::microseconds>(s, "period"); },
          "Seconds between set-points.")
      .def_property(
          "watchdog", [](const ServoConfig& c) { return seconds_of(c.watchdog); },
          [](ServoConfig& c, double s) {
            // Kept in whole milliseconds, fractions cut off: 0.0019 s becomes 1 ms, and anything
            // under 1 ms raises ValueError and leaves the old value.
            c.watchdog = duration_of<std::chrono::milliseconds>(s, "watchdog");
          },
          "Seconds without a new target before the servo brakes to rest and holds.")
      .def_readwrite("gripper_kp", &ServoConfig::gripper_kp, "The gripper's set-points, N·m/rad.")
      .def_readwrite("gripper_kd", &ServoConfig::gripper_kd, "N·m·s/rad.");
  def_reflex(servo_config);

  // The config is copied into the servo, so later changes to the Python ServoConfig do not reach
  // it.
  py::class_<PyServo>(module, "Servo")
      .def(py::init<py::object, ServoConfig>(), py::arg("arm"), py::arg("config"))
      .def("send", &PyServo::send, py::arg("positions"), py::arg("gripper"), py::arg("velocities"),
           "(targets chased, refused, abort reason or \"\").")
      .def("stop", [](PyServo& s) { s.servo().stop(); })
      .def(
          "wait",
          [](PyServo& s, double timeout) {
            const auto limit = usb::python::seconds_to_timeout(timeout);
            return without_gil([&] { return s.servo().wait(limit); });
          },
          py::arg("timeout"))
      .def(
          "hand_over",
          [](PyServo& s, const std::string& reason) {
            // `reason` is already a C++ string converted by pybind11, so it can be read without
            // the interpreter lock.
            return without_gil([&] { return s.servo().handOver(reason); });
          },
          py::arg("reason"))
      .def_property_readonly("status", [](PyServo& s) { return s.servo().status(); })
      .def_property_readonly("refused_targets", [](PyServo& s) { return s.servo().refusedTargets(); })
      .def_property_readonly("config", [](PyServo& s) { return s.servo().config(); });

  module.attr("FREEDRIVE_EDGE_MARGIN") = motion::kFreedriveEdgeMargin;
  py::class_<PyFreedrive>(module, "Freedrive")
      .def(py::init(
               [](py::object arm, const motion::Limits& limits, const DoubleArray& kd, double gripper_kd) {
                 // The empty braces hold the place of `kd`, which is filled below once its length
                 // is known to fit.
                 motion::FreedriveConfig config{limits, {}, gripper_kd};
                 const std::span<const double> damping = values_of(kd);
                 // Must come before the copy, which writes as many values as it is given and would
                 // run past the end of `config.kd` with more than 6.
                 if (damping.size() != config.kd.size()) throw py::value_error("expected 6 damping values");
                 std::copy(damping.begin(), damping.end(), config.kd.begin());
                 return std::make_unique<PyFreedrive>(std::move(arm), std::move(config));
               }),
           py::arg("arm"), py::arg("limits"), py::arg("kd"), py::arg("gripper_kd"))
      .def("close", &PyFreedrive::close);
}

}  // namespace movrek::python
