// Streaming commands on the wire: merging into latest-value slots, the shared joint seq,
// gripper and emergency-stop jobs in call order, masking and clamping.
#include <gtest/gtest.h>

#include <cmath>

#include "arm_test_support.hpp"

namespace movrek::usb::testing {
namespace {

// Checks the streaming calls by the frames that reach the simulated firmware, mostly byte for byte
// against a packet built by hand. A joint command waits in a slot until the next cycle, where a
// newer one replaces it, while gripper and emergency-stop calls queue up and each go out. Tests
// that want several calls in one cycle make them before connect(); tests that want each command
// sent connect first and wait for its frame before the next call. The wait matters, because a
// command still pending would be lost to its successor.
constexpr float kZeros[6] = {};

// Commands issued while disconnected wait for the first cycle of the next connection, which
// makes "several calls between two cycles" deterministic.
TEST(Streaming, JointCommandsBetweenTwoCyclesMergeIntoTheLastOne) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  // Overwritten on each pass like the pending command itself, so it ends with the last call's
  // values: q[0] and kp[5] are both 2.
  JointCommandPacket expected{};
  for (int call = 0; call < 3; ++call) {
    const float q[6] = {float(call), 1, 2, 3, 4, 5};
    const float kp[6] = {10, 10, 10, 10, 10, float(call)};
    arm.sendMitCommand(q, kZeros, kZeros, kp, kZeros, kControlMit);
    std::copy_n(q, kJointCount, expected.q);
    std::copy_n(kp, kJointCount, expected.kp);
  }
  // The calls follow each other at once, and such a short gap is sent as the nominal 1000
  // microseconds.
  expected.dt_us = 1000;
  expected.seq = 2;  // merged calls still used up their numbers
  expected.control_mode = kControlMit;
  ASSERT_TRUE(arm.connect());

  ASSERT_EQ(firmware.wait_for(JointCommandPacket::cmd, 1, kPatience).size(), 1u);
  arm.emergencyStop();  // a later frame: everything of the first cycle has arrived by then
  ASSERT_EQ(firmware.wait_for(EmergencyStopPacket::cmd, 1, kPatience).size(), 1u);

  // Counted only after the stop has arrived, so a second joint frame from the first cycle would be
  // seen here.
  const auto mit = frames_of(firmware, JointCommandPacket::cmd);
  ASSERT_EQ(mit.size(), 1u);
  EXPECT_EQ(mit[0].payload, bytes_of(expected));
}

TEST(Streaming, ALaterKindReplacesThePendingOne) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  // The sequence number is 1 because the MIT command, though never sent, has already taken 0.
  JointVelocityCommandPacket expected{{0.5f, 0, 0, 0, 0, -0.5f}, kJointMask, 1};
  arm.sendMitCommand(kZeros, kZeros, kZeros, kZeros, kZeros, kControlMit);
  arm.sendVelocityCommand(expected.dq, kJointMask);
  ASSERT_TRUE(arm.connect());

  ASSERT_EQ(firmware.wait_for(JointVelocityCommandPacket::cmd, 1, kPatience).size(), 1u);
  arm.emergencyStop();
  ASSERT_EQ(firmware.wait_for(EmergencyStopPacket::cmd, 1, kPatience).size(), 1u);
  // Velocity (0x6307) and then the stop (0x6303): no 0x6301 frame means that the MIT command was
  // dropped, not delayed.
  EXPECT_EQ(client_commands(firmware), (std::vector<uint16_t>{0x6307, 0x6303}));
  EXPECT_EQ(frames_of(firmware, JointVelocityCommandPacket::cmd)[0].payload, bytes_of(expected));
}

