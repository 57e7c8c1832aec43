// Keeping the link across a pulled cable: the rule on scripted readings of the link with the
// keeper's clock given by the test (a loss and a return are reported once each; the port is
// reopened a reconnect period after the loss and every period after that, never sooner), then
// the keeper on a real Arm following the virtual arm's stable path to a new device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "arm_test_support.hpp"
#include "movrek/usb/link_keeper.hpp"

namespace movrek::usb::testing {
namespace {

using Change = LinkKeeper::Change;

struct Reading {
  std::chrono::milliseconds at;
  bool connected;
  Change change;
  bool reopen;
};

struct Script {
  const char* what;
  bool starts_up;
  std::vector<Reading> readings;
  uint64_t losses;
};

TEST(LinkKeeper, ReportsEachChangeOnceAndReopensEveryPeriodWhileDown) {
  const Script scripts[] = {
      {"a pulled cable, put back",
       true,
       {{0ms, true, Change::None, false},
        {10'000ms, false, Change::Lost, false},
        {10'001ms, false, Change::None, false},
        {10'999ms, false, Change::None, false},
        {11'000ms, false, Change::None, true},
        {11'999ms, false, Change::None, false},
        {12'500ms, false, Change::None, true},
        {12'600ms, true, Change::Back, false},
        {20'000ms, true, Change::None, false}},
       1},
      {"two losses",
       true,
       {{1'000ms, false, Change::Lost, false},
        {1'100ms, true, Change::Back, false},
        {5'000ms, false, Change::Lost, false},
        {5'500ms, false, Change::None, false},
        {6'000ms, false, Change::None, true}},
       2},
      {"started down, the link comes up: no loss",
       false,
       {{0ms, true, Change::Back, false}, {5'000ms, true, Change::None, false}},
       0},
      {"started down, no device yet: reopened a period after the start",
       false,
       {{999ms, false, Change::None, false},
        {1'000ms, false, Change::None, true},
        {2'000ms, false, Change::None, true},
        {2'100ms, true, Change::Back, false}},
       0},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.what);
    const auto t0 = LinkKeeper::Clock::now();
    LinkKeeper link(script.starts_up, 1s, t0);
    for (const Reading& reading : script.readings) {
      const LinkKeeper::Step step = link.step(reading.connected, t0 + reading.at);
      EXPECT_EQ(step.change, reading.change) << "at " << reading.at.count() << " ms";
      EXPECT_EQ(step.reopen, reading.reopen) << "at " << reading.at.count() << " ms";
      EXPECT_EQ(link.up(), reading.connected);
    }
    EXPECT_EQ(link.losses(), script.losses);
  }
}

TEST(LinkKeeper, FollowsTheDevicePathToTheReplacedDevice) {
  VirtualArm firmware(SimOptions{.status_hz = 500});
  Arm arm(config_by_link(firmware, "movrek_link_keeper_" + std::to_string(::getpid())));
  ASSERT_TRUE(arm.connect());
  ASSERT_TRUE(eventually([&] { return arm.isConnected(); }));
  const auto t0 = LinkKeeper::Clock::now();
  LinkKeeper link(true, 1s, t0);

  firmware.unplug();
  ASSERT_TRUE(eventually([&] { return !arm.isConnected(); }));
  EXPECT_EQ(link.check(arm, t0 + 10s), Change::Lost);
  // A new device behind the path; the client holds the old one until the keeper reopens.
  firmware.replug();
  EXPECT_EQ(link.check(arm, t0 + 11s), Change::None);
  ASSERT_TRUE(eventually([&] { return arm.isConnected(); })) << "the reopened port found no arm";
  EXPECT_EQ(link.check(arm, t0 + 11s + 100ms), Change::Back);
  firmware.set_link("");
}

}  // namespace
}  // namespace movrek::usb::testing
