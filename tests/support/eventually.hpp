// Waiting for something another thread does, with a bound generous enough for a loaded machine.
#pragma once

#include <chrono>
#include <thread>

namespace movrek::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kPatience = 3s;

// Polls the predicate until it holds or the time-out passes; true when it held.
template <class Predicate>
bool eventually(Predicate&& predicate, std::chrono::milliseconds timeout = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace movrek::testing
