// The movrek_usb extension module: Config and Arm, each method forwarding to
// one movrek::usb::Arm call on the calling thread. The calls that wait (the
// blocking requests, connect, disconnect, destruction) release the interpreter
// lock, so that other Python threads run meanwhile: an emergency stop from a
// safety thread goes out at once. The others keep it; none of them waits.
//
// Array arguments are checked from the last to the first, so when several are
// wrong the error names the one nearest the end of the argument list.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <movrek/usb/arm.hpp>

#include "conversions.hpp"
#include "native/gil.hpp"

namespace py = pybind11;
using movrek::usb::Arm;
using namespace movrek::usb::python;

namespace {

// Runs a call that waits with the interpreter lock released. A thread finalizing the interpreter
// keeps the lock: once finalization has begun, a thread that gives it up cannot take it back (the
// helper parks such a thread for good), and an Arm destroyed at exit must not hang.
template <class Call>
auto waiting(Call&& call) -> decltype(call()) {
  if (movrek::python::interpreter_finalizing()) return call();
  return movrek::python::without_gil(std::forward<Call>(call));
}

// connect(), disconnect() and destruction of one Arm must not run at the same time (arm.hpp); the
// interpreter lock no longer keeps them apart, so every Arm made here carries a mutex for them,
// taken only once the interpreter lock has been released (never the other way round).
struct PythonArm : Arm {
  using Arm::Arm;
  std::mutex lifecycle;
};

std::mutex& lifecycle_of(Arm& arm) {
  return static_cast<PythonArm&>(arm).lifecycle;
}

struct DestroyArm {
  void operator()(Arm* arm) const {
    waiting([arm] {
      { std::lock_guard lock(lifecycle_of(*arm)); }  // a connect() or disconnect() has returned
      delete static_cast<PythonArm*>(arm);
    });
  }
};
using ArmHolder = std::unique_ptr<Arm, DestroyArm>;

template <void (Arm::*Lifecycle)()>
void lifecycle_call(Arm& arm) {
  waiting([&arm] {
    std::lock_guard lock(lifecycle_of(arm));
    (arm.*Lifecycle)();
  });
}

bool connect(Arm& arm) {
  return waiting([&arm] {
    std::lock_guard lock(lifecycle_of(arm));
    return arm.connect();
  });
}

// The requests whose only argument is their time-out, given in seconds.
template <bool (Arm::*Request)(std::chrono::milliseconds)>
bool request_with_timeout(Arm& arm, double timeout) {
  const auto wait = seconds_to_timeout(timeout);
  return waiting([&] { return (arm.*Request)(wait); });
}

// Worked: 0x07 is binary 111, where the low two bits give type 3, torque, and bit 2, worth 4, adds
// gravity. The binding hands the byte on without looking at its bits.
constexpr const char* kSendMitCommandDoc =
    "Send an MIT control command. Firmware provides built-in gravity compensation; `tau` is additional "
    "feed-forward torque on top of gravity.\n"
    "control_mode: bit[1:0]=type(0=hold,1=MIT,3=torque), bit[2]=gravity_enable.\n"
    "  Examples: 0x01=MIT, 0x03=torque, 0x05=MIT+gravity, 0x07=torque+gravity.\n"
    "Each arg must be a numpy array (or list) of 6 floats.\n"
    "dt_us and seq are auto-computed from wall-clock time between calls.";

}  // namespace

