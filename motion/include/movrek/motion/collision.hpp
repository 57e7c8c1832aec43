// What a motion does when the arm hits something. Where a contact monitor runs on the Arm
// (movrek/model/contact.hpp), every ArmStatus is followed in the Arm's telemetry stream by a
// ContactEstimate; the runner and the servo read those and, when a collision begins (an estimate
// with a joint above its upper threshold after one with none), end the motion running Aborted with
// the collision as its reason, through the reflex configured. Once per collision: a motion started
// while the arm is still in that collision (backing away from what it hit) is not aborted by it;
// the next collision that begins is acted on. Where no monitor runs, nothing changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <movrek/usb/telemetry_stream.hpp>

namespace movrek::motion {

enum class Reflex : uint8_t {
  Hold,   // one hold frame: each joint holds where it is (the default, as every abort does)
  Brake,  // brakes the set-points to rest within the limits from where they are, then holds
  Limp,   // gravity compensation with a little damping and no stiffness: a person can pull it free
  Off,    // collisions are not acted on (the estimates still flag them)
};

// "hold", "brake", "limp", "off"; and back (nullopt for any other name).
const char* reflexName(Reflex reflex);
std::optional<Reflex> reflexNamed(const std::string& name);

// The first collision of an estimate, as an abort names it: "collision on joint 1: 6.1 N·m > 5.0";
// empty when there is none.
std::string collisionReason(const usb::ContactEstimate& estimate);

// A motion's view of the Arm's contact estimates: the collisions that began since the last look.
// One thread; look at least every couple of seconds, or the stream's ring laps it.
class CollisionWatch {
 public:
  explicit CollisionWatch(const usb::Arm& arm) : reader_(arm) {}
  // The first estimate that began a collision since the last look, if any.
  std::optional<usb::ContactEstimate> look();

 private:
  usb::TelemetryReader reader_;
  // The last estimate read. Until one is read the arm counts as in collision: a motion started
  // while it is (before any estimate since the watch began) is not aborted by that collision; a
  // hit after its start follows free estimates at the status rate, so it is seen begin.
  bool in_collision_ = true;
};

}  // namespace movrek::motion
