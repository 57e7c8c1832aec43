// The virtual arm seen byte by byte from a raw file descriptor on its device,
// checked with the independent decoder of wire_support.hpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <random>
#include <set>

#include "movrek/usb/packets.hpp"
#include "sim/virtual_arm.hpp"
#include "support/bytes.hpp"
#include "wire_support.hpp"

namespace movrek::sim::testing {
namespace {

using namespace movrek::usb;

using movrek::testing::bytes_of;
using movrek::testing::concat;

// Each test starts its own VirtualArm and opens its device with a RawPort, so what it checks is
// the actual bytes and not a client's view of them. Requests go out either as literal bytes or
// through the independent encoder, and replies and telemetry come back through decode() and
// frames_of(). Where the arm's side matters, the test also asks the VirtualArm what it recorded or
// which state it is in. Timing bounds are loose, and waits for an expected event use kPatience, so
// that a slow machine does not fail them.
TEST(VirtualArmWire, StreamsArmAndGripperStatus) {
  VirtualArm arm;
  RawPort port(arm.device());
  ASSERT_TRUE(port.is_open());
  const std::vector<WireFrame> frames = decode(port.read_for(500ms));
  const std::vector<WireFrame> statuses = frames_of(frames, ArmStatus::cmd);
  const std::vector<WireFrame> grippers = frames_of(frames, GripperStatus::cmd);

  // 500 Hz and 100 Hz nominal; the bounds only have to survive a loaded machine.
  ASSERT_GE(statuses.size(), 50u);
  ASSERT_GE(grippers.size(), 10u);
  // Nominally five arm statuses come for each gripper status; asking for two leaves room for
  // uneven scheduling.
  EXPECT_GE(statuses.size(), 2 * grippers.size());
  for (size_t i = 0; i < statuses.size(); ++i) {
    const std::vector<uint8_t> header(statuses[i].bytes.begin(), statuses[i].bytes.begin() + 7);
    // Payload length 120 and command 0x6001 both go low byte first. The checksum between them
    // covers just the first four bytes.
    EXPECT_EQ(header,
              (std::vector<uint8_t>{0xA5, 120, 0x00, 0x00, bitwise_crc8(header.data(), 4), 0x01, 0x60}));
    const auto status = statuses[i].as<ArmStatus>();
    EXPECT_EQ(status.gripper.enabled, 1);
    EXPECT_EQ(float(status.gripper.temp_c), 30.0f);
    if (i == 0) continue;
    const auto previous = statuses[i - 1].as<ArmStatus>();
    // The frame's own sequence byte stays 0, so the counter inside the payload is what shows that
    // no status was lost or repeated.
    EXPECT_EQ(uint32_t(status.seq), previous.seq + 1);
    EXPECT_GT(uint64_t(status.timestamp_us), uint64_t(previous.timestamp_us));
  }
}

TEST(VirtualArmWire, TelemetryRatesFollowTheOptions) {
  VirtualArm arm({.status_hz = 50, .gripper_hz = 0});
  RawPort port(arm.device());
  std::vector<WireFrame> frames = decode(port.read_for(400ms));
  EXPECT_GE(frames_of(frames, ArmStatus::cmd).size(), 5u);
  // 50 Hz over 400 ms is about 20 frames. The default rate would give about 200, so the upper
  // bound shows that the option took effect.
  EXPECT_LE(frames_of(frames, ArmStatus::cmd).size(), 30u);
  EXPECT_TRUE(frames_of(frames, GripperStatus::cmd).empty());

  arm.set_options({.status_hz = 0, .gripper_hz = 200});
  port.read_for(50ms);  // frames already under way
  frames = decode(port.read_for(300ms));
  EXPECT_TRUE(frames_of(frames, ArmStatus::cmd).empty());
  EXPECT_GE(frames_of(frames, GripperStatus::cmd).size(), 20u);
}

TEST(VirtualArmWire, HandMadeEmergencyStopDisablesTheMotors) {
  VirtualArm arm;
  RawPort port(arm.device());
  // One payload byte, 0, under command 0x6303, then the frame checksum 0xD54F, low byte first.
  ASSERT_TRUE(port.write(std::vector<uint8_t>{0xA5, 0x01, 0x00, 0x00, 0x68, 0x03, 0x63, 0x00, 0x4F, 0xD5}));

  const auto stops = arm.wait_for(EmergencyStopPacket::cmd, 1, kPatience);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].payload, std::vector<uint8_t>{0x00});
  ASSERT_TRUE(eventually([&] { return !arm.motors_enabled(); }));
  // The streamed status says so too.
  ASSERT_TRUE(eventually([&] {
    // Each try reads a fresh 20 ms and looks at the last status in it, since frames queued before
    // the stop still show the motors enabled.
    const auto statuses = frames_of(decode(port.read_for(20ms)), ArmStatus::cmd);
    return !statuses.empty() && statuses.back().as<ArmStatus>().gripper.enabled == 0 &&
           statuses.back().as<ArmStatus>().mode == 3;
  }));
}

