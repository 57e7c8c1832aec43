// The status cache: raw wire images of the latest ArmStatus and GripperStatus, whichever
// gripper report came last, kept across disconnect().
#include <gtest/gtest.h>

#include "arm_test_support.hpp"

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
