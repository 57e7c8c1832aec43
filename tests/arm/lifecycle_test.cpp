// Connection lifecycle: connect, disconnect, moves, destruction, the emergency stop on the
// wire and the link check.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>

#include "arm_test_support.hpp"

namespace movrek::usb::testing {
namespace {

// Written out as literal bytes, so that the expected frame does not come from the code that builds
// frames.
const std::vector<uint8_t> kEmergencyStopFrame = {0xA5, 0x01, 0x00, 0x00, 0x68, 0x03, 0x63, 0x00, 0x4F, 0xD5};

TEST(Lifecycle, DefaultConfig) {
  const Arm::Config config;
  EXPECT_EQ(config.device, "/dev/ttyACM0");
  EXPECT_EQ(config.baud_rate, 115200);
  EXPECT_EQ(config.session_timeout_ms, 500ms);
  EXPECT_EQ(config.max_retries, 3);
}

// Two stops must give two frames, not one merged frame. All received bytes are compared, so a
// stray byte before or between them fails as well.
TEST(Lifecycle, EmergencyStopPutsExactlyItsFrameOnTheWire) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  arm.emergencyStop();
  arm.emergencyStop();
  ASSERT_EQ(firmware.wait_for(EmergencyStopPacket::cmd, 2, kPatience).size(), 2u);

  auto twice = kEmergencyStopFrame;
  // Appends from the constant, not from `twice` itself: insert() must not be given a range of the
  // vector it is changing.
  twice.insert(twice.end(), kEmergencyStopFrame.begin(), kEmergencyStopFrame.end());
  EXPECT_EQ(firmware.received_bytes(), twice);
}

TEST(Lifecycle, NothingLeavesBeforeConnectThenQueuedWorkGoesOutFirst) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  arm.disconnect();  // never connected: nothing to do
  arm.emergencyStop();
  EXPECT_FALSE(arm.homeAll(20ms));  // no worker: the caller times out, the job stays queued
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(firmware.received_bytes().empty());

  ASSERT_TRUE(arm.connect());
  ASSERT_EQ(firmware.wait_for(HomeAllRequestPacket::cmd, 1, kPatience).size(), 1u);
  const auto commands = client_commands(firmware);
  // At least two, not exactly two, since the request may already have been sent again. Being an
  // ASSERT, it also guards the indexing below.
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], EmergencyStopPacket::cmd);
  EXPECT_EQ(commands[1], HomeAllRequestPacket::cmd);
}

// A second connect() must neither reopen the port nor replace the stack: a request in flight
// keeps being retransmitted by the same session.
TEST(Lifecycle, ConnectWhileConnectedChangesNothing) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0, .silent = true});
  Arm::Config config = config_for(firmware);
  // Leaves 150 ms between the first frame and its retransmission for the second connect() to fall
  // into.
  config.session_timeout_ms = 150ms;
  Arm arm(config);
  ASSERT_TRUE(arm.connect());
  // The caller gives up at once, but the request lives on in the session, and the silent firmware
  // never ends it.
  EXPECT_FALSE(arm.homeAll(0ms));
  ASSERT_EQ(firmware.wait_for(HomeAllRequestPacket::cmd, 1, kPatience).size(), 1u);

  EXPECT_TRUE(arm.connect());
  const auto sent = firmware.wait_for(HomeAllRequestPacket::cmd, 2, kPatience);
  ASSERT_EQ(sent.size(), 2u);
  // The same id means a retransmission. A new session would not have sent the old request again,
  // and the wait for a second frame would have failed.
  EXPECT_EQ(request_id_of(sent[1]), request_id_of(sent[0]));
}

TEST(Lifecycle, FailedConnectThenAGoodOne) {
  VirtualArm firmware(SimOptions{.status_hz = 500});
  const std::string link = "/tmp/movrek_arm_test_link_" + std::to_string(::getpid());
  // Clears away a link left by an earlier run that had the same process id; the first connect()
  // needs a path that leads nowhere.
  std::remove(link.c_str());
  Arm::Config config;
  config.device = link;  // does not exist yet
  Arm arm(config);
  // Queued before a connect() that fails, this stop must outlast the failure and go out on the
  // later connection.
  arm.emergencyStop();

  EXPECT_FALSE(arm.connect());
  EXPECT_FALSE(arm.isConnected());
  firmware.set_link(link);
  ASSERT_TRUE(arm.connect());
  EXPECT_TRUE(eventually([&] { return arm.isConnected(); }));
  EXPECT_EQ(firmware.wait_for(EmergencyStopPacket::cmd, 1, kPatience).size(), 1u);
  firmware.set_link("");
}