TEST(VirtualArmWire, HandMadeHomeAllIsAnsweredThenHomeDoneRepeatsUntilAcknowledged) {
  VirtualArm arm;
  RawPort port(arm.device());
  // Command 0x6201 with five payload bytes: request id 1000 as E8 03 00 00, then a zero.
  ASSERT_TRUE(port.write(std::vector<uint8_t>{0xA5, 0x05, 0x00, 0x00, 0xF6, 0x01, 0x62, 0xE8, 0x03, 0x00,
                                              0x00, 0x00, 0xA5, 0x8B}));

  const auto responses = frames_of(port.read_until(HomeAllResponsePacket::cmd, 1, kPatience), 0x6202);
  ASSERT_EQ(responses.size(), 1u);
  // Apart from the command, the answer repeats the request. The header checksum stays F6 because
  // it does not cover the command; the frame checksum does, so it is worked out anew.
  std::vector<uint8_t> expected{0xA5, 0x05, 0x00, 0x00, 0xF6, 0x02, 0x62, 0xE8, 0x03, 0x00, 0x00, 0x00};
  const uint16_t crc = bitwise_crc16(expected.data(), expected.size());
  expected.push_back(uint8_t(crc));
  expected.push_back(uint8_t(crc >> 8));
  EXPECT_EQ(responses[0].bytes, expected);

  // About a second of homing, then HomeDone every 200 ms while nobody acknowledges it.
  const auto home_done = frames_of(port.read_until(HomeDoneRequestPacket::cmd, 3, 5s), 0x620D);
  ASSERT_EQ(home_done.size(), 3u);
  const uint32_t id = home_done[0].request_id();
  EXPECT_NE(id, 0u);
  for (const WireFrame& frame : home_done) {
    EXPECT_EQ(std::vector<uint8_t>(frame.bytes.begin(), frame.bytes.begin() + 7),
              (std::vector<uint8_t>{0xA5, 0x05, 0x00, 0x00, 0xF6, 0x0D, 0x62}));
    EXPECT_EQ(frame.request_id(), id);
    EXPECT_EQ(frame.payload[4], 0);
  }
  const ArmStatus homed = arm.arm_status();
  for (float q : homed.q) EXPECT_LT(std::abs(q), 0.01);

  ASSERT_TRUE(port.write(encode_packet(AckPacket{id, HomeDoneRequestPacket::cmd, 0})));
  // Waits until the arm has recorded the acknowledgement, so that the 700 ms count below starts
  // after it.
  ASSERT_EQ(arm.wait_for(AckPacket::cmd, 1, kPatience).size(), 1u);
  // One repeat may have crossed the acknowledgement on the wire; three would follow without it.
  EXPECT_LE(frames_of(decode(port.read_for(700ms)), HomeDoneRequestPacket::cmd).size(), 1u);
}

