// The status cache: raw wire images of the latest ArmStatus and GripperStatus, whichever
// gripper report came last, kept across disconnect().
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "arm_test_support.hpp"
#include "movrek/usb/arm_status_wait.hpp"

namespace movrek::usb::testing {
namespace {

ArmStatus arm_status_with(uint32_t seq, float gripper_q) {
  ArmStatus status{};
  status.mode = 2;
  status.reserved0[1] = 0x5A;  // not interpreted, but kept
  status.seq = seq;
  status.timestamp_us = 0x0102030405060708ull;
  for (int j = 0; j < 6; ++j) status.q[j] = 0.1f * float(j + 1);
  status.tau[5] = -1.5f;
  status.gripper.q = gripper_q;
  status.gripper.enabled = 1;
  return status;
}

GripperStatus gripper_status_with(float q) {
  GripperStatus status{};
  status.q = q;
  status.temp_c = 41.0f;
  return status;
}

TEST(Telemetry, EmptyBeforeAnyTelemetry) {
  Arm arm;
  EXPECT_EQ(bytes_of(arm.getArmStatus()), bytes_of(ArmStatus{}));
  EXPECT_EQ(bytes_of(arm.getGripperStatus()), bytes_of(GripperStatus{}));
  EXPECT_FALSE(arm.isConnected());
}

TEST(Telemetry, TheLatestGripperReportWinsWhicheverPacketCarriedIt) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());

  const ArmStatus first = arm_status_with(7, 0.5f);
  firmware.send_frame(ArmStatus::cmd, bytes_of(first));
  ASSERT_TRUE(eventually([&] { return arm.getArmStatus().seq == 7; }));
  EXPECT_EQ(bytes_of(arm.getArmStatus()), bytes_of(first));
  EXPECT_EQ(bytes_of(arm.getGripperStatus()), bytes_of(first.gripper));  // no GripperStatus yet
  EXPECT_TRUE(arm.isConnected());

  const GripperStatus gripper = gripper_status_with(0.75f);
  firmware.send_frame(GripperStatus::cmd, bytes_of(gripper));
  ASSERT_TRUE(eventually([&] { return arm.getGripperStatus().q == 0.75f; }));
  EXPECT_EQ(bytes_of(arm.getGripperStatus()), bytes_of(gripper));
  EXPECT_EQ(bytes_of(arm.getArmStatus()), bytes_of(first));

  const ArmStatus second = arm_status_with(8, 0.125f);
  firmware.send_frame(ArmStatus::cmd, bytes_of(second));
  ASSERT_TRUE(eventually([&] { return arm.getArmStatus().seq == 8; }));
  EXPECT_EQ(bytes_of(arm.getGripperStatus()), bytes_of(second.gripper));

  arm.disconnect();
  EXPECT_EQ(bytes_of(arm.getArmStatus()), bytes_of(second));
  EXPECT_EQ(bytes_of(arm.getGripperStatus()), bytes_of(second.gripper));
}

}  // namespace
}  // namespace movrek::usb::testing

namespace movrek::usb::testing {
namespace {

ArmStatus status_with_seq(uint32_t seq) {
  ArmStatus status{};
  status.seq = seq;
  return status;
}

// Several threads wait for the next ArmStatus; each one sent wakes them all, and every one of
// them sees it: none is missed or seen twice.
TEST(ArmStatusWait, EveryWaiterSeesEachNewStatusOnce) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  constexpr int kWaiters = 3;
  constexpr uint32_t kStatuses = 20;
  std::vector<std::vector<uint32_t>> seen_seqs(kWaiters);
  std::atomic<uint32_t> latest[kWaiters] = {};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&, w] {
      uint64_t seen = 0;
      while (seen_seqs[size_t(w)].size() < kStatuses) {
        ArmStatus status{};
        const uint64_t newest = waitForArmStatus(arm, seen, status, kPatience);
        if (newest == seen) return;  // timed out: the comparison below fails
        seen = newest;
        seen_seqs[size_t(w)].push_back(status.seq);
        latest[w] = status.seq;
      }
    });
  }
  std::vector<uint32_t> sent;
  for (uint32_t seq = 1; seq <= kStatuses; ++seq) {
    firmware.send_frame(ArmStatus::cmd, bytes_of(status_with_seq(seq)));
    sent.push_back(seq);
    // The next one only once every waiter has this one, so that each is the newest when seen.
    ASSERT_TRUE(eventually([&] { return std::ranges::all_of(latest, [&](auto& l) { return l == seq; }); }));
  }
  for (auto& waiter : waiters) waiter.join();
  for (const auto& seqs : seen_seqs) EXPECT_EQ(seqs, sent);
}

TEST(ArmStatusWait, TimesOutWithTheSameNumberAndLeavesTheStatusAlone) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  ArmStatus status = status_with_seq(77);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForArmStatus(arm, 0, status, 100ms), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_EQ(status.seq, 77u);

  firmware.send_frame(ArmStatus::cmd, bytes_of(status_with_seq(5)));
  EXPECT_EQ(waitForArmStatus(arm, 0, status, kPatience), 1u);
  EXPECT_EQ(status.seq, 5u);
  EXPECT_EQ(waitForArmStatus(arm, 1, status, 0ms), 1u);  // nothing newer: returns at once
}

}  // namespace
}  // namespace movrek::usb::testing
