#include "native.hpp"

#include <movrek/usb/log.hpp>

namespace movrek::python {
namespace {

void drop_line(std::string_view) {}

}  // namespace

usb::Arm& arm_of(py::handle arm) {
  // movrek_usb registers its Arm with pybind11, whose registry both modules share.
  try {
    return arm.cast<usb::Arm&>();
  } catch (const py::cast_error&) {
    throw py::type_error("expected a movrek_usb.Arm, got " + std::string(py::str(py::type::of(arm))));
  }
}

}  // namespace movrek::python

PYBIND11_MODULE(_native, module, pybind11::multiple_interpreters::not_supported()) {
  module.doc() = "Native helpers of the movrek package (private: use movrek.stream and movrek.motion)";
  pybind11::module_::import("movrek_usb");  // its Arm type must be registered before any cast
  movrek::python::bind_stream(module);
  movrek::python::bind_motion(module);
  movrek::python::bind_servo(module);
  movrek::python::bind_link(module);
  // The client's log lines, for every Arm in the process (movrek_usb's included: one client).
  module.def(
      "drop_client_log",
      [](bool drop) { movrek::usb::setLogSink(drop ? &movrek::python::drop_line : nullptr); },
      pybind11::arg("drop"));
}
