// The reflexes' names, a collision's reason, and a motion's look at the contact estimates.
#include "movrek/motion/collision.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace movrek::motion {

namespace {
constexpr std::array<const char*, 4> kReflexNames{"hold", "brake", "limp", "off"};
}

const char* reflexName(Reflex reflex) {
  // The enum's numeric value is the index, so the table must keep the enum's order; at() throws
  // std::out_of_range for a value past the fourth name.
  return kReflexNames.at(size_t(reflex));
}

std::optional<Reflex> reflexNamed(const std::string& name) {
  for (size_t i = 0; i < kReflexNames.size(); ++i)
    if (name == kReflexNames[i]) return Reflex(i);
  return std::nullopt;
}

std::string collisionReason(const usb::ContactEstimate& e) {
  // The lowest joint set in the mask is the one named: mask 0b0110 reports joint 1 and leaves
  // joint 2 out. An empty mask gives an empty string.
  for (size_t j = 0; j < usb::kJointCount; ++j)
    if (e.collision_mask & (1u << j)) {
      char text[96];
      std::snprintf(text, sizeof text, "collision on joint %zu: %.1f N·m > %.1f", j,
                    std::abs(e.external_torque[j]), double(e.upper[j]));
      return text;
    }
  return {};
}

std::optional<usb::ContactEstimate> CollisionWatch::look() {
  std::array<usb::TelemetryRecord, 64> records;
  std::optional<usb::ContactEstimate> began;
  for (;;) {
    const auto batch = reader_.read(records, std::chrono::milliseconds(0));
    for (size_t i = 0; i < batch.count; ++i) {
      if (!records[i].is<usb::ContactEstimate>()) continue;
      const auto e = records[i].as<usb::ContactEstimate>();
      // in_collision_ outlives the call, so a contact spread over many estimates is returned once,
      // at its first. Later records are still read to keep that state current.
      if (e.collision_mask != 0 && !in_collision_ && !began) began = e;
      in_collision_ = e.collision_mask != 0;
    }
    if (batch.count < records.size()) return began;
  }
}

}  // namespace movrek::motion
