// Request/response on top of the one-way frame transport.
//
// Every host request carries a 32-bit request_id that the firmware echoes in its
// response (and in an optional AckPacket sent first). The session keeps one entry
// per outstanding request, admits them to the wire one at a time, retransmits on
// time-out, fails them with SessionError::Timeout when the retries are used up,
// matches responses and screens out repeated ones. It never touches the wire
// itself and takes no locks: everything runs on the worker thread.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "dense_map.hpp"

namespace movrek::usb {

// Timeout: no response after the last retransmission. Closed: the connection ended first.
enum class SessionError : uint8_t { Timeout = 1, Closed = 2 };

// The last 64 keys seen, (command id << 32) | request id, scanned linearly.
struct RecentKeys {
  static constexpr size_t kSlots = 64;

  bool contains(uint64_t key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }
  void remember(uint64_t key) {
    keys[next] = key;
    next = (next + 1) % kSlots;
  }

  std::array<uint64_t, kSlots> keys{};
  size_t next = 0;
};

constexpr uint64_t request_key(uint16_t cmd, uint32_t request_id) {
  return uint64_t(cmd) << 32 | request_id;
}

// now + wait, or the clock's last instant when that is too far to add (a wait of centuries, or
// milliseconds::max() for "for ever"). Compared in the wait's own unit, so nothing overflows.
template <class TimePoint, class Rep, class Period>
TimePoint deadline_after(TimePoint now, std::chrono::duration<Rep, Period> wait) {
  using Wait = std::chrono::duration<Rep, Period>;
  if (wait > std::chrono::duration_cast<Wait>(TimePoint::max() - now)) return TimePoint::max();
  return now + std::chrono::duration_cast<typename TimePoint::duration>(wait);
}

template <class Clock>
class ReliableSession {
 public:
  using TimePoint = typename Clock::time_point;

  struct Config {
    uint64_t max_in_flight = 1;
    std::chrono::nanoseconds timeout{500'000'000};
    uint8_t max_retries = 3;
  };

  static constexpr size_t kMaxPayload = 256;

  struct PendingEntry {
    uint32_t request_id = 0;
    uint16_t cmd = 0;
    uint16_t response_cmd = 0;
    uint8_t payload[kMaxPayload];
    size_t payload_len = 0;
    std::function<void(const uint8_t*, size_t)> on_ok;
    std::function<void(SessionError)> on_error;
    std::chrono::nanoseconds timeout{};
    uint8_t max_retries = 0;
    uint8_t retries = 0;
    bool sent = false;
    TimePoint deadline{};
  };

  // payload points into the entry and stays valid until pending changes again.
  struct Retransmission {
    uint32_t request_id;
    uint16_t cmd;
    const uint8_t* payload;
    size_t len;
  };

  explicit ReliableSession(const Config& config) : config_(config) {
    if (config_.max_in_flight == 0) config_.max_in_flight = 1;
  }

  ReliableSession(const ReliableSession&) = delete;
  ReliableSession& operator=(const ReliableSession&) = delete;

  // Nothing is sent here; admission puts the request on the wire.
  void register_pending(uint32_t request_id, uint16_t cmd, uint16_t response_cmd, const uint8_t* data,
                        size_t len, std::function<void(const uint8_t*, size_t)> on_ok,
                        std::function<void(SessionError)> on_error, const std::chrono::nanoseconds& timeout,
                        uint8_t max_retries) {
    PendingEntry entry;
    entry.request_id = request_id;
    entry.cmd = cmd;
    entry.response_cmd = response_cmd;
    entry.payload_len = std::min(len, kMaxPayload);
    if (entry.payload_len > 0) std::memcpy(entry.payload, data, entry.payload_len);
    entry.on_ok = std::move(on_ok);
    entry.on_error = std::move(on_error);
    entry.timeout = timeout;
    entry.max_retries = max_retries;

    // A replaced entry that was on the wire gives back its in-flight slot;
    // otherwise the count would leak and, at one in flight, stall every later request.
    if (const PendingEntry* replaced = pending_.find(request_id); replaced && replaced->sent) release_slot();
    pending_.insert_or_assign(request_id, std::move(entry));
    waiting_.push_back(request_id);
  }

  // After the largest id the numbering goes on at 1: 0 means "no request id" on
  // receipt, so a request carrying it could only ever time out.
  uint32_t take_request_id() {
    const uint32_t id = next_id_;
    next_id_ = id == UINT32_MAX ? 1 : id + 1;
    return id;
  }

  void seed_request_ids(uint32_t seed) { next_id_ = seed == 0 ? 1 : seed; }

