// Arm facade and connection lifecycle: every public method forwards to Arm::Impl.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "arm/arm_impl.hpp"

namespace movrek::usb {
namespace {

// Request ids differ between connections and processes, so a late response to a request of an
// earlier connection is unlikely to match a request of this one. Id 0 means "none" on the wire.
uint32_t request_id_seed() {
  const auto thread_hash = uint32_t(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  const auto now_ns = uint32_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(ArmClock::now().time_since_epoch()).count());
  const uint32_t seed = (thread_hash ^ now_ns) & 0x7FFFFFFF;
  return seed == 0 ? 1 : seed;
}

ArmStack::Config stack_config(const Arm::Config& config) {
  ArmStack::Config settings;
  settings.session.max_in_flight = 1;
  settings.session.timeout = session_timeout(config);
  settings.session.max_retries = uint8_t(config.max_retries);  // the low 8 bits
  return settings;
}

}  // namespace

int64_t host_time_ns(ArmClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::chrono::nanoseconds session_timeout(const Arm::Config& config) {
  using std::chrono::milliseconds, std::chrono::nanoseconds;
  constexpr auto longest = std::chrono::duration_cast<milliseconds>(nanoseconds::max()).count();
  constexpr auto shortest = std::chrono::duration_cast<milliseconds>(nanoseconds::min()).count();
  return milliseconds(std::clamp(config.session_timeout_ms.count(), shortest, longest));
}

Arm::Impl::Impl(Config config) : config(std::move(config)) {}

Arm::Impl::~Impl() {
  disconnect();
}

bool Arm::Impl::connect() {
  if (running) {
    // A child forked from a connected process has the parent's state but not its threads: it
    // must disconnect() its copy before it can make a connection of its own.
    if (in_forked_child()) return false;
    if (port_usable()) return true;
    disconnect();  // the device has gone: drop the dead port and open the device again
  }
  // No port is open here, so no I/O thread can be pushing into the stack being replaced.
  stack = std::make_unique<ArmStack>(stack_config(config));
  stack->session().seed_request_ids(request_id_seed());
  register_handlers();

  auto opened = Serial::builder()
                    .buad_rate(uint32_t(config.baud_rate))
                    .parity(Parity::None)
                    .stop_bits(StopBits::One)
                    .open(config.device);
  if (!opened) return false;
  {
    std::lock_guard lock(port_mutex);
    serial = std::move(opened).value();
  }
  // The worker reads the port itself (see receive()): one thread wakes per chunk received.
  stack->set_writer([this](const uint8_t* data, size_t len) { return !write_to_port({data, len}, false); });
  last_status_ns = 0;  // only an ArmStatus on this connection shows the link alive; the cache stays
  running = true;
  try {
    worker = std::thread(&Impl::worker_loop, this);
  } catch (const std::system_error&) {
    running = false;  // no thread to be had: nothing stays open or running
    std::lock_guard lock(port_mutex);
    serial.reset();
    return false;
  }
  worker_pid = ::getpid();
  link_up = true;
  return true;
}

// Requests the session still holds can no longer be answered: the next connection has a session
// of its own. Their callers get false now rather than after their time-out (or never, with
// milliseconds::max()). Jobs the worker has not run stay queued for the next connection; an
// emergency stop handed in before is written first (emergency_stop.cpp).
void Arm::Impl::disconnect() {
  // A forked child has a copy of the handle but no thread behind it; joining would wait for ever.
  if (worker.joinable() && in_forked_child()) worker.detach();
  if (worker.joinable()) write_stop_before_close();
  link_up = false;
  running = false;
  wake.notify();
  if (worker.joinable()) {
    worker.join();
    fail_requests();
    keep_stop_if_undrained();
  }
  std::lock_guard lock(port_mutex);
  serial.reset();
}

bool Arm::Impl::in_forked_child() const {
  return worker_pid != ::getpid();
}

bool Arm::Impl::isConnected() const {
  {
    std::lock_guard lock(port_mutex);
    if (!port_usable()) return false;
  }
  const int64_t last = last_status_ns.load(std::memory_order_acquire);
  return last != 0 && host_time_ns(ArmClock::now()) - last < kLinkSilence.count();
}

void Arm::Impl::post_job(std::function<void()> job) {
  {
    std::lock_guard lock(job_mutex);
    jobs.push_back({std::move(job)});
  }
  wake.notify();
}

// While no connection is up, or while the worker holds gripper commands for the driver's output
// queue to empty, a gripper command replaces one queued right before it, so an outage or a device
// that stops reading leaves one stale set-point, not one per call, and the order among other
// queued work is kept.
void Arm::Impl::post_gripper_job(const GripperCommandPacket& packet) {
  auto send = [this, packet] { send_gripper_command(packet); };
  {
    std::lock_guard lock(job_mutex);
    if ((!link_up.load(std::memory_order_relaxed) || gripper_held) && !jobs.empty() && jobs.back().gripper) {
      jobs.back().run = std::move(send);
      telemetry.commands_replaced.fetch_add(1, std::memory_order_relaxed);
    } else {
      jobs.push_back({std::move(send), true});
    }
  }
  wake.notify();
}

Arm::Arm() : Arm(Config{}) {}
Arm::Arm(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Arm::Arm(Arm&& other) noexcept = default;
Arm::~Arm() = default;

Arm& Arm::operator=(Arm&& other) noexcept {
  if (this != &other) impl_ = std::move(other.impl_);  // the old Impl is destroyed after the take-over
  return *this;
}

bool Arm::connect() {
  return impl_->connect();
}
void Arm::disconnect() {
  impl_->disconnect();
}
bool Arm::isConnected() const {
  return impl_->isConnected();
}
void Arm::emergencyStop() {
  impl_->emergencyStop();
}

void Arm::sendMitCommand(const float* q, const float* dq, const float* tau, const float* kp, const float* kd,
                         uint8_t control_mode) {
  impl_->sendMitCommand(q, dq, tau, kp, kd, control_mode);
}
void Arm::sendMitCommand(const JointCommandPacket& packet) {
  impl_->sendMitCommand(packet);
}
void Arm::sendPosVelCommand(const float* q, const float* dq, uint8_t enabled_mask) {
  impl_->sendPosVelCommand(q, dq, enabled_mask);
}
void Arm::sendVelocityCommand(const float* dq, uint8_t enabled_mask) {
  impl_->sendVelocityCommand(dq, enabled_mask);
}
void Arm::sendHybridCommand(const float* q, const float* dq_limit, const float* current_limit_norm,
                            uint8_t enabled_mask) {
  impl_->sendHybridCommand(q, dq_limit, current_limit_norm, enabled_mask);
}
void Arm::sendGripperCommand(float q, float dq, float tau, float kp, float kd, uint8_t control_mode) {
  impl_->sendGripperCommand(q, dq, tau, kp, kd, control_mode);
}

ArmStatus Arm::getArmStatus() const {
  return impl_->getArmStatus();
}
GripperStatus Arm::getGripperStatus() const {
  return impl_->getGripperStatus();
}

bool Arm::startSession(std::chrono::milliseconds timeout) {
  return impl_->startSession(timeout);
}
bool Arm::stopSession(std::chrono::milliseconds timeout) {
  return impl_->stopSession(timeout);
}
bool Arm::homeAll(std::chrono::milliseconds timeout) {
  return impl_->homeAll(timeout);
}
bool Arm::clearFaults(std::chrono::milliseconds timeout) {
  return impl_->clearFaults(timeout);
}
bool Arm::setZero(uint8_t joint_id, std::chrono::milliseconds timeout) {
  return impl_->setZero(joint_id, timeout);
}
bool Arm::setMotorControlMode(uint8_t joint_id, MotorControlMode mode, std::chrono::milliseconds timeout) {
  return impl_->setMotorControlMode(joint_id, mode, timeout);
}
MotorFeedbackArray Arm::getMotorFeedback(std::chrono::milliseconds timeout) {
  return impl_->getMotorFeedback(timeout);
}

}  // namespace movrek::usb