TEST(Lifecycle, IsConnectedFollowsArmStatusTelemetry) {
  VirtualArm firmware(SimOptions{.status_hz = 500});
  Arm arm(config_for(firmware));
  EXPECT_FALSE(arm.isConnected());
  ASSERT_TRUE(arm.connect());
  ASSERT_TRUE(eventually([&] { return arm.isConnected(); }));

  // Taken before the telemetry is switched off, so a status sent during the switch can only
  // lengthen the measured time, not cut it short.
  const auto silenced = std::chrono::steady_clock::now();
  firmware.set_options(SimOptions{.status_hz = 0});
  ASSERT_TRUE(eventually([&] { return !arm.isConnected(); }));
  // The last status arrived at most a couple of milliseconds before the telemetry stopped.
  EXPECT_GT(std::chrono::steady_clock::now() - silenced, 900ms);

  firmware.set_options(SimOptions{.status_hz = 500});
  ASSERT_TRUE(eventually([&] { return arm.isConnected(); }));
  // The last status is still fresh here, so the false below must come from the disconnect and not
  // from the status growing old.
  arm.disconnect();
  EXPECT_FALSE(arm.isConnected());
}

TEST(Lifecycle, GripperTelemetryAloneDoesNotCountAsConnected) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());
  GripperStatus gripper{};
  gripper.q = 0.25f;
  for (int i = 0; i < 20; ++i) {
    firmware.send_frame(GripperStatus::cmd, bytes_of(gripper));
    std::this_thread::sleep_for(5ms);
  }
  // Proves that the gripper frames were received and parsed; otherwise the check below would also
  // pass on a link that delivers nothing. 0.25 is exact in binary, so comparing with == works.
  ASSERT_TRUE(eventually([&] { return arm.getGripperStatus().q == 0.25f; }));
  EXPECT_FALSE(arm.isConnected());
}

TEST(Lifecycle, DestroyingAConnectedArmJoinsItsThreads) {
  VirtualArm firmware(SimOptions{.status_hz = 500});
  // Counted once the firmware is up, so that threads of its own are in both counts and only the
  // Arm's make a difference.
  const size_t baseline = thread_count();
  {
    Arm arm(config_for(firmware));
    ASSERT_TRUE(arm.connect());
    EXPECT_GT(thread_count(), baseline);
    // Leaves plenty of work behind for the destructor to meet: gripper commands, a request whose
    // caller has given up, and a stop. None of it may keep a thread from being joined.
    for (int i = 0; i < 500; ++i) arm.sendGripperCommand(float(i), 0, 0, 1, 0, kControlMit);
    arm.homeAll(0ms);
    arm.emergencyStop();
  }
  EXPECT_EQ(thread_count(), baseline);
}

TEST(Lifecycle, JobsQueuedAfterDisconnectAreDroppedWithTheArm) {
  VirtualArm firmware(SimOptions{.status_hz = 0, .gripper_hz = 0});
  {
    Arm arm(config_for(firmware));
    ASSERT_TRUE(arm.connect());
    arm.disconnect();
    arm.disconnect();  // twice: harmless
    // With the worker gone, these three only join the queue. The Arm ends without another
    // connect(), and its destructor must not write them.
    arm.emergencyStop();
    arm.sendGripperCommand(1, 0, 0, 1, 0, kControlMit);
    EXPECT_FALSE(arm.clearFaults(0ms));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(firmware.received_bytes().empty());
}

TEST(Lifecycle, MovesKeepTheConnection) {
  VirtualArm firmware(SimOptions{.status_hz = 500});
  Arm arm(config_for(firmware));
  ASSERT_TRUE(arm.connect());

  Arm moved(std::move(arm));
  // Moving through a reference makes this a self-move at run time without the compiler warning
  // that `moved = std::move(moved)` can bring.
  Arm& alias = moved;
  moved = std::move(alias);  // self-move: unchanged
  ASSERT_TRUE(eventually([&] { return moved.isConnected(); }));
  moved.emergencyStop();
  EXPECT_EQ(firmware.wait_for(EmergencyStopPacket::cmd, 1, kPatience).size(), 1u);

  arm = std::move(moved);  // a moved-from Arm can be assigned to
  // No waiting here: the freshness of the last status has to move along with the connection.
  EXPECT_TRUE(arm.isConnected());

  VirtualArm other_firmware(SimOptions{.status_hz = 500});
  // Counted with the first connection running and `other` not yet connected. After the move one
  // connection is left again, so the count must return to this value.
  const size_t before = thread_count();
  Arm other(config_for(other_firmware));
  ASSERT_TRUE(other.connect());
  other = std::move(arm);  // the connection `other` had is closed and its worker joined
  EXPECT_EQ(thread_count(), before);
  other.emergencyStop();
  // The first firmware still holds the stop sent through `moved`, so a count of two shows that
  // `other` now drives that firmware and not the one it was connected to.
  EXPECT_EQ(firmware.wait_for(EmergencyStopPacket::cmd, 2, kPatience).size(), 2u);
}

}  // namespace
}  // namespace movrek::usb::testing
