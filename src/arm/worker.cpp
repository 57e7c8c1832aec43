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
    host_records.take_into(telemetry);
    admit_requests();
    retransmit_expired();
    transmit();
    wait_for_wake(events);
  }
}

// Oldest first, each with job_mutex released; jobs posted meanwhile run in this step too. An
// emergency stop left unwritten by an earlier cycle goes before all of them, and while it cannot
// be written nothing else is. A disconnect stops the step: jobs not yet run stay queued for the
// next connection. A gripper command waits at the head while the driver holds output, and what
// was called after it waits behind it, unless a stop is waiting (the command is then dropped).
void Arm::Impl::run_jobs() {
  write_timed_out = false;
  if (emergency_stop_pending) send_emergency_stop();
  while (running && !emergency_stop_pending) {
    std::function<void()> job;
    {
      std::lock_guard lock(job_mutex);
      gripper_held = false;
      if (jobs.empty()) return;
      if (jobs.front().gripper && !stop_waiting() && queued_output() > 0) {
        gripper_held = true;
        return;
      }
      job = std::move(jobs.front().run);
      jobs.pop_front();
    }
    job();
  }
}

std::error_code Arm::Impl::write_to_port(std::span<const uint8_t> frame, bool command) {
  if (!serial) return std::make_error_code(std::errc::not_connected);
  const std::error_code error = serial->write(frame);
  if (!error) {
    output_queue->wrote(frame.size());
    written_frames.add(frame.size(), command);
    bytes_since_stop += frame.size();
  } else if (error == std::errc::timed_out) {
    line_may_hold_cut_frame = true;
    timed_out_since_discard = true;
    last_write_timeout = ArmClock::now();
  }
  return error;
}

void Arm::Impl::send_gripper_command(const GripperCommandPacket& packet) {
  if (write_timed_out || (stop_waiting() && (port_congested() || queued_output() > 0)))
    return count_dropped_command(std::make_error_code(std::errc::timed_out));
  const std::error_code error = send_direct(packet);
  if (error) count_dropped_command(error);
  if (error == std::errc::timed_out) write_timed_out = true;
}

void Arm::Impl::count_dropped_command(const std::error_code&) {
  telemetry.commands_dropped.fetch_add(1, std::memory_order_relaxed);
}

size_t Arm::Impl::queued_output() const {
  return port_usable() ? output_queue->queued(serial->native_handle()) : 0;
}

// Only the newest joint command goes out, once; one stored after it was taken goes out in the
// next cycle, or, while the driver holds output, once it has none. The slot is read without a
// lock, so a caller storing the next command never waits for this thread. Nothing goes out ahead
// of an emergency stop that is still to be written.
void Arm::Impl::send_pending_command() {
  if (emergency_stop_pending) return;
  JointCommand command;
  const uint64_t stored = joint_command_slot.copy_latest(command);
  if (stored == joint_commands_taken) return;
  joint_command_held = queued_output() > 0;
  if (joint_command_held) return;
  telemetry.commands_replaced.fetch_add(stored - joint_commands_taken - 1, std::memory_order_relaxed);
  joint_commands_taken = stored;
  std::visit(
      [this](const auto& packet) {
        if (const std::error_code error = send_direct(packet)) count_dropped_command(error);
      },
      command);
}

// Reads what the port holds and parses it; handlers and the session's callbacks run inside
// feed(). The worker reads the port itself, rather than being handed each chunk by the port's
// I/O thread, so that a status costs one thread wake-up, not two. A flood is taken in bounded
// helpings: the rest of the cycle runs between them, and the bytes left keep the port readable,
// which ends the next wait at once. A read that finds the device gone marks the port so.
void Arm::Impl::receive() {
  constexpr int kHelpings = 4;
  uint8_t chunk[4096];
  for (int helping = 0; helping < kHelpings && port_usable(); ++helping) {
    auto received = serial->read(chunk);
    if (!received || received.value() == 0) return;
    stack->feed(chunk, received.value());
    if (received.value() < sizeof chunk) return;  // drained: no read that only finds nothing
  }
}

void Arm::Impl::admit_requests() {
  stack->admit_waiting();
}

// A gone port answers nothing more: its requests fail now instead of at their last deadline, and
// gripper commands queue (coalesced) for the next connection.
void Arm::Impl::retransmit_expired() {
  if (!port_usable()) {
    link_up.store(false, std::memory_order_relaxed);
    return fail_requests();
  }
  for (const auto& due : stack->session().poll()) stack->enqueue_pending_frame(due.cmd, due.payload, due.len);
}

// One queued frame per cycle; a failed write leaves it at the head for the next cycle.
void Arm::Impl::transmit() {
  if (emergency_stop_pending) return;
  tx_stalled = !stack->transmit_one() && stack->tx_queue_size() > 0;
}

void Arm::Impl::fail_requests() {
  stack->session().fail_all(SessionError::Closed);
}

// Until the next event, bytes on the port, or the session's next deadline. Work left for the next cycle
// (frames queued behind one that just went out, a request to admit, an emergency stop to write again) runs it
// at once; a frame the port refused is offered again after a write's time-out, or, on a gone port, not until
// connect().
void Arm::Impl::wait_for_wake(uint32_t seen_events) {
  auto& session = stack->session();
  const bool port_open = port_usable();
  if (port_open && emergency_stop_pending && write_timed_out) return;  // it waited out a time-out already
  if (session.can_admit() || (stack->tx_queue_size() > 0 && !tx_stalled && port_open)) return;
  auto until = session.next_deadline();
  if ((tx_stalled || emergency_stop_pending) && port_open)
    until = std::min(until, ArmClock::now() + Serial::kWriteTimeout);
  if ((joint_command_held || gripper_held) && port_open)
    until = std::min(until, ArmClock::now() + kHeldOutputRecheck);
  wake.wait_until(seen_events, until, port_open ? serial->native_handle() : -1);
}

}  // namespace movrek::usb