TEST(VirtualArmWire, NoiseTruncatedAndUnknownFramesAreDroppedAndTheArmKeepsAnswering) {
  VirtualArm arm;
  RawPort port(arm.device());
  std::mt19937 random(42);
  std::vector<uint8_t> noise(20000);
  // At least a quarter of the bytes are the start byte 0xA5, which gives the arm's decoder many
  // false starts. The fixed seed makes the noise the same on every run.
  for (uint8_t& byte : noise) byte = uint8_t(random() % 4 == 0 ? 0xA5 : random());

  const std::vector<uint8_t> start = encode_packet(UsbSessionStartRequestPacket{5, 0});
  std::vector<uint8_t> corrupted = start;
  // Byte 9 is the third byte of the request id, after the seven header bytes. The header still
  // checks out and just the frame checksum fails.
  corrupted[9] ^= 0x10;
  std::vector<uint8_t> too_long = {0xA5, 200, 0x00, 0x00};
  // The header checksum is right, so the length of 200 is the one thing wrong with this header.
  too_long.push_back(bitwise_crc8(too_long.data(), 4));
  // The good request comes last, so an answer to it shows that the arm found the frame boundary
  // again. The truncated frame is the hard case: its header promises more payload than follows, so
  // bytes of the next frame can be taken for the rest.
  const std::vector<uint8_t> sent = concat({
      noise,
      std::vector<uint8_t>(start.begin(), start.begin() + 8),  // truncated
      encode(0x6302, std::vector<uint8_t>{1, 2, 3}),           // valid frame, unknown id
      too_long,
      corrupted,
      encode_packet(UsbSessionStartRequestPacket{77, 0}),
  });
  ASSERT_TRUE(port.write(sent));

  const auto responses = frames_of(port.read_until(UsbSessionStartResponsePacket::cmd, 1, kPatience), 0x6210);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].request_id(), 77u);
  EXPECT_TRUE(arm.session_active());

  const std::vector<ReceivedFrame> received = arm.received();
  // The frame log holds just the valid, known request, while the byte log keeps all that was sent,
  // noise included.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].cmd, UsbSessionStartRequestPacket::cmd);
  EXPECT_EQ(received[0].payload, bytes_of(UsbSessionStartRequestPacket{77, 0}));
  EXPECT_EQ(arm.received_bytes(), sent);
}

TEST(VirtualArmWire, RecordsFramesInOrderAndWaitsForThem) {
  VirtualArm arm;
  RawPort port(arm.device());
  // Three frames in one write: wait_for() picks out one command, while received() keeps the
  // emergency stop in its place between the two requests.
  ASSERT_TRUE(port.write(
      concat({encode_packet(GetMotorFeedbackRequestPacket{1, 0}), encode_packet(EmergencyStopPacket{9}),
              encode_packet(GetMotorFeedbackRequestPacket{2, 0})})));
  const auto requests = arm.wait_for(GetMotorFeedbackRequestPacket::cmd, 2, kPatience);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].payload[0], 1);
  EXPECT_EQ(requests[1].payload[0], 2);
  EXPECT_LE(requests[0].arrival, requests[1].arrival);
  const auto all = arm.received();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].cmd, EmergencyStopPacket::cmd);

  arm.clear_received();
  EXPECT_TRUE(arm.received().empty());
  EXPECT_TRUE(arm.received_bytes().empty());
  // The two earlier requests must not count after the clear, so this wait runs out and returns
  // nothing.
  EXPECT_TRUE(arm.wait_for(GetMotorFeedbackRequestPacket::cmd, 1, 50ms).empty());
  ASSERT_TRUE(port.write(encode_packet(GetMotorFeedbackRequestPacket{3, 0})));
  const auto after_clear = arm.wait_for(GetMotorFeedbackRequestPacket::cmd, 1, kPatience);
  ASSERT_EQ(after_clear.size(), 1u);
  EXPECT_EQ(after_clear[0].payload[0], 3);
}

TEST(VirtualArmWire, InjectsFramesAndRawBytesAsGiven) {
  // With both telemetry streams off, the injected bytes are the only ones on the wire, and the
  // whole stream can be compared.
  VirtualArm arm({.status_hz = 0, .gripper_hz = 0});
  RawPort port(arm.device());
  // 100 bytes where an arm status has 120: send_frame() passes a payload of the wrong size through
  // unchanged.
  const std::vector<uint8_t> short_status(100, 0x11);
  arm.send_frame(ArmStatus::cmd, short_status);
  const std::vector<uint8_t> noise = {0x00, 0xA5, 0x13, 0x37};
  arm.send_raw(noise);
  const std::vector<uint8_t> bytes = port.read_for(200ms);
  EXPECT_EQ(bytes, concat({encode(ArmStatus::cmd, short_status), noise}));
}

