// The worker thread: the only thread that touches the protocol stack and its session, so
// neither needs a lock. Event-driven: a cycle runs when something happens (a job, a joint
// command, received bytes) or when the session's next retransmission is due, and never
// otherwise.
#include "arm/arm_impl.hpp"

namespace movrek::usb {

void Arm::Impl::worker_loop() {
  stack->bind_to_current_thread();  // frames parsed on this thread are routed to this stack
  while (running) {
    const uint32_t events = wake.count();  // anything posted from here on ends this cycle's wait
    run_jobs();
    send_pending_command();
    receive();
    admit_requests();
    retransmit_expired();
    transmit();
    wait_for_wake(events);
  }
}

// Oldest first, each with job_mutex released; jobs posted meanwhile run in this step too. A
// disconnect stops the step: jobs not yet run stay queued for the next connection.
void Arm::Impl::run_jobs() {
  while (running) {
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

// Only the newest joint command goes out, once. It is framed under command_mutex, so a slot is
// never read half-written, and written after releasing it, so a caller storing the next command
// never waits on the port.
void Arm::Impl::send_pending_command() {
  uint8_t frame[kMaxFrameSize];
  size_t len = 0;
  {
    std::lock_guard lock(command_mutex);
    const auto take = [&](const auto& slot) {
      len = build_frame(slot.cmd, reinterpret_cast<const uint8_t*>(&slot), sizeof slot, 0, frame);
    };
    switch (MotorControlMode(pending_kind)) {
      case MotorControlMode::MIT:
        take(mit_command);
        break;
      case MotorControlMode::POSVEL:
        take(posvel_command);
        break;
      case MotorControlMode::VEL:
        take(velocity_command);
        break;
      case MotorControlMode::HYBRID:
        take(hybrid_command);
        break;
    }
    pending_kind = 0;
  }
  if (len > 0) write_direct({frame, len});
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
  tx_stalled = !stack->transmit_one() && stack->tx_queue_size() > 0;
}

// Until the next event or the session's next deadline. Work left for the next cycle (frames
// queued behind one that just went out, a request to admit) runs it at once; a frame the port
// refused is offered again after a write's time-out, or, on a gone port, not until connect().
void Arm::Impl::wait_for_wake(uint32_t seen_events) {
  auto& session = stack->session();
  const bool port_open = serial && serial->is_open();
  if (session.can_admit() || (stack->tx_queue_size() > 0 && !tx_stalled && port_open)) return;
  auto until = session.next_deadline();
  if (tx_stalled && port_open) until = std::min(until, ArmClock::now() + Serial::kWriteTimeout);
  wake.wait_until(seen_events, until);
}

}  // namespace movrek::usb
