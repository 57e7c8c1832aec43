// movrek._native: the native side of the movrek package, built with the SDK. It works on the
// movrek::usb::Arm inside a movrek_usb.Arm, whose module it leaves as it is.
#pragma once

#include <pybind11/pybind11.h>

#include <movrek/usb/arm.hpp>

namespace movrek::python {

namespace py = pybind11;

// The client inside a movrek_usb.Arm; TypeError for anything else.
usb::Arm& arm_of(py::handle arm);

void bind_stream(py::module_& module);
void bind_motion(py::module_& module);
void bind_servo(py::module_& module);
void bind_link(py::module_& module);

}  // namespace movrek::python
