/*
 * Maps each motion state to a fixed lowercase word, returned as a string literal that callers
 * never free.
 */
#include "movrek/motion/status.hpp"

namespace movrek::motion {

const char* stateName(MotionState state) {
  switch (state) {
    case MotionState::Idle:
      return "idle";
    case MotionState::Running:
      return "running";
    case MotionState::Stopping:
      return "stopping";
    case MotionState::Done:
      return "done";
    case MotionState::Stopped:
      return "stopped";
    case MotionState::Refused:
      return "refused";
    case MotionState::Aborted:
      return "aborted";
    case MotionState::Braked:
      return "braked";
  }
  // Reached when the value matches no case, so callers still get a non-null string.
  return "unknown";
}

}  // namespace movrek::motion
