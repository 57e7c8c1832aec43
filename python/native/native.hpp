// movrek._native: the native side of the movrek package, built with the SDK. It works on the
// movrek::usb::Arm inside a movrek_usb.Arm, whose module it leaves as it is.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include <movrek/motion/collision.hpp>
#include <movrek/usb/arm.hpp>

namespace movrek::python {

namespace py = pybind11;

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
