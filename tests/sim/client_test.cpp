// The virtual arm driven by a host made of the real protocol stack and serial
// library, as the client will drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "movrek/usb/packets.hpp"
#include "sim/arm_model.hpp"
#include "sim/virtual_arm.hpp"
#include "stack_client.hpp"
#include "wire_support.hpp"

namespace movrek::sim::testing {
namespace {

using namespace movrek::usb;

// Each test starts a VirtualArm, opens a StackClient on its device path and compares the two ends:
// what the client decoded or received raw, and what the arm recorded or now holds. The arm streams
// statuses on its own while requests and commands go the other way, so conditions that come about
// in their own time are polled with a timeout. A request yields an empty optional when no response
// came in time, and faults are switched on through the arm's options. Payloads of requests and
// responses begin with a four-byte id, which ties an answer to its request.
uint32_t id_of(const std::vector<uint8_t>& payload) {
  uint32_t id = 0;
  std::memcpy(&id, payload.data(), sizeof id);
  return id;
}

// The packet starts zeroed, so the other joints get zero gains and feel no pull. The chosen one is
// drawn to q by a spring of 30 N·m/rad: for q = 0.5 and a joint at rest at 0, that starts as 30 ×
// 0.5 = 15 N·m. The index is not checked, so joint must be below the number of joints.
JointCommandPacket mit_to(size_t joint, float q) {
  JointCommandPacket packet{};
  packet.q[joint] = q;
  packet.kp[joint] = 30;
  packet.kd[joint] = 2;
  packet.control_mode = kControlMit;
  return packet;
}

TEST(VirtualArmClient, TelemetryDecodesWithIncreasingSeq) {
  VirtualArm arm;
  StackClient client(arm.device());
  ASSERT_TRUE(client.is_open());
  ASSERT_TRUE(eventually([&] { return client.status_count() >= 20; }));
  // Taken once into a local, so that the loop and the last check see the same list while telemetry
  // keeps arriving.
  const auto statuses = client.statuses();
  for (size_t i = 1; i < statuses.size(); ++i) {
    // Strictly greater, so a repeated status fails as well as one out of order, while a gap in the
    // numbers is allowed.
    EXPECT_GT(uint32_t(statuses[i].seq), uint32_t(statuses[i - 1].seq));
    EXPECT_GT(uint64_t(statuses[i].timestamp_us), uint64_t(statuses[i - 1].timestamp_us));
  }
  EXPECT_FLOAT_EQ(statuses.back().q[1], 0.4f);  // the rest pose, held
}

// The statuses sample the simulated time, however late the host runs the 1 ms ticks: a status's
// stamp is the instant of the tick its state comes from, so that consecutive statuses lie a whole
// number of ticks apart (to the µs the stamp is rounded to), one status period when none was
// lost, and a turning joint moved by its mean speed times their spacing. A stamp taken when the
// host got round to the tick would be off by the host's lateness (tens of µs on a quiet machine,
// milliseconds on a loaded one), statuses scheduled on the host's time would leave out those of
// the ticks run back to back after a late one, and a momentum observer would read the motion as a
// torque from outside.
TEST(VirtualArmClient, StatusesSampleTheTicksTheirStateComesFrom) {
  VirtualArm arm;
  StackClient client(arm.device());
  ASSERT_TRUE(client.request(UsbSessionStartRequestPacket::cmd, {0}, kPatience).has_value());
  ASSERT_TRUE(client.request(SetMotorControlModeRequestPacket::cmd, {0, 1}, kPatience).has_value());
  JointCommandPacket turn{};  // the base joint, unloaded by gravity, damped towards 0.5 rad/s
  turn.dq[0] = 0.5f;
  // kp stays zero, so the zero position target does not pull back: the torque is 5 × (0.5 − dq),
  // 2.5 N·m from rest. Friction leaves the settled speed below 0.5 rad/s, and the wait below asks
  // for no more than 0.2.
  turn.kd[0] = 5;
  turn.control_mode = kControlMit;
  ASSERT_TRUE(client.send(turn));
  ASSERT_TRUE(eventually([&] {  // up to speed: the tick's half-step of acceleration is then below a µrad
    const auto statuses = client.statuses();
    // With fewer than two statuses, size() - 2 would wrap round to a huge index.
    if (statuses.size() < 2) return false;
    const ArmStatus &before = statuses[statuses.size() - 2], &after = statuses.back();
    return after.dq[0] > 0.2f && std::abs(after.dq[0] - before.dq[0]) < 2e-4f;
  }));
  // Statuses from before this point include the run-up to speed. The loop starts one later, so
  // that the first pair too has both its ends after it.
  const size_t from = client.status_count();
  ASSERT_TRUE(eventually([&] { return client.status_count() >= from + 500; }));
  const auto statuses = client.statuses();
  constexpr double kTickUs = 1e6 * ArmModel::kTickSeconds;
  // Ticks per status: at 500 Hz, say, 2000 µs / 1000 µs = 2. The exact comparison below relies on
  // the status rate giving a whole number of ticks.
  const double period_ticks = 1e6 / SimOptions{}.status_hz / kTickUs;
  size_t pairs = 0;
  for (size_t i = from + 1; i < statuses.size(); ++i) {
    const ArmStatus &before = statuses[i - 1], &after = statuses[i];
    const double spacing_us = double(after.timestamp_us - before.timestamp_us);
    // The nearest whole number of ticks, so that a stamp rounded to the µs still counts right:
    // 2001 µs is 2 ticks with 1 µs left over, which is the most the next check allows.
    const double ticks = std::round(spacing_us / kTickUs);
    if (ticks * kTickUs > 100'000) continue;  // a stall the simulator does not catch up
    SCOPED_TRACE("status " + std::to_string(after.seq) + ", " + std::to_string(spacing_us) + " µs after");
    ++pairs;
    EXPECT_LE(std::abs(spacing_us - ticks * kTickUs), 1.0);
    // Consecutive numbers mean that no status was lost between the two, so they must lie exactly
    // one period apart. A jump in seq has to show as a longer spacing.
    if (after.seq == before.seq + 1)
      EXPECT_EQ(ticks, period_ticks);
    else
      EXPECT_GT(ticks, period_ticks);  // statuses the device's full buffer dropped
    const double moved = double(after.q[0]) - double(before.q[0]);
    const double expected = 0.5 * double(after.dq[0] + before.dq[0]) * spacing_us * 1e-6;
    // The mean of the two end speeds times the spacing. At 0.44 rad/s over 2000 µs that is 880
    // µrad, with a tolerance of 8.8 + 1 µrad; a stamp 100 µs late would shift the expected value
    // by 44 µrad and fail.
    EXPECT_NEAR(moved, expected, 0.01 * std::abs(expected) + 1e-6);
  }
  // At least 500 new statuses make at least 499 pairs, so 99 may be skipped as stalls. Without
  // this bound the test would pass with every pair skipped.
  EXPECT_GE(pairs, 400u);
}

TEST(VirtualArmClient, EveryRequestKindIsAnsweredUnderItsOwnId) {
  // A refusal is an answer too: succeeds only says whether the status byte is zero, and the id
  // must match either way.
  struct Case {
    const char* name;
    uint16_t cmd;
    std::vector<uint8_t> fields;
    bool succeeds;
  };
  // The rows run in order on one arm, so what one changes is there for the next. Motor 6, the
  // gripper, can be zeroed but not switched to another mode. Modes 0 and 5 are tried on joint 0,
  // which exists, so only the mode can be the cause of the refusal.
  const Case cases[] = {
      {"session start", UsbSessionStartRequestPacket::cmd, {0}, true},
      {"session stop", UsbSessionStopRequestPacket::cmd, {0}, true},
      {"clear faults", ClearFaultsRequestPacket::cmd, {0}, true},
      {"home all", HomeAllRequestPacket::cmd, {0}, true},
      {"set zero of the gripper", SetZeroRequestPacket::cmd, {6}, true},
      {"set zero of joint 7", SetZeroRequestPacket::cmd, {7}, false},
      {"joint 2 to velocity mode", SetMotorControlModeRequestPacket::cmd, {2, 3}, true},
      {"joint 6 to MIT", SetMotorControlModeRequestPacket::cmd, {6, 1}, false},
      {"mode 0", SetMotorControlModeRequestPacket::cmd, {0, 0}, false},
      {"mode 5", SetMotorControlModeRequestPacket::cmd, {0, 5}, false},
  };
  VirtualArm arm;
  StackClient client(arm.device());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = client.request(c.cmd, c.fields, kPatience);
    ASSERT_TRUE(response.has_value());
    // Four bytes of id and one of status. The size is asserted first because the lines below index
    // byte 4 and copy the id.
    ASSERT_EQ(response->size(), 5u);
    EXPECT_EQ((*response)[4] == 0, c.succeeds) << "status " << int((*response)[4]);
    const auto requests = arm.wait_for(c.cmd, 1, kPatience);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(id_of(*response), id_of(requests[0].payload));
    // Two rows can share a command: without clearing, requests[0] for joint 7 would still be the
    // gripper's set-zero request, and the ids would differ.
    arm.clear_received();
  }
  // Joint 2 was switched by its row, and the refused mode requests after it must not have undone
  // that.
  EXPECT_EQ(arm.control_mode(2), MotorControlMode::VEL);
}

TEST(VirtualArmClient, MotorFeedbackCarriesSevenMotors) {
  VirtualArm arm;
  StackClient client(arm.device());
  ASSERT_TRUE(client.send(EmergencyStopPacket{0}));
  ASSERT_TRUE(eventually([&] { return !arm.motors_enabled(); }));
  // The order matters: the first pass sees the motors as the emergency stop left them, and the
  // clear-faults request at its end enables them for the second.
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled" : "stopped");
    const auto response = client.request(GetMotorFeedbackRequestPacket::cmd, {0}, kPatience);
    ASSERT_TRUE(response.has_value());
    // Asserted before the copy, which would otherwise read past the end of a shorter response.
    ASSERT_EQ(response->size(), sizeof(GetMotorFeedbackResponsePacket));
    GetMotorFeedbackResponsePacket packet;
    std::memcpy(&packet, response->data(), sizeof packet);
    for (uint8_t motor = 0; motor < 7; ++motor) {
      EXPECT_EQ(packet.feedback.motors[motor].joint_id(), motor);
      EXPECT_EQ(packet.feedback.motors[motor].enabled(), enabled);
      EXPECT_EQ(packet.feedback.motors[motor].device_status() == 0, enabled);
    }
    ASSERT_TRUE(client.request(ClearFaultsRequestPacket::cmd, {0}, kPatience).has_value());
  }
}

TEST(VirtualArmClient, ForcedStatusRefusesOrAcceptsAsTold) {
  VirtualArm arm;
  StackClient client(arm.device());
  // The forced status decides the effect as well as the answer: joint 1 is a valid motor, yet with
  // 5 forced it is not zeroed.
  arm.set_response_status(SetZeroRequestPacket::cmd, 5);
  auto response = client.request(SetZeroRequestPacket::cmd, {1}, kPatience);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ((*response)[4], 5);
  EXPECT_FLOAT_EQ(arm.arm_status().q[1], 0.4f);  // refused: not zeroed

  arm.set_response_status(SetMotorControlModeRequestPacket::cmd, 0);
  response = client.request(SetMotorControlModeRequestPacket::cmd, {9, 1}, kPatience);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ((*response)[4], 0);

  // Joint 9 does not exist. With 0 forced the request was reported as accepted; once the override
  // is gone, the arm's own check refuses the same fields.
  arm.reset_response_status(SetMotorControlModeRequestPacket::cmd);
  response = client.request(SetMotorControlModeRequestPacket::cmd, {9, 1}, kPatience);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ((*response)[4], kStatusBadJoint);
}

TEST(VirtualArmClient, HomeAllEndsWithOneHomeDoneOnceAcknowledged) {
  VirtualArm arm;
  StackClient client(arm.device());
  ASSERT_TRUE(client.request(HomeAllRequestPacket::cmd, {0}, kPatience).has_value());
  ASSERT_TRUE(eventually([&] { return !client.home_done_ids().empty(); }, 5s));
  const uint32_t id = client.home_done_ids()[0];
  const ArmStatus homed = arm.arm_status();
  for (float q : homed.q) EXPECT_LT(std::abs(q), 0.01);

  // Home-done is a request from the arm to the host, so the roles are swapped: here the client
  // acknowledges, naming the arm's id and command.
  const auto acks = arm.wait_for(AckPacket::cmd, 1, kPatience);
  ASSERT_EQ(acks.size(), 1u);
  AckPacket ack;
  std::memcpy(&ack, acks[0].payload.data(), sizeof ack);
  EXPECT_EQ(uint32_t(ack.request_id), id);
  EXPECT_EQ(uint16_t(ack.cmd_id), HomeDoneRequestPacket::cmd);
  // The stack acknowledges repeats too, so a second acknowledgement would mean a repeat.
  EXPECT_EQ(arm.wait_for(AckPacket::cmd, 2, 700ms).size(), 1u);
  // Counted in the raw bytes, where a repeat would show even if the stack kept it from the client.
  EXPECT_EQ(frames_of(decode(client.raw()), HomeDoneRequestPacket::cmd).size(), 1u);
}

TEST(VirtualArmClient, MitCommandsMoveAJointOnlyInASession) {
  VirtualArm arm;
  StackClient client(arm.device());
  ASSERT_TRUE(client.send(mit_to(0, 0.5f)));
  // Waiting for the arrival first makes the pause below test that the command is ignored, not that
  // it is still under way.
  ASSERT_EQ(arm.wait_for(JointCommandPacket::cmd, 1, kPatience).size(), 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(std::abs(arm.arm_status().q[0]), 0.01);

  ASSERT_TRUE(client.request(UsbSessionStartRequestPacket::cmd, {0}, kPatience).has_value());
  const auto to_mit = client.request(SetMotorControlModeRequestPacket::cmd, {0, 1}, kPatience);
  ASSERT_TRUE(to_mit.has_value());
  ASSERT_EQ((*to_mit)[4], 0);
  ASSERT_TRUE(client.send(mit_to(0, 0.5f)));
  EXPECT_TRUE(eventually([&] {
    const auto statuses = client.statuses();
    // Coulomb friction of 0.3 N·m can hold the joint 0.3 / 30 = 0.01 rad short of the target,
    // which the tolerance of 0.02 covers.
    return std::abs(statuses.back().q[0] - 0.5f) < 0.02f;
  }));
}

// Both faults let the arm record the request but not act on it. The raw frames are searched as
// well, since the missing response alone would not rule out an acknowledgement.
TEST(VirtualArmClient, UnansweringFaultsLeaveTheRequestWithoutResponse) {
  const std::pair<const char*, SimOptions> cases[] = {{"silent", {.silent = true}},
                                                      {"drop 1.0", {.drop = 1.0}}};
  for (const auto& [name, options] : cases) {
    SCOPED_TRACE(name);
    VirtualArm arm(options);
    StackClient client(arm.device());
    EXPECT_FALSE(client.request(UsbSessionStartRequestPacket::cmd, {0}, 300ms).has_value());
    EXPECT_EQ(arm.wait_for(UsbSessionStartRequestPacket::cmd, 1, kPatience).size(), 1u);
    EXPECT_FALSE(arm.session_active());  // a lost request has no effect
    const auto frames = decode(client.raw());
    EXPECT_TRUE(frames_of(frames, UsbSessionStartResponsePacket::cmd).empty());
    EXPECT_TRUE(frames_of(frames, AckPacket::cmd).empty());
    EXPECT_FALSE(frames_of(frames, ArmStatus::cmd).empty());  // telemetry keeps streaming
  }
}

TEST(VirtualArmClient, SilenceEndsWhenTheOptionIsLifted) {
  VirtualArm arm({.silent = true});
  StackClient client(arm.device());
  EXPECT_FALSE(client.request(UsbSessionStartRequestPacket::cmd, {0}, 200ms).has_value());
  // Default options replace the whole set, with the client still connected and no new request made
  // by the test.
  arm.set_options({});
  // The session retransmits the first request, which is answered now.
  EXPECT_TRUE(eventually([&] { return arm.session_active(); }));
}

TEST(VirtualArmClient, AckFirstAcknowledgesBeforeAnswering) {
  // The delay holds back the response, and the order is read from the raw frames because request()
  // hands over the response alone.
  VirtualArm arm({.ack_first = true, .reply_delay_ms = 100});
  StackClient client(arm.device());
  const auto response = client.request(ClearFaultsRequestPacket::cmd, {0}, kPatience);
  ASSERT_TRUE(response.has_value());
  const auto frames = decode(client.raw());
  const auto first_ack =
      std::find_if(frames.begin(), frames.end(), [](const WireFrame& f) { return f.cmd == AckPacket::cmd; });
  const auto first_reply = std::find_if(frames.begin(), frames.end(), [](const WireFrame& f) {
    return f.cmd == ClearFaultsResponsePacket::cmd;
  });
  ASSERT_NE(first_ack, frames.end());
  ASSERT_NE(first_reply, frames.end());
  // Both iterators point into the same list and were checked against its end, so the smaller one
  // is the frame that came first.
  EXPECT_LT(first_ack, first_reply);
  const auto ack = first_ack->as<AckPacket>();
  EXPECT_EQ(uint32_t(ack.request_id), id_of(*response));
  EXPECT_EQ(uint16_t(ack.cmd_id), ClearFaultsRequestPacket::cmd);
  EXPECT_EQ(ack.status, 0);
}

TEST(VirtualArmClient, ReplyDelayHoldsTheResponseBack) {
  VirtualArm arm({.reply_delay_ms = 300});
  StackClient client(arm.device());
  // Taken before sending, so the time measured includes the transport and can only lengthen the
  // delay; the bound leaves 10 ms of slack.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.request(ClearFaultsRequestPacket::cmd, {0}, kPatience).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 290ms);
}

TEST(VirtualArmClient, DuplicateSendsEachResponseTwice) {
  VirtualArm arm({.duplicate = 1.0});
  StackClient client(arm.device());
  const auto response = client.request(ClearFaultsRequestPacket::cmd, {0}, kPatience);
  ASSERT_TRUE(response.has_value());
  // request() is satisfied by the first copy, so the second has to be waited for.
  ASSERT_TRUE(eventually(
      [&] { return frames_of(decode(client.raw()), ClearFaultsResponsePacket::cmd).size() >= 2; }));
  const auto replies = frames_of(decode(client.raw()), ClearFaultsResponsePacket::cmd);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].payload, replies[1].payload);
  EXPECT_EQ(replies[0].request_id(), id_of(*response));
}

