// Everything the Arm received from the firmware and everything it wrote to it, in order, for any
// number of readers: every ArmStatus and GripperStatus, every joint and gripper command frame that
// went out on the port, and every emergency stop; and a mark (OutputDiscarded) where output the
// device had not read was discarded ahead of an emergency stop; and the contact observer's
// estimate for each ArmStatus (ContactEstimate), where one runs on the Arm.
//
// The Arm keeps the newest records in a bounded ring that its worker writes and never waits on.
// Each reader has a cursor of its own and reads everything since its last read, oldest first; a
// reader that falls so far behind that the ring has moved past its cursor is told how many
// records it lost, and goes on from the oldest one still held. The ring holds kStreamCapacity
// records: at 1 kHz of statuses and commands each, a reader may sleep a second between reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>

#include <movrek/usb/arm.hpp>

namespace movrek::usb {

inline constexpr size_t kStreamCapacity = 4096;
inline constexpr size_t kStreamPayloadSize = 128;  // the largest record, JointCommandPacket, fits

// Not a wire record: the stream's mark that output the device had not read yet was discarded so
// that an emergency stop could go ahead of it (a congested port). The command frames it counts were
// in the stream as written before the mark; they never reached the firmware.
struct OutputDiscarded {
  static constexpr uint16_t cmd = 0xFF01;  // outside every firmware family
  // Command frames discarded, whole or in part, counted from the newest written back over `bytes`;
  // a write that timed out part-way leaves bytes not counted here, so this may be one too many for
  // each such write.
  uint32_t frames;
  // What the driver said it still held (TIOCOUTQ). A pseudo-terminal says nothing: 0, and then
  // `frames` is 0 too, although its queue was discarded all the same.
  uint32_t bytes;
};

// Not a wire record: the contact observer's estimate of the torque from outside on each joint, for
// one ArmStatus, with the thresholds that judged it (movrek/model/contact.hpp makes them).
struct ContactEstimate {
  static constexpr uint16_t cmd = 0xFF02;  // outside every firmware family
  uint64_t status_number;                  // the ArmStatus it was estimated from (TelemetryRecord::number)
  uint64_t timestamp_us;                   // that status's firmware time
  float external_torque[kJointCount];      // N·m, on each joint from outside
  float lower[kJointCount];                // N·m, the thresholds in force: above lower a contact,
  float upper[kJointCount];                // above upper a collision (raised while the arm accelerates)
  uint8_t contact_mask;                    // bit j: joint j between its lower and upper threshold
  uint8_t collision_mask;                  // bit j: joint j above its upper threshold
  uint8_t reserved[6];
};

// One record as it was on the wire, with when the host saw it.
struct TelemetryRecord {
  // Counted per kind from 1 since the Arm was made, across connections: the n-th ArmStatus (the
  // number waitForArmStatus gives), the n-th GripperStatus frame, the n-th joint command of any
  // of the four kinds, the n-th gripper command, the n-th emergency stop, the n-th OutputDiscarded,
  // the n-th ContactEstimate.
  uint64_t number;
  // The steady clock (CLOCK_MONOTONIC) in nanoseconds: when the record was received, or when its
  // frame was written to the port.
  int64_t host_time_ns;
  uint16_t cmd;   // the record's command id: ArmStatus::cmd, JointCommandPacket::cmd, ...
  uint16_t size;  // its size in bytes, sizeof the record
  uint8_t payload[kStreamPayloadSize];  // the record, byte for byte

  template <class Packet>
  bool is() const {
    return cmd == Packet::cmd;
  }
  // A copy of the record; check is<Packet>() first.
  template <class Packet>
  Packet as() const {
    static_assert(sizeof(Packet) <= kStreamPayloadSize);
    Packet packet;
    std::memcpy(&packet, payload, sizeof packet);
    return packet;
  }
};

namespace detail {
class TelemetryRing;
}

// A cursor into one Arm's stream. Starts at the next record the Arm takes in or writes; the Arm
// must outlive it. One thread per reader; any number of readers per Arm.
class TelemetryReader {
 public:
  explicit TelemetryReader(const Arm& arm);

  struct Batch {
    size_t count = 0;   // records copied to the front of `out`
    uint64_t lost = 0;  // records the ring dropped before this reader got to them, since the last read
  };
  // Copies the records since the last read, oldest first, at most out.size() of them; the rest
  // stay for the next read. When there are none yet, waits up to `timeout` for one.
  Batch read(std::span<TelemetryRecord> out, std::chrono::milliseconds timeout);
  // Records lost since the reader was made.
  uint64_t lost() const { return lost_; }

 private:
  const detail::TelemetryRing* ring_;
  uint64_t next_;  // the ring position of the next record to read
  uint64_t lost_ = 0;
};

// The one thread per Arm that adds contact estimates to its stream. The worker takes them into the
// stream in its next cycle (while connected), in order; it never waits for the writer, nor the
// writer for it. A writer that is more than kHostRecordCapacity records ahead of the worker loses
// its oldest. The Arm must outlive the writer.
inline constexpr size_t kHostRecordCapacity = 256;
class ContactEstimateWriter {
 public:
  explicit ContactEstimateWriter(const Arm& arm);
  ~ContactEstimateWriter();
  ContactEstimateWriter(const ContactEstimateWriter&) = delete;
  ContactEstimateWriter& operator=(const ContactEstimateWriter&) = delete;

  // False when another writer holds this Arm's stream: then write() does nothing.
  bool claimed() const { return claimed_; }
  // `host_time_ns`: the steady clock when the estimate was made.
  void write(const ContactEstimate& estimate, int64_t host_time_ns);

 private:
  const Arm* arm_;
  bool claimed_;
};

// What became of the commands handed to the Arm, since it was made.
struct CommandCounts {
  uint64_t written = 0;   // frames written to the port: joint and gripper commands, emergency stops
  uint64_t replaced = 0;  // joint commands a newer one replaced before the worker wrote them, and
                          // gripper commands queued while no connection was up, or while the
                          // driver's output queue was not empty, that a newer one replaced
  uint64_t dropped = 0;   // command frames the port did not take (a write that timed out or
                          // failed, and the gripper frames dropped behind it), and frames written
                          // but discarded unread ahead of an emergency stop (OutputDiscarded), and
                          // a joint or gripper command held for the driver's output queue to
                          // empty when a stop came
};
CommandCounts commandCounts(const Arm& arm);

}  // namespace movrek::usb
