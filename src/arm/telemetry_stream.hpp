// The telemetry stream's ring, kept by each Arm and written by its worker alone: every status
// received and every command frame written, with a number per kind and the host's time.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "arm/seq_ring.hpp"
#include "arm/wake_event.hpp"
#include "movrek/usb/telemetry_stream.hpp"

namespace movrek::usb::detail {

class TelemetryRing {
 public:
  static constexpr size_t kCapacity = kStreamCapacity;

  // Worker only. Appends one record and returns its number (counted per kind from 1).
  template <class Packet>
  uint64_t append(const Packet& packet, int64_t host_time_ns) {
    static_assert(sizeof(Packet) <= kStreamPayloadSize);
    TelemetryRecord record{};
    record.number = ++count_of<Packet>();
    record.host_time_ns = host_time_ns;
    record.cmd = Packet::cmd;
    record.size = uint16_t(sizeof packet);
    std::memcpy(record.payload, &packet, sizeof packet);
    records_.publish(record);
    if constexpr (!std::is_same_v<Packet, ArmStatus> && !std::is_same_v<Packet, GripperStatus> &&
                  !std::is_same_v<Packet, OutputDiscarded> && !std::is_same_v<Packet, ContactEstimate>)
      commands_written_.fetch_add(1, std::memory_order_relaxed);
    arrived_.notify();
    return record.number;
  }

  const SeqRing<TelemetryRecord, kCapacity>& records() const { return records_; }
  // Notified after every append.
  WakeEvent& arrived() const { return arrived_; }

  // Commands that never reached the port, counted where that is decided.
  std::atomic<uint64_t> commands_replaced{0};
  std::atomic<uint64_t> commands_dropped{0};
  uint64_t commands_written() const { return commands_written_.load(std::memory_order_relaxed); }
  // Frames counted as written that the device never got: their output was discarded unread.
  void reclassify_written_as_dropped(uint64_t frames) {
    commands_written_.fetch_sub(frames, std::memory_order_relaxed);
    commands_dropped.fetch_add(frames, std::memory_order_relaxed);
  }

 private:
  template <class Packet>
  uint64_t& count_of() {
    if constexpr (std::is_same_v<Packet, ArmStatus>)
      return arm_statuses_;
    else if constexpr (std::is_same_v<Packet, GripperStatus>)
      return gripper_statuses_;
    else if constexpr (std::is_same_v<Packet, GripperCommandPacket>)
      return gripper_commands_;
    else if constexpr (std::is_same_v<Packet, EmergencyStopPacket>)
      return emergency_stops_;
    else if constexpr (std::is_same_v<Packet, OutputDiscarded>)
      return output_discards_;
    else if constexpr (std::is_same_v<Packet, ContactEstimate>)
      return contact_estimates_;
    else {
      static_assert(std::is_same_v<Packet, JointCommandPacket> ||
                    std::is_same_v<Packet, JointPosVelCommandPacket> ||
                    std::is_same_v<Packet, JointVelocityCommandPacket> ||
                    std::is_same_v<Packet, JointHybridCommandPacket>);
      return joint_commands_;  // the four joint commands share one numbering, as their seq does
    }
  }

  SeqRing<TelemetryRecord, kCapacity> records_;
  std::atomic<uint64_t> commands_written_{0};
  mutable WakeEvent arrived_;
  // Worker only: the numbers per kind.
  uint64_t arm_statuses_ = 0, gripper_statuses_ = 0, joint_commands_ = 0, gripper_commands_ = 0,
           emergency_stops_ = 0, output_discards_ = 0, contact_estimates_ = 0;
};

}  // namespace movrek::usb::detail

namespace movrek::usb::detail {

// Contact estimates on their way into the stream: one ContactEstimateWriter writes, the worker
// takes them into the TelemetryRing, so that the ring keeps one writer.
struct HostRecords {
  struct Entry {
    ContactEstimate estimate;
    int64_t host_time_ns;
  };
  SeqRing<Entry, kHostRecordCapacity> entries;
  std::atomic<bool> writer_claimed{false};
  uint64_t taken = 0;  // worker only: the next entry to take

  // Worker only: appends every entry written since the last call.
  void take_into(TelemetryRing& telemetry) {
    const uint64_t written = entries.written();
    if (written - taken > kHostRecordCapacity) taken = written - kHostRecordCapacity;
    Entry entry;
    for (; taken < written; ++taken)
      if (entries.copy(taken, entry)) telemetry.append(entry.estimate, entry.host_time_ns);
  }
};

}  // namespace movrek::usb::detail
