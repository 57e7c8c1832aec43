// The emergency stop: a latch the worker holds until the stop is on the line whole. It is taken in
// call order among the jobs (a gripper command called before it still goes out before it on a port
// that keeps up), and from then on it goes ahead of whatever would delay it: the requests handed in
// before it are ended and never written, output the device has not read on a congested port is
// discarded, a cut frame's declared length is run out behind it, and a write that fails, or a
// device that has gone, leaves it first in line for the next cycle or the next connection.
// disconnect() writes a stop handed in before it before the port closes.
#include <array>
#include <thread>

#include "arm/arm_impl.hpp"

namespace movrek::usb {
namespace {

// How long a time-out keeps a port counted as congested when its driver cannot say how much it
// still holds (a pseudo-terminal).
constexpr auto kCongestionMemory = std::chrono::seconds(1);
// How long disconnect() gives a stop handed in before it to be written and drained.
constexpr auto kStopBeforeClose = std::chrono::milliseconds(100);

using StopFrame = FrameBytes<EmergencyStopPacket>;

// The stop frame followed by kMaxFrameSize bytes without kFrameStart: a parser holding the start
// of a cut frame waits for at most kMaxFrameSize bytes, finds its checksum wrong, and rescans from
// the next byte, where it finds the stop whole. Nothing after it is needed.
std::array<uint8_t, sizeof(StopFrame) + kMaxFrameSize> padded_stop_frame() {
  std::array<uint8_t, sizeof(StopFrame) + kMaxFrameSize> bytes{};  // zeros after the frame
  const StopFrame frame = frame_packet(EmergencyStopPacket{0});
  std::copy(frame.begin(), frame.end(), bytes.begin());
  return bytes;
}

}  // namespace

void Arm::Impl::emergencyStop() {
  const uint64_t number = stops_requested.fetch_add(1, std::memory_order_relaxed) + 1;
  post_job([this, number] { take_emergency_stop(number); });
}

// Nothing requested before the stop may reach the firmware after it: a ClearFaults retransmitted
// after it would enable the motors again. Requests held by the session complete with false, as at
// disconnect(), and their frames not yet written are dropped.
void Arm::Impl::take_emergency_stop(uint64_t number) {
  stops_taken = number;
  drop_held_joint_command();
  fail_requests();
  stack->drop_request_frames();
  pending_stop_number = number;
  emergency_stop_pending = true;
  send_emergency_stop();
}

// A joint command held for the output queue was stored before the stop (or as it came): it never
// follows the stop out.
void Arm::Impl::drop_held_joint_command() {
  if (!joint_command_held) return;
  joint_command_held = false;
  JointCommand command;
  const uint64_t stored = joint_command_slot.copy_latest(command);
  telemetry.commands_replaced.fetch_add(stored - joint_commands_taken - 1, std::memory_order_relaxed);
  joint_commands_taken = stored;
  count_dropped_command({});
}

void Arm::Impl::send_emergency_stop() {
  if (port_usable() && port_congested()) discard_stale_output();
  static const auto padded = padded_stop_frame();
  const bool padding = line_may_hold_cut_frame;
  const std::span<const uint8_t> bytes =
      padding ? std::span<const uint8_t>(padded) : std::span<const uint8_t>(padded.data(), sizeof(StopFrame));
  const std::error_code error = write_to_port(bytes, true);
  if (error) {
    // Kept, whatever the error: after a time-out it is written again next cycle; on a device that
    // has gone, first on the next connection.
    if (error == std::errc::timed_out) write_timed_out = true;
    return;
  }
  if (padding) line_may_hold_cut_frame = false;
  emergency_stop_pending = false;
  bytes_since_stop = 0;
  telemetry.append(EmergencyStopPacket{0}, host_time_ns(ArmClock::now()));
  stops_written.store(pending_stop_number, std::memory_order_release);
}

// Congested: a write has timed out since output was last discarded, and the driver still holds
// output, or, where it cannot say, the time-out was recent.
bool Arm::Impl::port_congested() const {
  if (!timed_out_since_discard) return false;
  return ArmClock::now() - last_write_timeout < kCongestionMemory || queued_output() > 0;
}

// The frames discarded were in the stream as written: they become dropped, and a mark in the
// stream says where. A discard may cut a frame the device has begun to read.
void Arm::Impl::discard_stale_output() {
  const int fd = serial->native_handle();
  const size_t queued = queued_output();
  discard_queued_output(fd);
  const uint32_t frames = written_frames.commands_within(queued);
  written_frames.clear();
  telemetry.reclassify_written_as_dropped(frames);
  telemetry.append(OutputDiscarded{frames, uint32_t(queued)}, host_time_ns(ArmClock::now()));
  timed_out_since_discard = false;
  line_may_hold_cut_frame = true;
}

// Caller's thread, before the worker is told to end. A stop handed in before disconnect() is given
// kStopBeforeClose to be written and to leave the driver, since the close discards what the device
// has not taken; a stop still unwritten then stays pending for the next connect().
void Arm::Impl::write_stop_before_close() {
  const uint64_t requested = stops_requested.load(std::memory_order_relaxed);
  if (requested == 0) return;
  const auto deadline = ArmClock::now() + kStopBeforeClose;
  const auto poll = std::chrono::microseconds(200);
  wake.notify();
  while (stops_written.load(std::memory_order_acquire) < requested && port_usable() &&
         ArmClock::now() < deadline)
    std::this_thread::sleep_for(poll);
  while (stops_written.load(std::memory_order_acquire) >= requested && port_usable() && queued_output() > 0 &&
         ArmClock::now() < deadline)
    std::this_thread::sleep_for(poll);
}

// After the worker has ended: a stop still in the driver's queue (more is queued than was written
// after it) is discarded by the close, so it is written again, first, on the next connection. Any
// discard may cut a frame.
void Arm::Impl::keep_stop_if_undrained() {
  if (!port_usable()) return;
  const size_t queued = queued_output();
  if (queued == 0) return;
  line_may_hold_cut_frame = true;
  if (stops_written.load(std::memory_order_relaxed) > 0 && queued > bytes_since_stop) {
    emergency_stop_pending = true;
    pending_stop_number = stops_written.load(std::memory_order_relaxed);
  }
}

}  // namespace movrek::usb