TEST(VirtualArmClient, CorruptBreaksEveryFrame) {
  VirtualArm arm({.corrupt = 1.0});
  StackClient client(arm.device());
  // Enough bytes to show that the arm is sending: on a silent port the two checks below would pass
  // for nothing.
  ASSERT_TRUE(eventually([&] { return client.raw_size() > 5000; }));
  EXPECT_EQ(client.status_count(), 0u);
  EXPECT_TRUE(decode(client.raw()).empty());
}

TEST(VirtualArmClient, UnplugSilencesThePortAndReplugGivesAWorkingDevice) {
  VirtualArm arm;
  StackClient before(arm.device());
  ASSERT_TRUE(eventually([&] { return before.status_count() > 0; }));

  arm.unplug();
  // Bytes already on their way may still arrive after the unplugging; they are let in before the
  // count is taken as final.
  std::this_thread::sleep_for(100ms);
  const size_t quiet_at = before.raw_size();
  EXPECT_FALSE(before.send(EmergencyStopPacket{0}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(before.raw_size(), quiet_at);

  arm.replug();
  // The path is asked for again and opened by a new client. The old one stays open to show that
  // nothing from the replugged device reaches it.
  StackClient after(arm.device());
  ASSERT_TRUE(after.is_open());
  EXPECT_TRUE(eventually([&] { return after.status_count() > 0; }));
  EXPECT_TRUE(after.request(UsbSessionStartRequestPacket::cmd, {0}, kPatience).has_value());
  EXPECT_TRUE(arm.motors_enabled());  // the stop never arrived
  EXPECT_EQ(before.raw_size(), quiet_at);
}

}  // namespace
}  // namespace movrek::sim::testing