TEST(VirtualArmWire, RequestFaultsRepeatForTheSameSeed) {
  auto answered_ids = [](uint64_t seed) {
    // A fresh arm for each call, so that both runs start from the same seed and see the same
    // requests in the same order.
    VirtualArm arm({.drop = 0.5, .seed = seed});
    RawPort port(arm.device());
    std::vector<uint8_t> requests;
    for (uint32_t id = 1; id <= 24; ++id)
      requests = concat({requests, encode_packet(GetMotorFeedbackRequestPacket{id, 0})});
    EXPECT_TRUE(port.write(requests));
    // All 24 requests are recorded even though some go unanswered: a dropped request still shows
    // up in the log.
    EXPECT_EQ(arm.wait_for(GetMotorFeedbackRequestPacket::cmd, 24, kPatience).size(), 24u);
    std::set<uint32_t> ids;
    for (const WireFrame& frame :
         frames_of(decode(port.read_for(300ms)), GetMotorFeedbackResponsePacket::cmd))
      ids.insert(frame.request_id());
    return ids;
  };
  const std::set<uint32_t> first = answered_ids(7);
  EXPECT_EQ(answered_ids(7), first);
  // With drop at 0.5, some requests but not all must be answered; otherwise two equal sets would
  // prove little.
  EXPECT_GT(first.size(), 0u);
  EXPECT_LT(first.size(), 24u);
}

std::string link_target(const std::string& link) {
  char target[PATH_MAX];
  // readlink() does not end the text with a null, so the string is built from the returned length.
  // A missing link gives an empty string.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? std::string() : std::string(target, size_t(n));
}

TEST(VirtualArmWire, UnplugFailsTheOldPortAndReplugGivesANewDeviceAndLink) {
  const std::string link = ::testing::TempDir() + "movrek-sim-link-" + std::to_string(::getpid());
  {
    VirtualArm arm;
    arm.set_link(link);
    EXPECT_EQ(link_target(link), arm.device());
    RawPort old_port(arm.device());
    ASSERT_FALSE(frames_of(decode(old_port.read_for(100ms)), ArmStatus::cmd).empty());

    const std::string old_device = arm.device();
    arm.unplug();
    EXPECT_FALSE(arm.plugged());
    // symlink_status() looks at the link itself; following it would report a dangling link as
    // gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    // Returns early on the hang-up, which sets last_read_failed().
    old_port.read_for(1s);
    EXPECT_TRUE(old_port.last_read_failed());
    EXPECT_FALSE(old_port.write(encode_packet(EmergencyStopPacket{0})));

    arm.replug();
    EXPECT_TRUE(arm.plugged());
    EXPECT_NE(arm.device(), old_device);  // the old one is still held open above
    EXPECT_EQ(link_target(link), arm.device());
    RawPort new_port(arm.device());
    ASSERT_TRUE(new_port.write(encode_packet(ClearFaultsRequestPacket{8, 0})));
    const auto frames = new_port.read_until(ClearFaultsResponsePacket::cmd, 1, kPatience);
    // Status frames beside the answer show that telemetry resumes on the new device.
    EXPECT_FALSE(frames_of(frames, ArmStatus::cmd).empty());
    EXPECT_EQ(frames_of(frames, ClearFaultsResponsePacket::cmd).size(), 1u);
  }
  // The arm has been destroyed at the end of the block, and its link must go with it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(VirtualArmWire, SurvivesTheClientClosingAndReopeningTheDevice) {
  VirtualArm arm;
  for (int round = 0; round < 3; ++round) {
    RawPort port(arm.device());
    // Each round uses its own id, so an answer left over from an earlier round cannot pass for
    // this one.
    ASSERT_TRUE(port.write(encode_packet(UsbSessionStopRequestPacket{uint32_t(round + 1), 0})));
    const auto frames = port.read_until(UsbSessionStopResponsePacket::cmd, 1, kPatience);
    const auto responses = frames_of(frames, UsbSessionStopResponsePacket::cmd);
    ASSERT_EQ(responses.size(), 1u) << "round " << round;
    EXPECT_EQ(responses[0].request_id(), uint32_t(round + 1));
  }
}

}  // namespace
}  // namespace movrek::sim::testing
