// Request round trip, telemetry age and command-to-wire, each beside its pty floor.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "arm_sections.hpp"
#include "protocol/frame.hpp"
#include "support/arrival_reader.hpp"
#include "support/bench_threads.hpp"
#include "support/fake_firmware.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/statistics.hpp"

namespace movrek::bench {
namespace {

// The echo floor moves as many bytes as a homeAll request frame, so that both sides of the
// comparison carry the same load.
constexpr size_t kRequestFrameSize = sizeof(HomeAllRequestPacket) + kFrameOverhead;

// Waits for the MIT frame tagged `tag` at the fake firmware; the epoch after a second without it.
Clock::time_point wait_for_mit(const FakeFirmware& firmware, int tag) {
  const auto give_up = Clock::now() + 1s;
  // An epoch time stamp means the tag has not arrived yet. The result is the firmware's own stamp,
  // so a late turn of this polling loop adds nothing to the measured latency.
  while (firmware.mit_arrival(tag) == Clock::time_point{} && Clock::now() < give_up)
    std::this_thread::yield();
  return firmware.mit_arrival(tag);
}

Comparison command_to_wire(int samples) {
  // The floor has a line of its own, so its bytes do not mix with the client's. It is passed slave
  // end first because commands travel from the device end to the far end; telemetry_age passes the
  // ends the other way round.
  PseudoTerminal floor_line{PseudoTerminal::Line::Raw};
  FakeFirmware firmware;
  const auto arm = connected_arm(firmware.device());
  const float zeros[6] = {};
  int tag = 0;
  return alternate(
      samples,
      [&] {
        // Each sample gets a new tag, starting at 1, so the wait cannot be satisfied by the frame
        // of an earlier sample.
        const float q[6] = {float(++tag)};
        const Clock::time_point start = Clock::now();
        arm->sendMitCommand(q, zeros, zeros, zeros, zeros, kControlMit);
        return us_between(start, wait_for_mit(firmware, tag));
      },
      one_way_floor(floor_line.slave(), floor_line.master(), kMitFrameSize));
}

// The busy reader: getArmStatus in a tight loop until the written status shows.
Comparison telemetry_age(int samples) {
  PseudoTerminal floor_line{PseudoTerminal::Line::Raw};
  FakeFirmware firmware;
  const auto arm = connected_arm(firmware.device());
  uint32_t seq = 0;
  return alternate(
      samples,
      [&] {
        // The loop below waits for exactly this number, which works because nothing else writes
        // statuses on this line: the firmware was not asked to stream.
        const Clock::time_point written = firmware.write_status(++seq);
        // Busy, but yielding: the pty's delivery work is queued on this core and must get to run.
        while (arm->getArmStatus().seq != seq) std::this_thread::yield();
        return us_between(written, Clock::now());
      },
      one_way_floor(floor_line.master(), floor_line.slave(), kStatusFrameSize));
}

Comparison request_round_trip(int samples) {
  PseudoTerminal echo_line{PseudoTerminal::Line::Raw};
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    bench_threads.add(this_thread_id());
    uint8_t buffer[kRequestFrameSize];
    size_t have = 0;
    while (!stop) {
      pollfd readable{echo_line.master(), POLLIN, 0};
      // The 50 ms limit lets the thread look at the stop flag when no bytes come; blocked in a
      // plain read after the last sample, it would hold up the join for good.
      if (::poll(&readable, 1, 50) <= 0) continue;
      const ssize_t n = ::read(echo_line.master(), buffer + have, sizeof buffer - have);
      if (n <= 0) continue;
      have += size_t(n);
      // A read may return part of a frame, so bytes are collected until it is whole and then
      // echoed in one write. Should 14 bytes arrive as 10 and 4, the first pass leaves 10 in the
      // buffer and the second completes it.
      if (have < sizeof buffer) continue;
      write_all(echo_line.master(), buffer);
      have = 0;
    }
  });
  const uint8_t request[kRequestFrameSize] = {0xA5};

  FakeFirmware firmware;
  const auto arm = connected_arm(firmware.device());
  int failures = 0;
  const Comparison comparison = alternate(
      samples,
      [&] {
        const Clock::time_point start = Clock::now();
        // A failed request still contributes its elapsed time to the percentiles; the count
        // printed to stderr tells whether that happened.
        if (!arm->homeAll(1000ms)) ++failures;
        return us_between(start, Clock::now());
      },
      [&] {
        const Clock::time_point start = Clock::now();
        write_all(echo_line.slave(), request);
        uint8_t reply[kRequestFrameSize];
        // Reads on until the whole reply is in, since bytes left on the line would be taken for
        // the start of the next sample's reply.
        for (size_t have = 0; have < sizeof reply;) {
          const ssize_t n = ::read(echo_line.slave(), reply + have, sizeof reply - have);
          if (n > 0) have += size_t(n);
        }
        return us_between(start, Clock::now());
      });
  // Set only after the last sample, because a floor sample blocks until the echo answers. The join
  // must come before the return, as the thread uses the line and the flag by reference.
  stop = true;
  echo.join();
  if (failures > 0) std::fprintf(stderr, "%d of %d requests failed\n", failures, samples);
  return comparison;
}

}  // namespace

void print_latencies() {
  constexpr int kSamples = 2000;
  const Comparison trip = request_round_trip(kSamples);
  const Comparison age = telemetry_age(kSamples);
  const Comparison wire = command_to_wire(kSamples);
  std::printf("%-40s %10s %8s %10s %8s %10s\n", "latency (us)", "client p50", "p99", "floor p50", "p99",
              "ratio p50");
  const auto row = [](const char* name, const Comparison& c, const char* floor, const char* target) {
    // The ratio compares medians: a client p50 of 30 us over a floor of 20 us prints as 1.50x.
    std::printf("%-40s %10.1f %8.1f %10.1f %8.1f %9.2fx   floor: %s; %s\n", name, c.client.p50_us,
                c.client.p99_us, c.floor.p50_us, c.floor.p99_us, c.client.p50_us / c.floor.p50_us, floor,
                target);
  };
  row("request round trip (homeAll)", trip, "14-byte write, echoed back", "target p50 <= 2x, p99 < 500 us");
  row("telemetry age (busy reader)", age, "one-way ArmStatus write", "target p50 <= 2x, p99 < 500 us");
  row("command-to-wire (sendMitCommand)", wire, "one-way 136-byte write", "target p50 <= 2x");
}

}  // namespace movrek::bench