TEST(Streaming, JobsGoOutInCallOrderBeforeTheCyclesJointCommand) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  // Called first but expected last: the cycle sends its queued jobs before the joint command.
  arm.sendMitCommand(kZeros, kZeros, kZeros, kZeros, kZeros, 0x05);
  arm.sendGripperCommand(0.1f, 0.2f, 0.3f, 5, 0.5f, kControlMit);
  arm.emergencyStop();
  arm.sendGripperCommand(0.6f, 0, 0, 5, 0.5f, kControlTorque | kGravityCompensation);
  ASSERT_TRUE(arm.connect());

  // The joint command closes the cycle, so once it is here the three jobs have arrived as well.
  ASSERT_EQ(firmware.wait_for(JointCommandPacket::cmd, 1, kPatience).size(), 1u);
  // Both gripper frames (0x6305) are there, with the stop between them as called: gripper commands
  // do not merge. They count their own sequence, 0 and 1, untouched by the MIT call before them.
  EXPECT_EQ(client_commands(firmware), (std::vector<uint16_t>{0x6305, 0x6303, 0x6305, 0x6301}));
  const auto grippers = frames_of(firmware, GripperCommandPacket::cmd);
  ASSERT_EQ(grippers.size(), 2u);
  // Less than 1 ms apart: both carry the nominal period.
  EXPECT_EQ(grippers[0].payload,
            bytes_of(GripperCommandPacket{0.1f, 0.2f, 0.3f, 5, 0.5f, 1000, 0, kControlMit}));
  EXPECT_EQ(grippers[1].payload, bytes_of(GripperCommandPacket{0.6f, 0, 0, 5, 0.5f, 1000, 1,
                                                               kControlTorque | kGravityCompensation}));
}

