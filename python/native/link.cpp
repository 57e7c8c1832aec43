// The link in Python: whether the arm answered a motor feedback request, by the SDK's one rule.
// The request waits without the interpreter lock.
#include <pybind11/stl.h>

#include <movrek/usb/motor_feedback.hpp>

#include "conversions.hpp"
#include "gil.hpp"
#include "native.hpp"

namespace movrek::python {

void bind_link(py::module_& module) {
  module.def(
      "motor_feedback",
      [](py::handle arm, double timeout) -> py::object {
        usb::Arm& client = arm_of(arm);
        const auto wait = usb::python::seconds_to_timeout(timeout);
        const usb::MotorFeedbackArray feedback = without_gil([&] { return client.getMotorFeedback(wait); });
        if (!usb::motorFeedbackAnswered(feedback)) return py::none();
        return usb::python::motor_feedback_to_dict(feedback);
      },
      py::arg("arm"), py::arg("timeout"));
}

}  // namespace movrek::python
