// Timing and statistics for the benches: percentiles of samples in microseconds, random pauses
// between samples, and client and floor samples taken in alternate turns, so that both see the
// same load.
#pragma once

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace movrek::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Percentiles {
  double p50_us;
  double p99_us;
};

inline Percentiles percentiles(std::vector<double> samples_us) {
  if (samples_us.empty()) return {0, 0};
  std::sort(samples_us.begin(), samples_us.end());
  return {samples_us[samples_us.size() / 2], samples_us[samples_us.size() * 99 / 100]};
}

inline double us_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// A random pause up to 2 ms between samples, so that they fall anywhere in the client's cycle.
class Pauses {
 public:
  void operator()() { std::this_thread::sleep_for(std::chrono::microseconds(spread_(random_))); }

 private:
  std::mt19937 random_{12345};
  std::uniform_int_distribution<int> spread_{0, 2000};
};

// Client and floor samples alternate, so both see the same load.
struct Comparison {
  Percentiles client;
  Percentiles floor;
};

template <class ClientSample, class FloorSample>
Comparison alternate(int samples, ClientSample&& client_sample, FloorSample&& floor_sample) {
  Pauses pause;
  std::vector<double> client, floor;
  for (int i = 0; i < samples; ++i) {
    pause();
    floor.push_back(floor_sample());
    pause();
    client.push_back(client_sample());
  }
  return {percentiles(client), percentiles(floor)};
}

}  // namespace movrek::bench
