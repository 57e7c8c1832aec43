/*
 * One seed feeds three separate generators, so requests, corruption and send delays each repeat
 * for a seed without shifting one another's draws.
 */
#include "fault_dice.hpp"

namespace movrek::sim {
namespace {

constexpr uint64_t kCorruptStreamSalt = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kDelayStreamSalt = 0xC2B2AE3D27D4EB4Full;

}  // namespace

void FaultDice::reseed(uint64_t seed) {
  request_rng_.seed(seed);
  corrupt_rng_.seed(seed ^ kCorruptStreamSalt);
  delay_rng_.seed(seed ^ kDelayStreamSalt);
}

double FaultDice::send_delay(double max_seconds) {
  if (max_seconds <= 0) return 0;
  return std::uniform_real_distribution<double>(0, max_seconds)(delay_rng_);
}

void FaultDice::maybe_corrupt(std::span<uint8_t> frame, double probability) {
  if (!roll(corrupt_rng_, probability)) return;
  const size_t bit = std::uniform_int_distribution<size_t>(0, frame.size() * 8 - 1)(corrupt_rng_);
  // Bit 19, for example, is bit 3 of byte 2.
  frame[bit / 8] ^= uint8_t(1u << (bit % 8));
}

bool FaultDice::roll(std::mt19937_64& rng, double probability) {
  // Certain outcomes return without drawing, so a fault set to 0 or 1 does not advance its stream.
  if (probability <= 0) return false;
  if (probability >= 1) return true;
  return std::uniform_real_distribution<double>(0, 1)(rng) < probability;
}

}  // namespace movrek::sim
