// The resynchronising parser: noise, broken headers and checksums, short and long
// payloads, frames split across chunks and across the two buffer regions.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "movrek/usb/packets.hpp"
#include "protocol/frame_parser.hpp"
#include "protocol/protocol_stack.hpp"
#include "protocol_test_support.hpp"

namespace movrek::usb {
namespace {

using testing::Bytes;
using testing::concat;
using testing::frame_of;
using testing::pattern;
using testing::raw_frame;

struct Dispatched {
  uint16_t cmd;
  Bytes payload;
  bool operator==(const Dispatched&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Dispatched& d) {
  return os << std::hex << "0x" << d.cmd << std::dec << " [" << d.payload.size() << " bytes]";
}

struct Recorder {
  CatalogueFrameParser parser;
  std::vector<Dispatched> frames;

  void feed(const Bytes& bytes) {
    parser.feed(bytes.data(), bytes.size(), [this](uint16_t cmd, const uint8_t* data, size_t len) {
      frames.push_back({cmd, Bytes(data, data + len)});
    });
  }
};

Bytes zero_extended(Bytes payload, size_t size) {
  payload.resize(size, 0);
  return payload;
}

// A header that passes its checksum but announces `length` payload bytes.
Bytes header_only(uint16_t length) {
  Bytes h = {kFrameStart, uint8_t(length & 0xFF), uint8_t(length >> 8), 0x00, 0x00, 0x01, 0x60};
  h[4] = crc8_header(h.data());
  return h;
}

const Bytes kStop = frame_of(EmergencyStopPacket{0});
const Dispatched kStopSeen{EmergencyStopPacket::cmd, {0}};
const Bytes kStatusPayload = pattern(sizeof(ArmStatus));
const Bytes kStatus = raw_frame(ArmStatus::cmd, kStatusPayload);
const Dispatched kStatusSeen{ArmStatus::cmd, kStatusPayload};

Bytes corrupted(Bytes frame, size_t at) {
  frame[at] ^= 0x10;
  return frame;
}

struct StreamCase {
  const char* name;
  Bytes stream;
  std::vector<Dispatched> expected;
};

class ParserStream : public ::testing::TestWithParam<StreamCase> {};

// Every case is fed whole and one byte at a time; the result must not depend on chunking.
TEST_P(ParserStream, DispatchesExactlyTheValidFrames) {
  const StreamCase& c = GetParam();
  Recorder whole;
  whole.feed(c.stream);
  EXPECT_EQ(whole.frames, c.expected);

  Recorder bytewise;
  for (uint8_t b : c.stream) bytewise.feed({b});
  EXPECT_EQ(bytewise.frames, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParserStream,
    ::testing::Values(
        StreamCase{"two_frames_in_order", concat({kStatus, kStop}), {kStatusSeen, kStopSeen}},
        StreamCase{"noise_before_frame", concat({{0x00, 0x11, 0x22}, kStop}), {kStopSeen}},
        StreamCase{"double_start_byte", concat({{0xA5}, kStop}), {kStopSeen}},
        StreamCase{"length_200_costs_one_byte", concat({header_only(200), kStop}), {kStopSeen}},
        StreamCase{"length_128_rejected_despite_checksum", concat({header_only(128), kStop}), {kStopSeen}},
        StreamCase{"corrupted_payload_byte", concat({corrupted(kStatus, 50), kStop}), {kStopSeen}},
        StreamCase{
            "corrupted_checksum_byte", concat({corrupted(kStatus, kStatus.size() - 1), kStop}), {kStopSeen}},
        StreamCase{"corrupted_command_id", concat({corrupted(kStatus, 5), kStop}), {kStopSeen}},
        StreamCase{"unknown_command_id_consumed", concat({raw_frame(0x6302, {1, 2}), kStop}), {kStopSeen}},
        StreamCase{"short_arm_status_zero_extended",
                   raw_frame(ArmStatus::cmd, pattern(100)),
                   {{ArmStatus::cmd, zero_extended(pattern(100), 120)}}},
        StreamCase{"short_set_zero_response_zero_extended",
                   raw_frame(SetZeroResponsePacket::cmd, {9, 0, 0, 0}),
                   {{SetZeroResponsePacket::cmd, {9, 0, 0, 0, 0}}}},
        StreamCase{"empty_payload_zero_extended",
                   concat({raw_frame(GripperStatus::cmd, {}), kStop}),
                   {{GripperStatus::cmd, Bytes(20, 0)}, kStopSeen}},
        StreamCase{"long_payload_cut",
                   raw_frame(EmergencyStopPacket::cmd, pattern(127, 7)),
                   {{EmergencyStopPacket::cmd, {7}}}},
        // Only the 20 bytes of noise before the frame get dropped: the frame's own
        // A5 inside a payload is never mistaken for a start once the frame is consumed.
        StreamCase{"start_bytes_inside_payload",
                   concat({Bytes(20, 0x5A), raw_frame(ArmStatus::cmd, Bytes(120, 0xA5)), kStop}),
                   {{ArmStatus::cmd, Bytes(120, 0xA5)}, kStopSeen}},
        // The cut frame holds back what follows until its checksum can be checked.
        StreamCase{"truncated_frame_then_valid_frames",
                   concat({Bytes(kStatus.begin(), kStatus.begin() + 60), kStop, kStatus}),
                   {kStopSeen, kStatusSeen}}),
    [](const auto& info) { return info.param.name; });

TEST(FrameParser, FrameInThreeChunksDispatchedWithTheLastByte) {
  Recorder r;
  r.feed(Bytes(kStatus.begin(), kStatus.begin() + 3));
  r.feed(Bytes(kStatus.begin() + 3, kStatus.begin() + 80));
  EXPECT_TRUE(r.frames.empty());
  r.feed(Bytes(kStatus.begin() + 80, kStatus.end()));
  EXPECT_EQ(r.frames, std::vector<Dispatched>{kStatusSeen});
  EXPECT_EQ(r.parser.buffered(), 0u);
}

// Input longer than one receive chunk is taken in pieces rather than discarded.
TEST(FrameParser, InputLongerThanAChunkIsNotLost) {
  Bytes stream;
  for (int i = 0; i < 20; ++i) stream = concat({stream, kStatus});
  Recorder r;
  r.feed(stream);
  EXPECT_EQ(r.frames.size(), 20u);
}

// A frame that straddles the end of the buffer and its start: region A at the
// end, region B at offset 0, zero-extension through the local buffer.
TEST(FrameParser, FramesStraddlingBothRegions) {
  const Bytes short_status = raw_frame(ArmStatus::cmd, pattern(110, 3));
  for (size_t lead = 0; lead < 256; ++lead) {
    Recorder r;
    // Seven 129-byte frames bring region A near the end of the 1024 bytes.
    for (int i = 0; i < 7; ++i) r.feed(kStatus);
    const Bytes stream = concat({Bytes(lead, 0x00), short_status, kStatus, kStop});
    for (size_t at = 0; at < stream.size(); at += 200)
      r.feed(Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + 200)));
    ASSERT_EQ(r.frames.size(), 10u) << "lead " << lead;
    EXPECT_EQ(r.frames[7].payload, zero_extended(pattern(110, 3), 120)) << "lead " << lead;
    EXPECT_EQ(r.frames[8], kStatusSeen) << "lead " << lead;
    EXPECT_EQ(r.frames[9], kStopSeen) << "lead " << lead;
  }
}

// Thousands of random frames of every catalogue type, with short and long
// payloads, separated by noise without a start byte, pushed through the receive
// ring in random chunk sizes: each is dispatched once, in order, at catalogue size.
TEST(FrameParser, RandomStreamThroughRingIsDispatchedInOrder) {
  using Stack = CatalogueStack<testing::ManualClock>;
  const uint16_t ids[] = {0x6FF0, 0x6103, 0x6104, 0x6105, 0x6106, 0x6215, 0x6216, 0x6107, 0x6108, 0x6109,
                          0x610A, 0x6201, 0x6202, 0x6203, 0x6204, 0x6205, 0x6206, 0x6207, 0x6208, 0x6209,
                          0x620A, 0x620B, 0x620C, 0x620D, 0x620E, 0x620F, 0x6210, 0x6211, 0x6212, 0x6213,
                          0x6214, 0x6301, 0x6303, 0x6305, 0x6306, 0x6307, 0x6308, 0x6001, 0x6002, 0x6003};
  std::mt19937 rng(12345);
  auto uniform = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };

  Bytes stream;
  std::vector<Dispatched> expected;
  for (int i = 0; i < 5000; ++i) {
    const uint16_t cmd = ids[uniform(0, std::size(ids) - 1)];
    const size_t size = PacketCatalogue::size_of(cmd);
    // Mostly the catalogue size; sometimes shorter or longer, which the parser evens out.
    const size_t length = uniform(0, 9) == 0 ? uniform(0, kMaxPayload) : size;
    Bytes payload(length);
    for (uint8_t& b : payload) b = uint8_t(uniform(0, 255));
    const Bytes frame = raw_frame(cmd, payload, uint8_t(i));
    stream.insert(stream.end(), frame.begin(), frame.end());
    payload.resize(size, 0);
    expected.push_back({cmd, payload});
    for (size_t noise = uniform(0, 12); noise > 0; --noise) stream.push_back(uint8_t(uniform(0, 0xA4)));
  }

  // Most ids are routed to the session or not at all, so the parser's output is
  // watched by replacing this thread's packet callback; the stack's destructor clears it.
  auto stack = std::make_unique<Stack>(Stack::Config{});
  static std::vector<Dispatched> seen;
  seen.clear();
  ProtocolDispatch::on_packet() = [](uint16_t cmd, const void* data, size_t len) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    seen.push_back({cmd, Bytes(bytes, bytes + len)});
  };

  uint8_t chunk[256];
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min(stream.size() - at, uniform(1, 256));
    stack->rx_push(std::span(stream.data() + at, n));
    at += n;
    while (size_t got = stack->rx_pop(chunk, uniform(1, 256))) stack->feed(chunk, got);
  }

  EXPECT_EQ(stack->rx_dropped_chunks(), 0u);
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(seen[i], expected[i]) << "frame " << i;
}

}  // namespace
}  // namespace movrek::usb