  // Admits waiting requests while fewer than max_in_flight are on the wire.
  // enqueue(cmd, payload, len) -> bool queues the frame; on failure admission
  // stops for this cycle and the entry's deadline brings it back through poll().
  template <class Enqueue>
  void admit(Enqueue&& enqueue) {
    while (in_flight_ < config_.max_in_flight && !waiting_.empty()) {
      const uint32_t id = waiting_.front();
      waiting_.pop_front();
      PendingEntry* entry = pending_.find(id);
      // Answered meanwhile, or a stale id of an entry re-registered and already admitted.
      if (entry == nullptr || entry->sent) continue;
      entry->sent = true;
      entry->deadline = deadline_after(Clock::now(), entry->timeout);
      ++in_flight_;
      if (!enqueue(entry->cmd, static_cast<const uint8_t*>(entry->payload), entry->payload_len)) return;
    }
  }

  // An AckPacket: the firmware has the request and is working on it.
  void acknowledge(uint32_t request_id) {
    PendingEntry* entry = pending_.find(request_id);
    if (entry == nullptr || !entry->sent) return;
    entry->deadline = deadline_after(Clock::now(), entry->timeout);
  }

  std::vector<Retransmission> poll() {
    const TimePoint now = Clock::now();
    std::vector<Retransmission> due;
    std::vector<std::function<void(SessionError)>> failed;
    for (size_t i = 0; i < pending_.size();) {
      PendingEntry& entry = pending_.value_at(i);
      if (!entry.sent || entry.deadline > now) {
        ++i;
        continue;
      }
      if (entry.retries < entry.max_retries) {
        ++entry.retries;
        entry.deadline = deadline_after(now, entry.timeout);
        due.push_back({entry.request_id, entry.cmd, entry.payload, entry.payload_len});
        ++i;
        continue;
      }
      release_slot();
      failed.push_back(std::move(entry.on_error));
      pending_.erase_at(i);  // the last entry moves into slot i and is examined next
    }
    // Called after the scan, so a callback may register a new request safely.
    for (auto& on_error : failed)
      if (on_error) on_error(SessionError::Timeout);
    return due;
  }

  void on_response(uint16_t cmd, uint32_t request_id, const uint8_t* data, size_t len) {
    const uint64_t key = request_key(cmd, request_id);
    if (response_window_.contains(key)) return;
    response_window_.remember(key);

    const size_t index = pending_.index_of(request_id);
    if (index == pending_.npos) return;
    PendingEntry entry = std::move(pending_.value_at(index));
    pending_.erase_at(index);
    if (entry.sent) release_slot();
    // A response of another kind finishes the request without either callback.
    if (cmd == entry.response_cmd && entry.on_ok) entry.on_ok(data, len);
  }

  // Fails every request held, sent or waiting, with `error`: the connection that would carry
  // them is gone. Callbacks run after the session is emptied, so one may register anew.
  void fail_all(SessionError error) {
    std::vector<std::function<void(SessionError)>> failed;
    for (size_t i = 0; i < pending_.size(); ++i) failed.push_back(std::move(pending_.value_at(i).on_error));
    pending_.clear();
    waiting_.clear();
    in_flight_ = 0;
    for (auto& on_error : failed)
      if (on_error) on_error(error);
  }

  // A request is waiting and a slot on the wire is free: admit() has work.
  bool can_admit() const { return in_flight_ < config_.max_in_flight && !waiting_.empty(); }

  // The earliest deadline of a request on the wire: when poll() next has work. The clock's last
  // instant when none is on the wire.
  TimePoint next_deadline() const {
    TimePoint earliest = TimePoint::max();
    for (size_t i = 0; i < pending_.size(); ++i) {
      const PendingEntry& entry = pending_.value_at(i);
      if (entry.sent) earliest = std::min(earliest, entry.deadline);
    }
    return earliest;
  }

  // Screens the firmware's own requests for repeats (used by the protocol stack).
  RecentKeys& request_window() { return request_window_; }

  const Config& config() const { return config_; }
  uint64_t in_flight() const { return in_flight_; }
  size_t pending_count() const { return pending_.size(); }
  size_t waiting_count() const { return waiting_.size(); }
  uint32_t next_id() const { return next_id_; }

 private:
  void release_slot() {
    if (in_flight_ > 0) --in_flight_;
  }

  Config config_;
  uint32_t next_id_ = 1;
  uint64_t in_flight_ = 0;
  DenseMap<uint32_t, PendingEntry> pending_;
  std::deque<uint32_t> waiting_;
  RecentKeys request_window_;
  RecentKeys response_window_;
};

}  // namespace movrek::usb
