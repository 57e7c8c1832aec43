// The link in Python: whether the arm answered a motor feedback request, by the SDK's one rule
// (the request waits without the interpreter lock), and the SDK's LinkKeeper for movrek's Link.
// Times are seconds on the monotonic clock, as time.monotonic() reads it.
#include <pybind11/stl.h>

#include <movrek/usb/link_keeper.hpp>
#include <movrek/usb/motor_feedback.hpp>

#include "conversions.hpp"
#include "gil.hpp"
#include "native.hpp"

namespace movrek::python {
namespace {

using usb::LinkKeeper;

double monotonic_seconds(LinkKeeper::Clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace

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

  module.attr("LINK_SILENCE_NS") = std::chrono::nanoseconds(usb::Arm::kLinkSilence).count();
  module.attr("RECONNECT_PERIOD") = std::chrono::duration<double>(LinkKeeper::kReconnectPeriod).count();

  // movrek's Link: reads the link and reopens the port of a movrek_usb.Arm, whose client is this
  // module's too. Reopening waits for the worker to stop, without the interpreter lock.
  py::class_<LinkKeeper>(module, "LinkKeeper")
      .def(py::init([](bool up, double period) {
             return LinkKeeper(up, duration_of<LinkKeeper::Clock::duration>(period, "period"));
           }),
           py::arg("up"), py::arg("period"))
      .def(
          "check",
          [](LinkKeeper& link, py::handle arm) -> py::object {
            usb::Arm& client = arm_of(arm);
            const LinkKeeper::Change change = without_gil([&] { return link.check(client); });
            if (change == LinkKeeper::Change::Lost) return py::str("lost");
            if (change == LinkKeeper::Change::Back) return py::str("back");
            return py::none();
          },
          py::arg("arm"))
      .def_property_readonly("up", &LinkKeeper::up)
      .def_property_readonly("losses", &LinkKeeper::losses)
      .def_property_readonly("down_since",
                             [](const LinkKeeper& link) { return monotonic_seconds(link.downSince()); })
      .def_property_readonly("last_reopen",
                             [](const LinkKeeper& link) { return monotonic_seconds(link.lastReopen()); });
}

}  // namespace movrek::python
