// The simulated firmware's rules, stepped tick by tick: no threads, no clock. On the simple model
// (ArmModel's default), whose decoupled joints give the exact figures below; the same drive laws
// on the physical model are physical_model_test's.
#include "sim/arm_model.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace movrek::sim {
namespace {

using namespace movrek::usb;

using movrek::testing::bytes_of;

// Drives an ArmModel by hand and checks what its status reports. Requests go through
// handle_request(), which answers with a status byte at once; packets go through handle_command(),
// and the motion they cause appears only as tick() is called. A typical test starts a session,
// switches a joint's mode if the packet needs it, sends the packet, runs a fixed number of ticks
// and compares position, speed or torque. In a request the joint travels in byte 4 and the mode in
// byte 5. Each test builds its own arm, so no state passes between tests.
uint8_t request(ArmModel& arm, uint16_t cmd, uint8_t byte4 = 0, uint8_t byte5 = 0) {
  const uint8_t payload[6] = {7, 0, 0, 0, byte4, byte5};
  return arm.handle_request(cmd, payload);
}

// The packet type supplies its own command number, so a payload cannot be sent under the wrong
// one.
template <class Packet>
void command(ArmModel& arm, const Packet& packet) {
  arm.handle_command(Packet::cmd, bytes_of(packet));
}

void run(ArmModel& arm, int ticks) {
  for (int i = 0; i < ticks; ++i) arm.tick();
}

// Everything not set here stays zero, so the other joints get zero gains and no feed-forward
// torque.
JointCommandPacket mit(size_t joint, float q, float kp, float kd, uint8_t control_mode) {
  JointCommandPacket packet{};
  packet.q[joint] = q;
  packet.kp[joint] = kp;
  packet.kd[joint] = kd;
  packet.control_mode = control_mode;
  return packet;
}

// A fresh arm in a control session, as a client leaves it after startSession.
ArmModel in_session() {
  // EXPECT rather than ASSERT below, because a fatal GoogleTest assertion needs a function that
  // returns void.
  ArmModel arm;
  EXPECT_EQ(request(arm, UsbSessionStartRequestPacket::cmd), kStatusOk);
  return arm;
}

TEST(ArmModelMit, MovesTheJointToItsTarget) {
  ArmModel arm = in_session();
  command(arm, mit(0, 0.3f, 50, 3, kControlMit));
  run(arm, 2000);
  EXPECT_NEAR(arm.status().q[0], 0.3, 0.01);
  EXPECT_NEAR(arm.status().dq[0], 0.0, 0.01);
}

TEST(ArmModelMit, GravityBitCancelsTheGravityLoad) {
  // Joint 1 carries the arm; a soft spring sags under gravity unless the firmware compensates.
  ArmModel without = in_session();
  command(without, mit(1, 0.8f, 20, 2, kControlMit));
  run(without, 3000);
  ArmModel with = in_session();
  // 0x05 is binary 101: the low bits 01 select MIT control and bit 2 asks for gravity
  // compensation.
  command(with, mit(1, 0.8f, 20, 2, 0x05));
  run(with, 3000);
  // At rest the spring torque kp * (target - q) balances gravity, so a joint settled below 0.7
  // carries more than 20 * (0.8 - 0.7) = 2 N·m.
  EXPECT_LT(float(without.status().q[1]), 0.7);
  EXPECT_NEAR(with.status().q[1], 0.8, 0.01);
}

TEST(ArmModelMit, TorqueTypeAppliesFeedForwardAndHoldTypeHolds) {
  ArmModel arm = in_session();
  JointCommandPacket torque{};
  torque.tau[0] = 20;
  torque.control_mode = 0x03;
  command(arm, torque);
  run(arm, 100);
  // With zero gains only the feed-forward is left, and 20 is below joint 0's limit of 40, so it
  // has to come through unclipped.
  EXPECT_NEAR(arm.status().tau[0], 20.0, 1e-6);
  EXPECT_GT(float(arm.status().dq[0]), 5.0);

  // Fast enough to overshoot by a quarter radian: re-latching on every hold would stop out there.
  JointCommandPacket hold{};
  hold.control_mode = 0x00;
  // Read before the first hold is sent, because that is the position the joint must return to. The
  // hold packet's own q is zero and must not be taken as a target.
  const float held = arm.status().q[0];
  for (int i = 0; i < 200; ++i) {
    command(arm, hold);
    arm.tick();
  }
  // No more packets are sent here: the last hold has to stay in force by itself.
  run(arm, 1000);
  EXPECT_NEAR(arm.status().q[0], held, 0.02);
  EXPECT_NEAR(arm.status().dq[0], 0.0, 0.01);
}

TEST(ArmModelMit, TorqueStaysWithinTheMotorLimitAndStiffGainsStayStable) {
  ArmModel arm = in_session();
  command(arm, mit(5, 3.0f, 1e6f, 1e6f, kControlMit));  // gains far above what the firmware accepts
  // The largest torque is gathered on every tick, since the limit matters most during the first
  // swing and the final status would not show it.
  double peak = 0;
  for (int i = 0; i < 3000; ++i) {
    arm.tick();
    peak = std::max(peak, double(std::abs(arm.status().tau[5])));
  }
  EXPECT_LE(peak, 5.0 + 1e-6);
  EXPECT_NEAR(arm.status().q[5], 3.0, 0.01);
}

TEST(ArmModelMit, NonFiniteValuesAreIgnored) {
  ArmModel arm = in_session();
  // Joint 2 does not start at zero, so accepting the second packet, whose target is 0, would show
  // as movement. A NaN that reached the state would fail the comparison too.
  const float before = arm.status().q[2];
  command(arm, mit(2, std::numeric_limits<float>::quiet_NaN(), 50, 2, kControlMit));
  command(arm, mit(2, 0.0f, std::numeric_limits<float>::infinity(), 2, kControlMit));
  run(arm, 500);
  EXPECT_NEAR(arm.status().q[2], before, 0.01);
}

TEST(ArmModelServoModes, PositionVelocityRespectsTheVelocityLimit) {
  ArmModel arm = in_session();
  // Must succeed before the packet is sent: a joint still in MIT mode ignores position-velocity
  // commands.
  ASSERT_EQ(request(arm, SetMotorControlModeRequestPacket::cmd, 0, uint8_t(MotorControlMode::POSVEL)), 0);
  JointPosVelCommandPacket packet{};
  packet.q[0] = 1.0f;
  packet.dq[0] = 0.5f;
  // Bit i of the mask selects joint i, so 0x01 is joint 0 alone.
  packet.enabled_mask = 0x01;
  command(arm, packet);
  double fastest = 0;
  for (int i = 0; i < 3000; ++i) {
    arm.tick();
    fastest = std::max(fastest, double(arm.status().dq[0]));
  }
  // The lower bound proves that the joint really ran at its limit of 0.5 rad/s; the upper one
  // allows 4 % of overshoot.
  EXPECT_GT(fastest, 0.45);
  EXPECT_LT(fastest, 0.52);
  EXPECT_NEAR(arm.status().q[0], 1.0, 0.01);
}

TEST(ArmModelServoModes, VelocityModeReachesTheCommandedSpeed) {
  ArmModel arm = in_session();
  ASSERT_EQ(request(arm, SetMotorControlModeRequestPacket::cmd, 3, uint8_t(MotorControlMode::VEL)), 0);
  JointVelocityCommandPacket packet{};
  packet.dq[3] = -1.5f;
  // 0x08 is 1 << 3, the bit of joint 3.
  packet.enabled_mask = 0x08;
  command(arm, packet);
  run(arm, 500);
  EXPECT_NEAR(arm.status().dq[3], -1.5, 0.05);
}

TEST(ArmModelServoModes, HybridLimitsTheTorqueToTheGivenFraction) {
  ArmModel arm = in_session();
  ASSERT_EQ(request(arm, SetMotorControlModeRequestPacket::cmd, 0, uint8_t(MotorControlMode::HYBRID)), 0);
  JointHybridCommandPacket packet{};
  packet.q[0] = 2.0f;
  // Set far out of reach, so that the torque limit alone shapes the motion.
  packet.dq_limit[0] = 100.0f;
  packet.current_limit_norm[0] = 0.1f;  // 4 N·m of joint 0's 40
  packet.enabled_mask = 0x01;
  command(arm, packet);
  double peak = 0;
  for (int i = 0; i < 3000; ++i) {
    arm.tick();
    peak = std::max(peak, double(std::abs(arm.status().tau[0])));
  }
  // Both bounds are needed: the peak must reach the 4 N·m cap, or the limit was never put to work,
  // and must not pass it.
  EXPECT_GT(peak, 3.9);
  EXPECT_LE(peak, 4.0 + 1e-6);
  EXPECT_NEAR(arm.status().q[0], 2.0, 0.01);
}

// Each case leaves joint 0 where it was: the command does not apply.
TEST(ArmModelCommands, AreIgnoredWhenTheyDoNotApply) {
  // Plain function pointers suffice because the lambdas capture nothing. prepare() removes one
  // condition that the command in send() depends on.
  struct Case {
    const char* name;
    void (*prepare)(ArmModel&);
    void (*send)(ArmModel&);
  };
  // The same gains move joint 0 to its target in MovesTheJointToItsTarget, so standing still here
  // means the packet was dropped.
  const auto send_mit = [](ArmModel& arm) { command(arm, mit(0, 1.0f, 50, 3, kControlMit)); };
  const auto to_posvel = [](ArmModel& arm) {
    request(arm, SetMotorControlModeRequestPacket::cmd, 0, uint8_t(MotorControlMode::POSVEL));
  };
  const Case cases[] = {
      {"outside a session", [](ArmModel& arm) { request(arm, UsbSessionStopRequestPacket::cmd); }, send_mit},
      {"joint in another mode", to_posvel, send_mit},
      {"joint not selected by the mask", to_posvel,
       [](ArmModel& arm) {
         JointPosVelCommandPacket packet{};
         packet.q[0] = 1.0f;
         packet.dq[0] = 5.0f;
         // 0x3E is binary 111110: joints 1 to 5 are selected and joint 0 is left out.
         packet.enabled_mask = 0x3E;
         command(arm, packet);
       }},
      {"posvel command to a joint in MIT mode", [](ArmModel&) {},
       [](ArmModel& arm) {
         JointPosVelCommandPacket packet{};
         packet.q[0] = 1.0f;
         packet.dq[0] = 5.0f;
         packet.enabled_mask = kJointMask;
         command(arm, packet);
       }},
      {"after an emergency stop", [](ArmModel& arm) { command(arm, EmergencyStopPacket{0}); }, send_mit},
      {"while homing", [](ArmModel& arm) { request(arm, HomeAllRequestPacket::cmd); }, send_mit},
      {"control type 2", [](ArmModel&) {}, [](ArmModel& arm) { command(arm, mit(0, 1.0f, 50, 3, 0x02)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new arm for each case, so a stop, a mode change or homing in one cannot hide a failure in
    // the next.
    ArmModel arm = in_session();
    c.prepare(arm);
    c.send(arm);
    // Homing takes more than 800 ticks, so in that case the arm is still homing when the check is
    // made.
    run(arm, 500);
    EXPECT_LT(std::abs(arm.status().q[0]), 0.05);
  }
}

TEST(ArmModelEmergencyStop, LimpsEveryMotorUntilFaultsAreCleared) {
  ArmModel arm = in_session();
  command(arm, EmergencyStopPacket{0});
  EXPECT_FALSE(arm.motors_enabled());
  EXPECT_EQ(arm.status().mode, uint8_t(FirmwareMode::EmergencyStop));
  EXPECT_EQ(arm.status().gripper.enabled, 0);
  const MotorFeedbackArray stopped = arm.motor_feedback();
  for (const MotorFeedback& motor : stopped.motors) {
    EXPECT_FALSE(motor.enabled());
    // A disabled motor has to report a nonzero device status as well as a cleared enabled bit.
    EXPECT_NE(motor.device_status(), 0);
  }
  EXPECT_EQ(request(arm, HomeAllRequestPacket::cmd), kStatusMotorsDisabled);

  // Joint 1 rests at 0.4 rad; limp, gravity swings it down through 0.
  const float rest = arm.status().q[1];
  run(arm, 300);
  // Compared exactly: a limp motor gives no torque at all, not merely a small one.
  EXPECT_EQ(float(arm.status().tau[1]), 0.0f);
  EXPECT_LT(float(arm.status().q[1]), rest - 0.1);

  EXPECT_EQ(request(arm, ClearFaultsRequestPacket::cmd), kStatusOk);
  EXPECT_TRUE(arm.motors_enabled());
  const MotorFeedbackArray cleared = arm.motor_feedback();
  for (const MotorFeedback& motor : cleared.motors) EXPECT_TRUE(motor.enabled());
  // No new session is started: the one opened at the top must have survived the stop for this
  // packet to count.
  command(arm, mit(1, 0.2f, 50, 3, 0x05));
  run(arm, 3000);
  EXPECT_NEAR(arm.status().q[1], 0.2, 0.01);
}

TEST(ArmModelHoming, BringsEveryJointToZeroInAboutASecond) {
  ArmModel arm;  // homing needs no session
  // Guards against a hollow pass: an arm already at zero would have nothing to home.
  ASSERT_NE(float(arm.status().q[2]), 0.0f);
  ASSERT_EQ(request(arm, HomeAllRequestPacket::cmd), kStatusOk);
  EXPECT_EQ(arm.status().mode, uint8_t(FirmwareMode::Homing));
  // tick() returns true on the tick that ends homing, which is not counted. The cap of 5000 keeps
  // a homing that never ends from hanging the test; the upper bound below then fails.
  int ticks = 0;
  while (!arm.tick() && ticks < 5000) ++ticks;
  EXPECT_GT(ticks, 800);
  EXPECT_LT(ticks, 1500);
  const ArmStatus homed = arm.status();
  for (float q : homed.q) EXPECT_LT(std::abs(q), 0.01);
  EXPECT_FALSE(arm.homing());
  // Idle rather than Session, because no session was opened.
  EXPECT_EQ(homed.mode, uint8_t(FirmwareMode::Idle));
  run(arm, 1000);  // and stays there
  const ArmStatus later = arm.status();
  for (float q : later.q) EXPECT_LT(std::abs(q), 0.005);
}

TEST(ArmModelRequests, SetZeroAcceptsTheSevenMotorsOnly) {
  ArmModel arm;
  // Numbers 0 to 6 are accepted and 7 to 9 refused. Control modes are stricter: number 6 is a bad
  // joint there.
  for (uint8_t joint = 0; joint < 10; ++joint) {
    SCOPED_TRACE(int(joint));
    EXPECT_EQ(request(arm, SetZeroRequestPacket::cmd, joint), joint <= 6 ? kStatusOk : kStatusBadJoint);
  }
  // Joint 1 rests at 0.4 rad: it now reads 0 and stays where it physically was.
  const ArmStatus zeroed = arm.status();
  for (float q : zeroed.q) EXPECT_EQ(q, 0.0f);
  // The hold target has to shift together with the zero; a target left at the old 0.4 would now
  // pull joint 1 away.
  run(arm, 1000);
  EXPECT_LT(std::abs(arm.status().q[1]), 0.01);
}

TEST(ArmModelRequests, SetControlModeChecksJointAndMode) {
  struct Case {
    uint8_t joint, mode, status;
  };
  const Case cases[] = {{0, 1, kStatusOk},       {5, 4, kStatusOk},       {3, 2, kStatusOk},
                        {6, 1, kStatusBadJoint}, {9, 1, kStatusBadJoint}, {0, 0, kStatusBadMode},
                        {0, 5, kStatusBadMode},  {2, 255, kStatusBadMode}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "joint " << int(c.joint) << " mode " << int(c.mode));
    // No session is started, so these requests must be answered without one.
    ArmModel arm;
    EXPECT_EQ(request(arm, SetMotorControlModeRequestPacket::cmd, c.joint, c.mode), c.status);
    if (c.status == kStatusOk) {
      EXPECT_EQ(arm.control_mode(c.joint), MotorControlMode(c.mode));
    }
  }
}

TEST(ArmModelRequests, SessionAndModeByte) {
  ArmModel arm;
  EXPECT_FALSE(arm.session_active());
  EXPECT_EQ(arm.status().mode, uint8_t(FirmwareMode::Idle));
  request(arm, UsbSessionStartRequestPacket::cmd);
  EXPECT_TRUE(arm.session_active());
  EXPECT_EQ(arm.status().mode, uint8_t(FirmwareMode::Session));
  request(arm, UsbSessionStopRequestPacket::cmd);
  EXPECT_FALSE(arm.session_active());
}

TEST(ArmModelFeedback, FlagsCarryJointIdAndEnabledBit) {
  ArmModel arm;
  const MotorFeedbackArray feedback = arm.motor_feedback();
  for (uint8_t motor = 0; motor < 7; ++motor) {
    // The top bit means enabled and the low bits hold the motor number, so motor 3 reports 0x83.
    EXPECT_EQ(feedback.motors[motor].flags, 0x80 | motor);
    EXPECT_EQ(float(feedback.motors[motor].temp_c), 30.0f);
  }
  // Joint 1 rests at 0.4 rad, so the two reports agree on a real value and not just on zero.
  EXPECT_FLOAT_EQ(feedback.motors[1].position_rad, arm.status().q[1]);
}

TEST(ArmModelGripper, FollowsMitCommandsWithoutGravity) {
  ArmModel arm = in_session();
  GripperCommandPacket packet{};
  packet.q = 0.04f;
  packet.kp = 20;
  packet.kd = 0.5f;
  packet.control_mode = 0x05;  // the gravity bit means nothing to the gripper
  command(arm, packet);
  run(arm, 2000);
  const GripperStatus gripper = arm.gripper_status();
  const ArmStatus status = arm.status();
  EXPECT_NEAR(gripper.q, 0.04, 0.002);
  // Both reports were taken with no tick between them, so they must match byte for byte, not only
  // in q.
  EXPECT_EQ(std::memcmp(&status.gripper, &gripper, sizeof gripper), 0);
}

}  // namespace
}  // namespace movrek::sim
