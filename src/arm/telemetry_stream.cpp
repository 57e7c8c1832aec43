// Readers of the telemetry stream: a cursor each, over the ring the worker writes.
#include "arm/telemetry_stream.hpp"

#include <algorithm>

#include "arm/arm_access.hpp"

namespace movrek::usb {

// The cursor starts at the current written count, so a reader gets only records appended after its
// construction.
TelemetryReader::TelemetryReader(const Arm& arm)
    : ring_(&detail::ArmAccess::impl(arm).telemetry), next_(ring_->records().written()) {}

// Waits only while there is nothing to report, then returns what is ready without filling `out`.
TelemetryReader::Batch TelemetryReader::read(std::span<TelemetryRecord> out,
                                             std::chrono::milliseconds timeout) {
  const auto& records = ring_->records();
  const auto deadline = deadline_after(ArmClock::now(), std::max(timeout, std::chrono::milliseconds(0)));
  Batch batch;
  for (;;) {
    const uint32_t events = ring_->arrived().count();  // read first: an append from here on ends the wait
    const uint64_t written = records.written();
    while (next_ < written && batch.count < out.size()) {
      if (records.copy(next_, out[batch.count])) {
        ++batch.count;
        ++next_;
        continue;
      }
      // Lapped: go on from the oldest record the worker is not overwriting yet.
      const uint64_t oldest = records.written() - detail::TelemetryRing::kCapacity + 1;
      // With a capacity of 8 and 20 written, position 12 is the next to be overwritten, so reading
      // resumes at 13; a cursor at 5 counts 8 lost.
      const uint64_t resume = std::max(next_ + 1, oldest);
      batch.lost += resume - next_;
      next_ = resume;
    }
    // A loss alone also ends the wait, so a batch can have lost records and a count of 0.
    if (batch.count > 0 || batch.lost > 0 || out.empty() || ArmClock::now() >= deadline) break;
    ring_->arrived().wait_until(events, deadline);
  }
  lost_ += batch.lost;
  return batch;
}

// The exchange lets one writer at a time hold the claim; a refused one stays inert for life.
ContactEstimateWriter::ContactEstimateWriter(const Arm& arm)
    : arm_(&arm), claimed_(!detail::ArmAccess::impl(arm).host_records.writer_claimed.exchange(true)) {}

// A refused writer must not release the holder's claim.
ContactEstimateWriter::~ContactEstimateWriter() {
  if (claimed_) detail::ArmAccess::impl(*arm_).host_records.writer_claimed.store(false);
}

void ContactEstimateWriter::write(const ContactEstimate& estimate, int64_t host_time_ns) {
  if (!claimed_) return;
  auto& impl = detail::ArmAccess::impl(*arm_);
  // Published before the notify, so the woken worker finds the entry.
  impl.host_records.entries.publish({estimate, host_time_ns});
  impl.wake.notify();
}

// Separate relaxed loads, not one consistent snapshot.
CommandCounts commandCounts(const Arm& arm) {
  const auto& ring = detail::ArmAccess::impl(arm).telemetry;
  return {ring.commands_written(), ring.commands_replaced.load(std::memory_order_relaxed),
          ring.commands_dropped.load(std::memory_order_relaxed)};
}

}  // namespace movrek::usb
