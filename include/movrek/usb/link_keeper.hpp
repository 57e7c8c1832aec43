// Keeping an Arm connected across a pulled cable, for programs that run on through outages (a
// bridge, a monitor, a recorder): once the link has been down for a reconnect period, the port
// is closed and opened again every period, so that a device path that names a new device by then
// (a udev link after a replug) is followed. The link's changes are reported once each.
#pragma once

#include <chrono>
#include <cstdint>

#include <movrek/usb/arm.hpp>

namespace movrek::usb {

class LinkKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Change { None, Lost, Back };
  struct Step {
    Change change = Change::None;
    bool reopen = false;  // close the port and open it again now
  };
  static constexpr std::chrono::milliseconds kReconnectPeriod{1000};

  // `up`: the link as the caller last knew it (up once it waited for the first status after
  // connect(); down for a program that reports it coming up). The first reopening of a link that
  // starts down comes a period after `now`.
  explicit LinkKeeper(bool up, Clock::duration reconnect_period = kReconnectPeriod,
                      Clock::time_point now = Clock::now());

  // Call periodically, more often than the period, from one thread: reads Arm::isConnected(),
  // reopens the port when it is due and returns the change, if any.
  Change check(Arm& arm, Clock::time_point now = Clock::now());

  // The rule alone, for a caller that reads the link and reopens the port itself: `connected` is
  // what Arm::isConnected() says now.
  Step step(bool connected, Clock::time_point now);

  bool up() const { return up_; }
  uint64_t losses() const { return losses_; }  // changes to down seen so far
  Clock::time_point downSince() const { return down_since_; }
  Clock::time_point lastReopen() const { return last_reopen_; }  // or when the link went down

 private:
  const Clock::duration reconnect_period_;
  bool up_;
  uint64_t losses_ = 0;
  Clock::time_point down_since_, last_reopen_;
};

}  // namespace movrek::usb
