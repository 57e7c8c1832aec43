// Shared helpers of the protocol tests: a manual clock and frame builders.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/frame.hpp"
#include "support/bytes.hpp"

namespace movrek::usb::testing {

// Time moves only when a test says so.
struct ManualClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;

  static time_point now() { return current(); }
  static void advance(duration d) { current() += d; }
  static void reset() { current() = time_point{}; }
  static duration elapsed() { return current().time_since_epoch(); }

 private:
  static time_point& current() {
    static time_point t{};
    return t;
  }
};

using movrek::testing::Bytes;
using movrek::testing::bytes_of;
using movrek::testing::concat;

// A valid frame whose data_length is payload.size(), whatever the catalogue says.
inline Bytes raw_frame(uint16_t cmd, const Bytes& payload, uint8_t seq = 0) {
  Bytes out(payload.size() + kFrameOverhead);
  build_frame(cmd, payload.data(), payload.size(), seq, out.data());
  return out;
}

template <class Record>
Bytes frame_of(const Record& record, uint8_t seq = 0) {
  return raw_frame(Record::cmd, bytes_of(record), seq);
}

// A payload of n bytes counting up from `first`, so misplaced bytes show.
inline Bytes pattern(size_t n, uint8_t first = 1) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(first + i);
  return out;
}

}  // namespace movrek::usb::testing