PYBIND11_MODULE(movrek_usb, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Quivano Movrek USB SDK — MIT direct control over USB CDC";

  py::class_<Arm::Config>(m, "Config")
      .def(py::init<>())
      .def_readwrite("device", &Arm::Config::device, "Serial device path (default '/dev/ttyACM0')")
      .def_readwrite("baud_rate", &Arm::Config::baud_rate, "Baud rate (default 115200)")
      .def_readwrite("session_timeout_ms", &Arm::Config::session_timeout_ms,
                     "Per-request timeout in milliseconds (default 500)")
      .def_readwrite("max_retries", &Arm::Config::max_retries, "Max retries per request (default 3)");

  py::class_<Arm, ArmHolder>(m, "Arm")
      .def(py::init([] { return ArmHolder(new PythonArm()); }), "Create an Arm client with default config")
      .def(py::init([](Arm::Config config) { return ArmHolder(new PythonArm(std::move(config))); }),
           py::arg("config"),
           "Create an Arm client. Config fields: device='/dev/ttyACM0', baud_rate=115200, "
           "session_timeout_ms=500, max_retries=3")
      .def("connect", &connect, "Open the serial port and start background communication")
      .def("disconnect", &lifecycle_call<&Arm::disconnect>,
           "Close the serial port and stop the worker thread")
      .def("is_connected", &Arm::isConnected, "Return whether USB is connected and receiving data")
      .def("start_session", &request_with_timeout<&Arm::startSession>, py::arg("timeout") = py::float_(0.5),
           "Start a USB control session (sends UsbSessionStart). Returns True on success. timeout is in "
           "seconds.")
      .def("stop_session", &request_with_timeout<&Arm::stopSession>, py::arg("timeout") = py::float_(0.5),
           "Stop the USB control session (sends UsbSessionStop). Returns True on success. timeout is in "
           "seconds.")
      .def(
          "send_mit_command",
          [](Arm& arm, const Float32Array& q, const Float32Array& dq, const Float32Array& tau,
             const Float32Array& kp, const Float32Array& kd, uint8_t control_mode) {
            const float* kd_values = require_float6(kd, "kd");
            const float* kp_values = require_float6(kp, "kp");
            const float* tau_values = require_float6(tau, "tau");
            const float* dq_values = require_float6(dq, "dq");
            const float* q_values = require_float6(q, "q");
            arm.sendMitCommand(q_values, dq_values, tau_values, kp_values, kd_values, control_mode);
          },
          py::arg("q"), py::arg("dq"), py::arg("tau"), py::arg("kp"), py::arg("kd"),
          py::arg("control_mode") = py::int_(1), kSendMitCommandDoc)
      .def(
          "set_motor_control_mode",
          [](Arm& arm, uint8_t joint_id, const py::object& mode, double timeout) {
            const auto control_mode = to_motor_control_mode(mode);
            const auto wait = seconds_to_timeout(timeout);
            return waiting([&] { return arm.setMotorControlMode(joint_id, control_mode, wait); });
          },
          py::arg("joint_id"), py::arg("mode"), py::arg("timeout") = py::float_(0.5),
          "Switch one arm joint motor control mode. mode may be 'mit', 'posvel', 'vel', 'hybrid' or integer "
          "1..4. Returns True on firmware ACK.")
      .def(
          "send_posvel_command",
          [](Arm& arm, const Float32Array& q, const Float32Array& dq, uint8_t enabled_mask) {
            const float* dq_values = require_float6(dq, "dq");
            const float* q_values = require_float6(q, "q");
            arm.sendPosVelCommand(q_values, dq_values, enabled_mask);
          },
          py::arg("q"), py::arg("dq"), py::arg("enabled_mask") = py::int_(63),
          "Send a POSVEL command to joints selected by enabled_mask. Motors must already be switched to "
          "posvel mode.")
      .def(
          "send_velocity_command",
          [](Arm& arm, const Float32Array& dq, uint8_t enabled_mask) {
            arm.sendVelocityCommand(require_float6(dq, "dq"), enabled_mask);
          },
          py::arg("dq"), py::arg("enabled_mask") = py::int_(63),
          "Send a velocity command to joints selected by enabled_mask. Motors must already be switched to "
          "vel mode.")
      .def(
          "send_hybrid_command",
          [](Arm& arm, const Float32Array& q, const Float32Array& dq_limit,
             const Float32Array& current_limit_norm, uint8_t enabled_mask) {
            const float* current_limit_values = require_float6(current_limit_norm, "current_limit_norm");
            const float* dq_limit_values = require_float6(dq_limit, "dq_limit");
            const float* q_values = require_float6(q, "q");
            arm.sendHybridCommand(q_values, dq_limit_values, current_limit_values, enabled_mask);
          },
          py::arg("q"), py::arg("dq_limit"), py::arg("current_limit_norm"),
          py::arg("enabled_mask") = py::int_(63),
          "Send a HYBRID force-position command to joints selected by enabled_mask. q is rad, dq_limit is "
          "rad/s, current_limit_norm is 0..1.")
      .def("send_gripper_command", &Arm::sendGripperCommand, py::arg("q"), py::arg("dq"), py::arg("tau"),
           py::arg("kp"), py::arg("kd"), py::arg("control_mode") = py::int_(1),
           "Send a gripper command. No gravity compensation — pure MIT torque.")
      .def("emergency_stop", &Arm::emergencyStop, "Send an emergency stop (fire-and-forget)")
      .def(
          "get_arm_status", [](const Arm& arm) { return arm_status_to_dict(arm.getArmStatus()); },
          "Return latest cached ArmStatus as a dict with keys: mode, seq, timestamp_us, q, dq, tau")
      .def(
          "get_gripper_status", [](const Arm& arm) { return gripper_status_to_dict(arm.getGripperStatus()); },
          "Return latest cached GripperStatus as a dict with keys: q, dq, tau, temp_c, enabled")
      .def(
          "get_motor_feedback",
          [](Arm& arm, double timeout) {
            const auto wait = seconds_to_timeout(timeout);
            return motor_feedback_to_dict(waiting([&] { return arm.getMotorFeedback(wait); }));
          },
          py::arg("timeout") = py::float_(0.5),
          "Request motor feedback from firmware (request-response, blocking). timeout in seconds.")
      .def("home_all", &request_with_timeout<&Arm::homeAll>, py::arg("timeout") = py::float_(0.5),
           "Request home-all. Returns True on ack. timeout in seconds.")
      .def("clear_faults", &request_with_timeout<&Arm::clearFaults>, py::arg("timeout") = py::float_(0.5),
           "Clear all faults. Returns True on ack. timeout in seconds.")
      .def(
          "set_zero",
          [](Arm& arm, uint8_t joint_id, double timeout) {
            const auto wait = seconds_to_timeout(timeout);
            return waiting([&] { return arm.setZero(joint_id, wait); });
          },
          py::arg("joint_id"), py::arg("timeout") = py::float_(0.5),
          "Set the current position of one joint (0..5) or gripper (6) as its zero point (DM 0xFE frame). "
          "Returns True on firmware ACK.");
}
