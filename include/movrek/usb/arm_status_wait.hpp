// Telemetry as it arrives, for programs that pass on every ArmStatus (a network bridge, a
// recorder) rather than read the latest one at their own pace: the calling thread sleeps until
// a newer one is in the cache, with no polling.
#pragma once

#include <chrono>
#include <cstdint>

#include <movrek/usb/arm.hpp>

namespace movrek::usb {

// Waits until the Arm has received an ArmStatus newer than the one numbered `seen` (0 before the
// first), for at most `timeout`. Returns the newest one's number (ArmStatus records received
// since the Arm was made, across connections) and copies it to `status`; returns `seen` and
// leaves `status` alone when none arrived in time. Any thread may wait, several at once; the Arm
// must outlive every waiting thread.
uint64_t waitForArmStatus(const Arm& arm, uint64_t seen, ArmStatus& status,
                          std::chrono::milliseconds timeout);

}  // namespace movrek::usb
