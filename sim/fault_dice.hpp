// The virtual arm's misbehaviour on demand (lost, repeated, corrupted and late frames), drawn from
// seeded streams so that a run repeats for a seed. Not thread-safe: its owner serializes the draws.
#pragma once

#include <cstdint>
#include <random>
#include <span>

namespace movrek::sim {

class FaultDice {
 public:
  explicit FaultDice(uint64_t seed) { reseed(seed); }
  void reseed(uint64_t seed);

  // Each is true with its probability (never at 0 or below, always at 1 or above).
  bool drop_request(double probability) { return roll(request_rng_, probability); }
  bool duplicate_response(double probability) { return roll(request_rng_, probability); }
  // Flips one bit of the frame, with the given probability.
  void maybe_corrupt(std::span<uint8_t> frame, double probability);
  // A send delay drawn evenly from [0, max_seconds] (0 when max_seconds is 0 or below).
  double send_delay(double max_seconds);

 private:
  static bool roll(std::mt19937_64& rng, double probability);

  std::mt19937_64 request_rng_;  // drop and duplicate
  // Corruption draws from its own stream, so that the request faults repeat for a seed whatever
  // the telemetry rate.
  std::mt19937_64 corrupt_rng_;
  std::mt19937_64 delay_rng_;  // and the send delays from a third
};

}  // namespace movrek::sim
