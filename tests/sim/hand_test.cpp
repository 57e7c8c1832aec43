// The virtual hand: a spring a test puts on a simulated link, as a person's hand moves the arm,
// in the model, in-process on a VirtualArm, and through movrek-sim's FIFO commands.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "movrek/usb/arm.hpp"
#include "sim/arm_model.hpp"
#include "sim/hand_control.hpp"
#include "sim/virtual_arm.hpp"
#include "support/bytes.hpp"
#include "support/eventually.hpp"
#include "support/virtual_arm_physics.hpp"

namespace movrek::sim {
namespace {

using namespace movrek::usb;
using movrek::testing::bytes_of;
using movrek::testing::eventually;

// The hand is a spring given by a motor, a target and a stiffness, and a stiffness of zero lets
// go. Tests on a bare ArmModel step it themselves, so simulated time is just the number of ticks
// and results are read at once; those on a VirtualArm run beside it and poll. Where the hand alone
// should move a joint, the motors are first cut by an emergency stop. Command lines are parsed
// into a variant holding either the command or the text of the reason, and HandFifo applies such
// lines to a running arm.
void run(ArmModel& arm, int ticks) {
  for (int i = 0; i < ticks; ++i) arm.tick();
}

// The stop enters as packet bytes through the model's command handler, and no session is started
// before it.
ArmModel limp() {
  ArmModel arm;
  arm.handle_command(EmergencyStopPacket::cmd, bytes_of(EmergencyStopPacket{0}));
  return arm;
}

// After an emergency stop every motor is limp: only the hand moves it.
void make_limp(const VirtualArm& firmware, Arm& client) {
  Arm::Config config;
  config.device = firmware.device();
  client = Arm(config);
  // The ASSERT macros need a function returning void and leave only that function: after a failure
  // here the calling test goes on.
  ASSERT_TRUE(client.connect());
  client.emergencyStop();
  // The stop takes effect on the arm's side in its own time, so the hand must not be applied
  // before the motors are seen off.
  ASSERT_TRUE(eventually([&] { return !firmware.motors_enabled(); }));
}

TEST(VirtualHand, MovesALimpJointToItsTargetAndReleaseLetsGo) {
  ArmModel arm = limp();
  arm.set_hand(0, {0.5, 20});
  run(arm, 8000);  // lightly damped by the joint's friction: a time constant of 0.8 s
  // 8000 ticks are 8 s, ten time constants, after which 0.5·e⁻¹⁰, about 0.00002 rad, is left of
  // the way.
  EXPECT_NEAR(arm.status().q[0], 0.5, 0.005);
  EXPECT_NEAR(arm.status().dq[0], 0.0, 0.01);
  EXPECT_FLOAT_EQ(arm.status().tau[0], 0.0f);  // the hand's push is not the motor's torque

  // Target and stiffness are both zero; a spring still acting would draw the joint back towards 0.
  arm.set_hand(0, {});
  run(arm, 1000);
  EXPECT_NEAR(arm.status().q[0], 0.5, 0.005);  // let go, it stays where the hand left it
}

TEST(VirtualHand, AgainstAnMitSpringSettlesWhereTheTwoSpringsBalance) {
  // kp·(0 − x) + k·(target − x) = 0: x = k·target / (kp + k).
  ArmModel arm;
  // The session comes first, since joint commands move nothing outside one.
  ASSERT_EQ(
      arm.handle_request(UsbSessionStartRequestPacket::cmd, bytes_of(UsbSessionStartRequestPacket{1, 0})),
      kStatusOk);
  JointCommandPacket hold_at_zero{};
  hold_at_zero.kp[0] = 30;
  hold_at_zero.kd[0] = 3;
  hold_at_zero.control_mode = kControlMit;
  arm.handle_command(JointCommandPacket::cmd, bytes_of(hold_at_zero));
  arm.set_hand(0, {0.4, 10});
  run(arm, 3000);
  // 10 × 0.4 / (30 + 10) = 0.1, where each spring pulls with 3 N·m: 30 × 0.1 against 10 × 0.3.
  EXPECT_NEAR(arm.status().q[0], 0.1, 0.002);
}

TEST(VirtualHand, MovesTheGripperOnAVirtualArm) {
  VirtualArm arm;
  Arm client;
  make_limp(arm, client);
  arm.hand(kGripperMotor, -0.3, 5);
  EXPECT_TRUE(eventually([&] { return std::abs(arm.arm_status().gripper.q + 0.3f) < 0.01f; }));
  // Motors are numbered from 0, so the count itself is the first invalid index.
  EXPECT_THROW(arm.hand(kMotorCount, 0, 1), std::out_of_range);
}

TEST(HandCommands, ParseOrSayWhyNot) {
  struct Case {
    const char* line;
    bool valid;
    HandCommand command;  // when valid
    const char* reason;   // a part of it, when not
  };
  // The limits are tried on both sides: a stiffness of 1000 passes and 1001 does not. Zero is
  // refused for a hand, though a release parses to just that.
  const Case cases[] = {
      {"hand 2 0.5 20", true, {2, 0.5, 20}, ""},
      {"  hand gripper -0.2 5\r", true, {kGripperMotor, -0.2, 5}, ""},
      {"hand 6 1e-1 1000", true, {kGripperMotor, 0.1, 1000}, ""},
      {"release 3", true, {3, 0, 0}, ""},
      {"hand 7 0.5 20", false, {}, "no motor '7'"},
      {"hand 2 0.5", false, {}, "expected 'hand MOTOR TARGET STIFFNESS'"},
      {"hand 2 0.5 20 extra", false, {}, "expected"},
      {"hand 2 nan 20", false, {}, "target 'nan'"},
      {"hand 2 0.5 0", false, {}, "stiffness '0'"},
      {"hand 2 0.5 1001", false, {}, "stiffness '1001'"},
      {"release", false, {}, "no motor ''"},
      {"push 1 2 3", false, {}, "expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto parsed = parse_hand_command(c.line);
    if (c.valid) {
      // The message after << is evaluated only when the assertion fails, so std::get does not
      // throw on a line that parsed.
      ASSERT_TRUE(std::holds_alternative<HandCommand>(parsed)) << std::get<std::string>(parsed);
      const HandCommand& command = std::get<HandCommand>(parsed);
      EXPECT_EQ(command.motor, c.command.motor);
      EXPECT_DOUBLE_EQ(command.target, c.command.target);
      EXPECT_DOUBLE_EQ(command.stiffness, c.command.stiffness);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      EXPECT_NE(std::get<std::string>(parsed).find(c.reason), std::string::npos)
          << std::get<std::string>(parsed);
    }
  }
}

TEST(SceneCommands, ParseOrSayWhyNot) {
  struct Case {
    const char* line;
    const char* reason;  // a part of it; "" when valid
  };
  // Unlike a hand, a wall may have zero stiffness, which takes it away.
  const Case cases[] = {
      {"wall 1 0.2 500", ""},
      {"wall gripper -0.5 0", ""},
      {"push forearm_link 0,20,-5.5 0.3", ""},
      {"wall 7 0.2 500", "no motor '7'"},
      {"wall 1 inf 500", "position 'inf'"},
      {"wall 1 0.2 -1", "stiffness '-1'"},
      {"wall 1 0.2 1001", "stiffness '1001'"},
      {"push tcp 1,2 0.3", "force '1,2'"},
      {"push tcp 1,2,x 0.3", "force '1,2,x'"},
      {"push tcp 0,0,1001 0.3", "at most 1000 N"},
      {"push tcp 0,0,10 0", "seconds '0'"},
      {"push tcp 0,0,10", "expected 'wall MOTOR POSITION STIFFNESS' or 'push BODY FX,FY,FZ SECONDS'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto parsed = parse_scene_command(c.line);
    // An empty reason has to be told apart here, because find("") matches in any text. Valid then
    // means any alternative but the string, be it a wall or a push.
    if (*c.reason == '\0') {
      ASSERT_FALSE(std::holds_alternative<std::string>(parsed)) << std::get<std::string>(parsed);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      EXPECT_NE(std::get<std::string>(parsed).find(c.reason), std::string::npos)
          << std::get<std::string>(parsed);
    }
  }
  const auto push = std::get<PushCommand>(parse_scene_command("push forearm_link 0,20,-5.5 0.3"));
  EXPECT_EQ(push.body, "forearm_link");
  EXPECT_EQ(push.force, (std::array<double, 3>{0, 20, -5.5}));
  EXPECT_DOUBLE_EQ(push.seconds, 0.3);
  const auto wall = std::get<WallCommand>(parse_scene_command("wall gripper -0.5 0"));
  EXPECT_EQ(wall.motor, kGripperMotor);
  EXPECT_DOUBLE_EQ(wall.position, -0.5);
}

// The process id keeps test processes running side by side from sharing a path.
std::string scratch_path(const char* name) {
  return ::testing::TempDir() + name + std::to_string(::getpid());
}

TEST(HandFifo, AppliesEachLineWrittenAndRemovesTheFifoItMade) {
  const std::string path = scratch_path("movrek-hand-");
  VirtualArm arm;
  Arm client;
  make_limp(arm, client);
  {
    HandFifo fifo(path, arm);
    // The FIFO must exist once the constructor returns: opening the path for writing would
    // otherwise create a regular file.
    ASSERT_TRUE(std::filesystem::is_fifo(path));
    // Two writers one after the other, a bad line between good ones: the reader carries on.
    std::ofstream(path) << "hand 0 0.3 50\nnonsense\n";
    EXPECT_TRUE(eventually([&] { return std::abs(arm.arm_status().q[0] - 0.3f) < 0.02f; }));
    std::ofstream(path) << "release 0\nhand 0 -0.2 50\n";
    EXPECT_TRUE(eventually([&] { return std::abs(arm.arm_status().q[0] + 0.2f) < 0.02f; }));
    // A wall between the joint and the hand's target stops it there.
    std::ofstream(path) << "wall 0 -0.1 1000\nhand 0 0.3 50\n";
    // The wall is a spring too: 50·(0.3 − x) = 1000·(x + 0.1) gives x ≈ −0.081, just within the
    // 0.02 allowed around −0.1.
    EXPECT_TRUE(eventually([&] { return std::abs(arm.arm_status().q[0] + 0.1f) < 0.02f; }));
  }
  // The block above ends the life of the HandFifo, whose destructor removes the path.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(HandFifo, RefusesAPathThatIsNotAFifo) {
  const std::string path = scratch_path("movrek-hand-file-");
  std::ofstream(path) << "a file\n";
  VirtualArm arm;
  // A constructor that throws leaves no object to destroy, so no cleanup by a destructor can touch
  // the file, and the test removes it itself.
  EXPECT_THROW(HandFifo(path, arm), std::system_error);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));  // left alone
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace movrek::sim
