// movrek._native: the native side of the movrek package, built with the SDK. It works on the
// movrek::usb::Arm inside a movrek_usb.Arm, whose module it leaves as it is.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include <movrek/motion/collision.hpp>
#include <movrek/usb/arm.hpp>

namespace movrek::python {

namespace py = pybind11;

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

template <class Rep, class Period>
double seconds_of(std::chrono::duration<Rep, Period> duration) {
  return std::chrono::duration<double>(duration).count();
}

// A duration given in seconds, at least one tick of Duration (a shorter one would truncate to 0);
// every setter of a duration refuses anything else in these words.
template <class Duration>
Duration duration_of(double seconds, const char* name) {
  const double least = seconds_of(Duration(1));
  if (!(seconds >= least) || !std::isfinite(seconds)) {
    char text[128];
    std::snprintf(text, sizeof text, "%s must be a positive number of seconds (at least %g), not %g", name,
                  least, seconds);
    throw py::value_error(text);
  }
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

// The client inside a movrek_usb.Arm; TypeError for anything else.
usb::Arm& arm_of(py::handle arm);

// A motion config's reflex on a collision as the property "reflex": "hold", "brake", "limp" or
// "off" (ValueError for any other name).
template <class Config>
void def_reflex(py::class_<Config>& config) {
  config.def_property(
      "reflex", [](const Config& c) { return std::string(motion::reflexName(c.reflex)); },
      [](Config& c, const std::string& name) {
        const auto reflex = motion::reflexNamed(name);
        if (!reflex) throw py::value_error("reflex '" + name + "' is not hold, brake, limp or off");
        c.reflex = *reflex;
      },
      "What a collision makes the arm do, where a contact monitor runs: hold, brake, limp or off.");
}

void bind_stream(py::module_& module);
void bind_motion(py::module_& module);
void bind_servo(py::module_& module);
void bind_link(py::module_& module);

}  // namespace movrek::python
