/*
 * Checks and converts Python arguments on the way in, and copies native status into new Python
 * objects on the way out. Bad arrays, modes and NaN time-outs raise std::runtime_error, while a
 * time-out of an unsupported type gives nullopt, which the header's type caster reports as a
 * failed load. The two time-out functions share the datetime C API pointer, which whichever runs
 * first imports. Code here that touches Python objects needs the GIL held.
 */
#include "conversions.hpp"

#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace movrek::usb::python {

namespace {

constexpr int64_t kMillisecondsPerDay = 86'400'000;

// Records are packed, so their arrays may be unaligned: copied as bytes.
Float32Array float6_array(const void* six_floats) {
  Float32Array array(6);
  std::memcpy(array.mutable_data(), six_floats, 6 * sizeof(float));
  return array;
}

}  // namespace

const float* require_float6(const Float32Array& array, const char* name) {
  if (array.ndim() != 1 || array.shape(0) < 6) {
    throw std::runtime_error(std::string(name) + " must be a 1D array of length >= 6");
  }
  // Borrowed from the array's buffer, so it is valid only while the array lives. Elements past the
  // sixth are accepted and ignored.
  return array.data();
}

MotorControlMode to_motor_control_mode(const py::object& mode) {
  if (PyUnicode_Check(mode.ptr())) {
    const auto name = mode.cast<std::string>();
    if (const auto named = motorControlModeNamed(name)) return *named;
    // The module's longer spelling of vel, which programs already pass.
    if (name == "velocity") return MotorControlMode::VEL;
    throw std::runtime_error("mode must be one of: mit, posvel, vel, hybrid");
  }
  // A value that does not convert to a 32-bit integer throws pybind11's cast_error here, before
  // the range check.
  const auto number = mode.cast<int32_t>();
  if (number < 1 || number > 4) {
    throw std::runtime_error("mode must be 1(MIT), 2(POSVEL), 3(VEL), or 4(HYBRID)");
  }
  return static_cast<MotorControlMode>(number);
}

std::chrono::milliseconds seconds_to_timeout(double seconds) {
  // NaN has to go first: std::clamp would pass it through, and converting it to an integer is
  // undefined.
  if (std::isnan(seconds)) throw std::runtime_error("timeout must not be NaN");
  constexpr double lowest = std::numeric_limits<int32_t>::min();
  constexpr double highest = std::numeric_limits<int32_t>::max();
  // Clamped while still a double, because casting an out-of-range double is undefined. 0.0015 s
  // gives 1, -0.0015 s gives -1, and 1e10 s gives 2147483647.
  const double count = std::clamp(std::trunc(seconds * 1000.0), lowest, highest);
  return std::chrono::milliseconds{static_cast<int32_t>(count)};
}

std::optional<std::chrono::milliseconds> timeout_from_python(py::handle value) {
  // PyDelta_Check reads through this pointer, so it must be loaded before the check.
  if (!PyDateTimeAPI) PyDateTime_IMPORT;
  if (PyDelta_Check(value.ptr())) {
    // Whole milliseconds first: days in milliseconds cannot overflow, while the
    // total in microseconds can for the largest timedeltas.
    const int64_t days = PyDateTime_DELTA_GET_DAYS(value.ptr());
    const int64_t seconds = PyDateTime_DELTA_GET_SECONDS(value.ptr());
    const int64_t micros = PyDateTime_DELTA_GET_MICROSECONDS(value.ptr());
    // Python stores -1500 µs as -1 day, 86399 s and 998500 µs: the sum is -86400000 + 86399000 +
    // 998 = -2 ms, and the 500 µs left over raise it to -1.
    const int64_t floor_ms = days * kMillisecondsPerDay + seconds * 1000 + micros / 1000;
    // seconds and micros are never negative, so a negative total with a
    // sub-millisecond rest lies one millisecond nearer zero than floor_ms.
    const bool round_up = floor_ms < 0 && micros % 1000 != 0;
    return std::chrono::milliseconds{floor_ms + (round_up ? 1 : 0)};
  }
  // A Python int is neither a timedelta nor a float, so it falls through to nullopt.
  if (PyFloat_Check(value.ptr())) return seconds_to_timeout(PyFloat_AS_DOUBLE(value.ptr()));
  return std::nullopt;
}

py::object timeout_to_python(std::chrono::milliseconds timeout) {
  if (!PyDateTimeAPI) PyDateTime_IMPORT;
  const int64_t count = timeout.count();
  // Python normalises mixed signs; the day count fits an int for every value
  // this module stores.
  const auto days = static_cast<int>(count / kMillisecondsPerDay);
  // Division and remainder truncate toward zero, so the parts share the sign of count: -1500 ms
  // becomes 0 days, -1 s and -500000 µs.
  const auto seconds = static_cast<int>(count % kMillisecondsPerDay / 1000);
  const auto micros = static_cast<int>(count % 1000 * 1000);
  PyObject* delta = PyDelta_FromDSU(days, seconds, micros);
  if (!delta) throw py::error_already_set();
  // PyDelta_FromDSU returns a new reference; stealing it avoids a leak.
  return py::reinterpret_steal<py::object>(delta);
}

py::dict arm_status_to_dict(const ArmStatus& status) {
  // The arrays own their copies, so the dictionary stays valid after status changes or goes away.
  auto q = float6_array(status.q);
  auto dq = float6_array(status.dq);
  auto tau = float6_array(status.tau);
  py::dict dict;
  dict["mode"] = py::int_(status.mode);
  dict["seq"] = py::int_(status.seq);
  dict["timestamp_us"] = py::int_(status.timestamp_us);
  dict["q"] = std::move(q);
  dict["dq"] = std::move(dq);
  dict["tau"] = std::move(tau);
  dict["gripper"] = gripper_status_to_dict(status.gripper);
  return dict;
}

py::dict gripper_status_to_dict(const GripperStatus& status) {
  py::dict dict;
  dict["q"] = py::float_(status.q);
  dict["dq"] = py::float_(status.dq);
  dict["tau"] = py::float_(status.tau);
  dict["temp_c"] = py::float_(status.temp_c);
  dict["enabled"] = py::bool_(status.enabled != 0);
  return dict;
}

py::dict motor_feedback_to_dict(const MotorFeedbackArray& feedback) {
  py::list motors;
  for (const MotorFeedback& motor : feedback.motors) {
    py::dict dict;
    dict["joint_id"] = py::int_(motor.joint_id());
    dict["device_status"] = py::int_(motor.device_status());
    dict["enabled"] = py::bool_(motor.enabled());
    dict["position_rad"] = py::float_(motor.position_rad);
    dict["speed_rad_s"] = py::float_(motor.speed_rad_s);
    dict["torque_nm"] = py::float_(motor.torque_nm);
    dict["temp_c"] = py::float_(motor.temp_c);
    motors.append(std::move(dict));
  }
  py::dict dict;
  dict["motors"] = std::move(motors);
  return dict;
}

}  // namespace movrek::usb::python