TEST(Streaming, JointKindsShareOneSequenceAndMitTimesItsOwnFamily) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());

  // Clock readings on both sides of each MIT call bracket the moment at which the call takes its
  // own time.
  const auto first_sent = std::chrono::steady_clock::now();
  arm.sendMitCommand(kZeros, kZeros, kZeros, kZeros, kZeros, kControlMit);
  const auto first_returned = std::chrono::steady_clock::now();
  // Without this wait the POSVEL command could replace the MIT one before it was sent.
  ASSERT_EQ(firmware.wait_for(JointCommandPacket::cmd, 1, kPatience).size(), 1u);
  arm.sendPosVelCommand(kZeros, kZeros, kJointMask);
  ASSERT_EQ(firmware.wait_for(JointPosVelCommandPacket::cmd, 1, kPatience).size(), 1u);
  std::this_thread::sleep_for(20ms);
  const auto second_sent = std::chrono::steady_clock::now();
  arm.sendMitCommand(kZeros, kZeros, kZeros, kZeros, kZeros, kControlMit);
  const auto second_returned = std::chrono::steady_clock::now();
  const auto mit = firmware.wait_for(JointCommandPacket::cmd, 2, kPatience);
  ASSERT_EQ(mit.size(), 2u);

  // The numbers run 0, 1, 2 across MIT, POSVEL and MIT, so a gap within one kind does not mean a
  // lost frame.
  EXPECT_EQ(unpacked(decode<JointCommandPacket>(mit[0]).seq), 0);
  EXPECT_EQ(unpacked(decode<JointPosVelCommandPacket>(frames_of(firmware, 0x6306)[0]).seq), 1);
  EXPECT_EQ(unpacked(decode<JointCommandPacket>(mit[1]).seq), 2);

  // The second MIT command's gap counts from the first one, not from the POSVEL command.
  const auto us = [](auto d) {
    return int64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  // The true gap lies between these two: from the end of the first call to the start of the
  // second, and from the start of the first to the end of the second.
  const int64_t shortest = us(second_sent - first_returned);
  const int64_t longest = us(second_returned - first_sent);
  if (longest > 200'000) GTEST_SKIP() << "machine too loaded to time a 20 ms gap";
  const int64_t dt_us = unpacked(decode<JointCommandPacket>(mit[1]).dt_us);
  // The reported period is capped at 50,000 microseconds, so the bounds are capped as well: a gap
  // of 120 ms on a slow machine has to read 50,000.
  EXPECT_GE(dt_us, std::min<int64_t>(shortest, 50'000));
  EXPECT_LE(dt_us, std::min<int64_t>(longest, 50'000));
}

TEST(Streaming, MasksAndClampsOnTheWire) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  const float nan = std::nanf("");

  arm.sendVelocityCommand(kZeros, 0xFF);
  ASSERT_EQ(firmware.wait_for(JointVelocityCommandPacket::cmd, 1, kPatience).size(), 1u);
  // Only the six joint bits survive: 0xC5 becomes 0x05, and the 0x80 given to the hybrid command
  // below becomes 0.
  arm.sendPosVelCommand(kZeros, kZeros, 0xC5);
  ASSERT_EQ(firmware.wait_for(JointPosVelCommandPacket::cmd, 1, kPatience).size(), 1u);
  const float q[6] = {-3.0f, 0, 0, 0, 0, 7.5f};
  // Values outside both ends, values exactly on them and a NaN: 150 becomes 100, -2 becomes 0,
  // while 0 and 100 stay.
  const float dq_limit[6] = {150.0f, -2.0f, nan, 50.0f, 0.0f, 100.0f};
  const float current[6] = {1.5f, -0.1f, nan, 0.5f, 1.0f, 0.0f};
  arm.sendHybridCommand(q, dq_limit, current, 0x80);
  ASSERT_EQ(firmware.wait_for(JointHybridCommandPacket::cmd, 1, kPatience).size(), 1u);
  arm.sendMitCommand(kZeros, kZeros, kZeros, kZeros, kZeros, 0xFF);
  ASSERT_EQ(firmware.wait_for(JointCommandPacket::cmd, 1, kPatience).size(), 1u);

  EXPECT_EQ(frames_of(firmware, 0x6307)[0].payload, bytes_of(JointVelocityCommandPacket{{}, kJointMask, 0}));
  EXPECT_EQ(frames_of(firmware, 0x6306)[0].payload, bytes_of(JointPosVelCommandPacket{{}, {}, 0x05, 1}));
  // q unchanged; limits clamped into [0, 100] and [0, 1], NaN kept.
  const JointHybridCommandPacket hybrid{{-3.0f, 0, 0, 0, 0, 7.5f},
                                        {100.0f, 0.0f, nan, 50.0f, 0.0f, 100.0f},
                                        {1.0f, 0.0f, nan, 0.5f, 1.0f, 0.0f},
                                        0x00,
                                        2};
  // Compared as bytes, since a NaN never equals itself as a float.
  EXPECT_EQ(frames_of(firmware, 0x6308)[0].payload, bytes_of(hybrid));
  // The mode byte of an MIT command is not a joint mask and keeps all its bits.
  EXPECT_EQ(unpacked(decode<JointCommandPacket>(frames_of(firmware, 0x6301)[0]).control_mode), 0xFF);
}

TEST(Streaming, MitCommandFromAPacketGetsComputedTimingAndSequence) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  JointCommandPacket packet{};
  packet.q[3] = 1.25f;
  packet.kd[0] = 0.75f;
  // These two must not reach the wire: the call replaces 7 with the nominal 1000 and 9 with 0, the
  // first number of this Arm.
  packet.dt_us = 7;
  packet.seq = 9;
  packet.control_mode = 0x03;
  arm.sendMitCommand(packet);
  ASSERT_TRUE(arm.connect());

  const auto frames = firmware.wait_for(JointCommandPacket::cmd, 1, kPatience);
  ASSERT_EQ(frames.size(), 1u);
  // Starting from the caller's packet shows that everything but the period and the sequence number
  // passes through unchanged.
  auto expected = packet;
  expected.dt_us = 1000;
  expected.seq = 0;
  EXPECT_EQ(frames[0].payload, bytes_of(expected));
}

}  // namespace
}  // namespace movrek::usb::testing
