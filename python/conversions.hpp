// Python <-> native conversions of the movrek_usb module: float arrays, control
// modes, time-outs and the status dictionaries.
#pragma once

#include <chrono>
#include <optional>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <movrek/usb/packets.hpp>

namespace movrek::usb::python {

namespace py = pybind11;

// Anything numpy can turn into numbers arrives as a C-contiguous float32 array;
// an array that already is one is used in place.
using Float32Array = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The six joint values of an array argument; throws std::runtime_error naming
// the argument when the array is not 1-D or holds fewer than six elements.
const float* require_float6(const Float32Array& array, const char* name);

// "mit", "posvel", "vel"/"velocity", "hybrid" or an integer 1..4.
MotorControlMode to_motor_control_mode(const py::object& mode);

// Seconds times 1000, truncated toward zero to a 32-bit millisecond count.
// Counts beyond that range (infinities included) saturate; NaN throws.
std::chrono::milliseconds seconds_to_timeout(double seconds);

// A datetime.timedelta (whole milliseconds, truncated toward zero) or a float
// in seconds (as seconds_to_timeout); nullopt for anything else.
std::optional<std::chrono::milliseconds> timeout_from_python(py::handle value);
py::object timeout_to_python(std::chrono::milliseconds timeout);

py::dict arm_status_to_dict(const ArmStatus& status);
py::dict gripper_status_to_dict(const GripperStatus& status);
py::dict motor_feedback_to_dict(const MotorFeedbackArray& feedback);

}  // namespace movrek::usb::python

// Millisecond durations (Config.session_timeout_ms) read as datetime.timedelta.
// Replaces the generic chrono caster, whose float and large-timedelta paths
// overflow instead of failing or saturating.
template <>
struct pybind11::detail::type_caster<std::chrono::milliseconds> {
  PYBIND11_TYPE_CASTER(std::chrono::milliseconds, const_name("datetime.timedelta"));

  bool load(handle source, bool) {
    const auto timeout = movrek::usb::python::timeout_from_python(source);
    if (timeout) value = *timeout;
    return timeout.has_value();
  }
  static handle cast(std::chrono::milliseconds timeout, return_value_policy, handle) {
    return movrek::usb::python::timeout_to_python(timeout).release();
  }
};
