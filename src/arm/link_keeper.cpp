/*
 * Turns polled connection state into one-time Lost and Back reports, and paces the reopen attempts
 * while the link stays down.
 */
#include <movrek/usb/link_keeper.hpp>

namespace movrek::usb {

LinkKeeper::LinkKeeper(bool up, Clock::duration reconnect_period, Clock::time_point now)
    : reconnect_period_(reconnect_period), up_(up), down_since_(now), last_reopen_(now) {}

LinkKeeper::Step LinkKeeper::step(bool connected, Clock::time_point now) {
  if (connected != up_) {
    up_ = connected;
    if (connected) return {Change::Back};
    ++losses_;
    // The first reopen also waits a full period: with 500 ms, a loss seen at 2000 ms reopens no
    // earlier than 2500.
    down_since_ = last_reopen_ = now;
    return {Change::Lost};
  }
  if (connected || now - last_reopen_ < reconnect_period_) return {};
  last_reopen_ = now;
  return {Change::None, true};
}

LinkKeeper::Change LinkKeeper::check(Arm& arm, Clock::time_point now) {
  const Step next = step(arm.isConnected(), now);
  if (next.reopen) {
    arm.disconnect();
    arm.connect();
  }
  return next.change;
}

}  // namespace movrek::usb
