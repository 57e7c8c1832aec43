// Encoding: golden frames, header checksums, the sequence counter, and the
// decoding of the records whose layout is easiest to get wrong.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "movrek/usb/packets.hpp"
#include "protocol/frame_parser.hpp"
#include "protocol/protocol_stack.hpp"
#include "protocol_test_support.hpp"

namespace movrek::usb {
namespace {

using testing::Bytes;
using testing::bytes_of;
using Stack = CatalogueStack<testing::ManualClock>;

// A fresh stack numbers its first frame 0, so a test that needs another sequence byte has to
// encode its way there.
std::unique_ptr<Stack> make_stack() {
  return std::make_unique<Stack>(Stack::Config{});
}

// Encodes through the stack's encoder; returns the frame, or nothing when refused.
Bytes encode(Stack& stack, uint16_t cmd, const Bytes& payload) {
  uint8_t out[kMaxFrameSize + 16];
  // A length no frame can have, so a refused encode that still writes out_len is caught by the
  // check below.
  size_t out_len = 12345;
  if (!stack.serialize_raw_to_frame(cmd, payload.data(), payload.size(), out, out_len)) {
    EXPECT_EQ(out_len, 12345u) << "a refused encode must not write out_len";
    return {};
  }
  return Bytes(out, out + out_len);
}

// Uses up `count` sequence values by encoding real frames, so on a fresh stack the next frame
// carries `count`, modulo 256. A failed assertion here returns from this helper only; the calling
// test runs on.
void advance_tx_seq(Stack& stack, unsigned count) {
  for (unsigned i = 0; i < count; ++i) ASSERT_FALSE(encode(stack, EmergencyStopPacket::cmd, {0}).empty());
}

// The checksum covers the first four header bytes: start byte, two length bytes and sequence byte.
// The first and third values reappear as the fifth byte of the home-all and emergency-stop golden
// frames below.
TEST(HeaderChecksum, MatchesKnownHeaders) {
  struct Case {
    std::array<uint8_t, 4> header;
    uint8_t expected;
  };
  const Case cases[] = {
      {{0xA5, 0x05, 0x00, 0x00}, 0xF6}, {{0xA5, 0x7F, 0x00, 0x00}, 0x73}, {{0xA5, 0x01, 0x00, 0x00}, 0x68},
      {{0xA5, 0x1B, 0x00, 0x00}, 0x48}, {{0xA5, 0x33, 0x00, 0x00}, 0xF9}, {{0xA5, 0x4B, 0x00, 0x00}, 0x33},
  };
  for (const Case& c : cases) EXPECT_EQ(crc8_header(c.header.data()), c.expected) << int(c.header[1]);
}

// Pins the byte layout: start byte, little-endian payload length, sequence, header checksum,
// little-endian command id, payload, two checksum bytes. The ack reads A5, 07 00, 05, 86, F0 6F,
// seven payload bytes, then E1 DF, which makes 16 bytes: nine of framing around the payload.
TEST(FrameEncoding, GoldenFrames) {
  struct Case {
    const char* name;
    uint16_t cmd;
    Bytes payload;
    unsigned seq;
    Bytes expected;
  };
  const Case cases[] = {
      {"emergency stop",
       EmergencyStopPacket::cmd,
       {0x00},
       0,
       {0xA5, 0x01, 0x00, 0x00, 0x68, 0x03, 0x63, 0x00, 0x4F, 0xD5}},
      {"home-all request 1000 (A5 inside the checksum)",
       HomeAllRequestPacket::cmd,
       bytes_of(HomeAllRequestPacket{1000, 0}),
       0,
       {0xA5, 0x05, 0x00, 0x00, 0xF6, 0x01, 0x62, 0xE8, 0x03, 0x00, 0x00, 0x00, 0xA5, 0x8B}},
      {"ack of 0x620D, request 1, seq 5",
       AckPacket::cmd,
       bytes_of(AckPacket{1, 0x620D, 0}),
       5,
       {0xA5, 0x07, 0x00, 0x05, 0x86, 0xF0, 0x6F, 0x01, 0x00, 0x00, 0x00, 0x0D, 0x62, 0x00, 0xE1, 0xDF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stack for each case, because the expected bytes depend on an exact sequence value.
    auto stack = make_stack();
    advance_tx_seq(*stack, c.seq);
    EXPECT_EQ(encode(*stack, c.cmd, c.payload), c.expected);
  }
}

TEST(FrameEncoding, SequenceWrapsAndRefusedEncodesKeepIt) {
  auto stack = make_stack();
  // These 255 frames take the values 0 to 254, leaving 255 for the next successful encode.
  advance_tx_seq(*stack, 255);

  struct Refused {
    const char* name;
    uint16_t cmd;
    Bytes payload;
  };
  const Refused refused[] = {
      {"known id, wrong length", EmergencyStopPacket::cmd, {0, 0}},
      {"known id, empty", EmergencyStopPacket::cmd, {}},
      {"unknown id", 0x6302, {0}},
      {"unknown id, empty", 0x1234, {}},
  };
  // Had any of these refusals consumed a value, the next frame would already have wrapped and
  // would not show 0xFF.
  for (const Refused& r : refused) EXPECT_TRUE(encode(*stack, r.cmd, r.payload).empty()) << r.name;

  const Bytes at_255 = encode(*stack, EmergencyStopPacket::cmd, {0});
  const Bytes wrapped = encode(*stack, EmergencyStopPacket::cmd, {0});
  ASSERT_EQ(at_255.size(), 10u);
  ASSERT_EQ(wrapped.size(), 10u);
  EXPECT_EQ(at_255[3], 0xFF);
  EXPECT_EQ(wrapped[3], 0x00);
}

TEST(FrameEncoding, RetransmissionTakesANewSequenceByte) {
  auto stack = make_stack();
  const Bytes payload = bytes_of(HomeAllRequestPacket{7, 0});
  const Bytes first = encode(*stack, HomeAllRequestPacket::cmd, payload);
  const Bytes again = encode(*stack, HomeAllRequestPacket::cmd, payload);
  EXPECT_EQ(first[3] + 1, again[3]);
  // Compares from the command id to the end of the payload. The header checksum at byte 4 is left
  // out because it covers the sequence byte, and the final two checksum bytes are skipped as well.
  EXPECT_TRUE(std::equal(first.begin() + 5, first.end() - 2, again.begin() + 5));
}

// The family rules the client's router and the virtual arm both go by, on records of each family
// and on the ids at the families' edges.
TEST(CommandFamilies, ClassifyRecordsAndEdges) {
  struct Case {
    uint16_t cmd;
    bool telemetry;
    bool request_family;
    bool request;
    bool streaming;
  };
  // No row belongs to more than one of telemetry, request family and streaming, and a response is
  // in the request family without being a request. Ids such as 0x60FF and 0x62FF have no record
  // named here: the number alone decides.
  const Case cases[] = {
      {ArmStatus::cmd, true, false, false, false},
      {MotorFeedbackArray::cmd, true, false, false, false},
      {0x60FF, true, false, false, false},
      {SetMitLimitRequestPacket::cmd, false, true, true, false},
      {SetMitLimitResponsePacket::cmd, false, true, false, false},
      {ClearFaultsRequestPacket::cmd, false, true, true, false},
      {GetMotorFeedbackResponsePacket::cmd, false, true, false, false},
      {0x62FF, false, true, true, false},
      {JointCommandPacket::cmd, false, false, false, true},
      {EmergencyStopPacket::cmd, false, false, false, true},
      {AckPacket::cmd, false, false, false, false},
      {0x5F01, false, false, false, false},
      {0x6401, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(is_telemetry_command(c.cmd), c.telemetry);
    EXPECT_EQ(in_request_family(c.cmd), c.request_family);
    EXPECT_EQ(is_request_command(c.cmd), c.request);
    EXPECT_EQ(is_streaming_command(c.cmd), c.streaming);
  }
}

TEST(FirmwareNames, ControlModesAndFirmwareModes) {
  // Names must match whole and in lower case: "velocity" is not taken for "vel", nor "mi" for
  // "mit".
  const std::pair<std::string_view, std::optional<MotorControlMode>> modes[] = {
      {"mit", MotorControlMode::MIT}, {"posvel", MotorControlMode::POSVEL},
      {"vel", MotorControlMode::VEL}, {"hybrid", MotorControlMode::HYBRID},
      {"MIT", std::nullopt},          {"velocity", std::nullopt},
      {"mi", std::nullopt},           {"", std::nullopt},
  };
  for (const auto& [name, mode] : modes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(motorControlModeNamed(name), mode);
  }
  EXPECT_EQ(firmwareModeName(uint8_t(FirmwareMode::Idle)), "idle");
  EXPECT_EQ(firmwareModeName(uint8_t(FirmwareMode::EmergencyStop)), "emergency stop");
  EXPECT_EQ(firmwareModeName(4), "unknown (4)");
  EXPECT_EQ(firmwareModeName(255), "unknown (255)");
}

TEST(RecordDecoding, MotorFeedbackFlags) {
  struct Case {
    uint8_t flags;
    uint8_t joint_id;
    uint8_t device_status;
    bool enabled;
  };
  // The low three bits are the joint, the next four the device status, the top bit the enabled
  // flag. 0x8A is 1 0001 010: enabled, status 1, joint 2.
  const Case cases[] = {{0x8A, 2, 1, true}, {0x06, 6, 0, false}, {0x7F, 7, 15, false}, {0x80, 0, 0, true}};
  for (const Case& c : cases) {
    MotorFeedback feedback{};
    feedback.flags = c.flags;
    EXPECT_EQ(feedback.joint_id(), c.joint_id) << int(c.flags);
    EXPECT_EQ(feedback.device_status(), c.device_status) << int(c.flags);
    EXPECT_EQ(feedback.enabled(), c.enabled) << int(c.flags);
  }
}

// The record is read straight from the dispatched payload bytes.
TEST(RecordDecoding, ArmStatusFromWireBytes) {
  const Bytes payload = testing::pattern(sizeof(ArmStatus));
  // Starts zeroed, so if the parser dispatched nothing the mode check below would fail.
  ArmStatus status{};
  CatalogueFrameParser parser;
  const Bytes frame = testing::raw_frame(ArmStatus::cmd, payload);
  parser.feed(frame.data(), frame.size(), [&](uint16_t, const uint8_t* data, size_t len) {
    ASSERT_EQ(len, sizeof status);
    std::memcpy(&status, data, len);
  });

  // Payload byte i holds i + 1, so each expected value reveals its offset: seq is read
  // little-endian from bytes 4 to 7, which hold 05 06 07 08, and the timestamp from bytes 8 to 15.
  EXPECT_EQ(status.mode, 0x01);
  EXPECT_EQ(status.seq, 0x08070605u);
  EXPECT_EQ(status.timestamp_us, 0x100F0E0D0C0B0A09u);
  GripperStatus gripper;
  std::memcpy(&gripper, payload.data() + 100, sizeof gripper);
  EXPECT_EQ(std::memcmp(&status.gripper, &gripper, sizeof gripper), 0);
  EXPECT_EQ(status.gripper.enabled, payload[116]);
  float q0;
  std::memcpy(&q0, payload.data() + 16, sizeof q0);
  // Compares the bytes, not the float values, so the result does not depend on what number the
  // pattern happens to form.
  EXPECT_EQ(std::memcmp(&status.q[0], &q0, sizeof q0), 0);
}

TEST(RecordDecoding, ControlModeRequestBytes) {
  const SetMotorControlModeRequestPacket request{7, 3, uint8_t(MotorControlMode::HYBRID)};
  // Six bytes with no padding: the request id as four little-endian bytes, then one byte each for
  // 3 and the mode.
  EXPECT_EQ(bytes_of(request), (Bytes{0x07, 0x00, 0x00, 0x00, 0x03, 0x04}));
}

TEST(RecordDecoding, FeedbackResponseCarriesAFeedbackArray) {
  const Bytes payload = testing::pattern(sizeof(GetMotorFeedbackResponsePacket), 0x40);
  GetMotorFeedbackResponsePacket response;
  std::memcpy(&response, payload.data(), payload.size());
  MotorFeedbackArray array;
  std::memcpy(&array, payload.data() + 4, sizeof array);

  EXPECT_EQ(response.request_id, 0x43424140u);
  EXPECT_EQ(std::memcmp(&response.feedback, &array, sizeof array), 0);
  EXPECT_EQ(array.motors[0].flags, 0x44);
  // Motor entries follow the four-byte request id at a stride of 17 bytes with flags first, so
  // entry 6 begins at 4 + 102 = 106. Any padding between entries would shift it.
  EXPECT_EQ(array.motors[6].flags, payload[4 + 6 * 17]);
}

}  // namespace
}  // namespace movrek::usb
