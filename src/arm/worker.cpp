// The worker thread: the only thread that touches the protocol stack and its session, so
// neither needs a lock. One cycle per millisecond at most, started early by any posting.
#include "arm/arm_impl.hpp"

namespace movrek::usb {

void Arm::Impl::worker_loop() {
  stack->bind_to_current_thread();  // frames parsed on this thread are routed to this stack
  while (running) {
    run_jobs();
    send_pending_command();
    receive();
    admit_requests();
    retransmit_expired();
    transmit();
    wait_for_wake();
  }
}

// Oldest first, each with job_mutex released; jobs posted meanwhile run in this step too.
void Arm::Impl::run_jobs() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(job_mutex);
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    job();
  }
}

// Only the newest joint command goes out, once; the write happens under command_mutex so
// a slot is never overwritten while it is on its way to the port.
void Arm::Impl::send_pending_command() {
  std::lock_guard lock(command_mutex);
  switch (MotorControlMode(pending_kind)) {
    case MotorControlMode::MIT:
      send_direct(mit_command);
      break;
    case MotorControlMode::POSVEL:
      send_direct(posvel_command);
      break;
    case MotorControlMode::VEL:
      send_direct(velocity_command);
      break;
    case MotorControlMode::HYBRID:
      send_direct(hybrid_command);
      break;
  }
  pending_kind = 0;
}

// Drains everything the I/O thread has put in the ring, bytes arriving meanwhile included.
// Handlers and the session's callbacks run inside feed().
void Arm::Impl::receive() {
  uint8_t chunk[256];
  while (const size_t n = stack->rx_pop(chunk, sizeof chunk)) stack->feed(chunk, n);
}

void Arm::Impl::admit_requests() {
  stack->admit_waiting();
}

void Arm::Impl::retransmit_expired() {
  for (const auto& due : stack->session().poll()) stack->enqueue_pending_frame(due.cmd, due.payload, due.len);
}

// One queued frame per cycle; a failed write leaves it at the head for the next cycle.
void Arm::Impl::transmit() {
  stack->transmit_one();
}

// No predicate: a notification that comes while the worker is busy is lost and costs at most
// this one millisecond.
void Arm::Impl::wait_for_wake() {
  std::unique_lock lock(job_mutex);
  wake.wait_until(lock, ArmClock::now() + std::chrono::milliseconds(1));
}

}  // namespace movrek::usb
