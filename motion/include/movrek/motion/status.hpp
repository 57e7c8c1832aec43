// Where a motion stands, as the runner and teleoperation report it: plain values and text, for
// C++ callers and the bindings alike.
#pragma once

#include <cstdint>
#include <string>

#include <movrek/motion/limits.hpp>

namespace movrek::motion {

enum class MotionState : uint8_t {
  Idle,      // nothing handed in yet
  Running,   // moving, or waiting for its start time
  Stopping,  // stop() was called: braking to rest
  Done,      // reached its end, at rest
  Stopped,   // came to rest after stop(), and holds there
  Refused,   // the last motion handed in was refused while nothing ran; nothing moved
  Aborted,   // ended for the reason given: in a hold (tracking error, link lost, firmware mode),
             // or handed over to the caller (Runner::handOver)
  Braked,    // the servo had no new target for its watchdog time: braked to rest, holds there
};

// "idle", "running", "stopping", "done", "stopped", "refused", "aborted", "braked".
const char* stateName(MotionState state);

// True while a motion runs or brakes: wait() waits for this to end.
constexpr bool isMoving(MotionState state) {
  return state == MotionState::Running || state == MotionState::Stopping;
}

struct MotionStatus {
  MotionState state = MotionState::Idle;
  double elapsed_s = 0;            // since the motion started: the t of every message
  double duration_s = 0;           // planned; 0 for teleoperation, which runs until stopped
  double progress = 0;             // elapsed over duration, 0 to 1
  JointVector tracking_error{};    // set-point minus measured position at the latest set-point, rad
  double peak_tracking_error = 0;  // the largest |tracking error| of any joint so far, rad
  std::string reason;              // Refused and Aborted: why, naming the joint, the time, the value
};

}  // namespace movrek::motion
