// Frame layout: A5 | len lo | len hi | seq | crc8(0..3) | cmd lo | cmd hi | payload | crc16 lo | crc16 hi.
// No escaping: receivers find boundaries by the start byte plus the header checksum.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crc.hpp"

namespace movrek::usb {

inline constexpr uint8_t kFrameStart = 0xA5;
inline constexpr size_t kFrameHeaderSize = 7;
inline constexpr size_t kFrameOverhead = 9;  // header plus the trailing CRC-16
inline constexpr size_t kMaxPayload = 127;
inline constexpr size_t kMaxFrameSize = kMaxPayload + kFrameOverhead;

constexpr uint8_t crc8(const uint8_t* data, size_t len, uint8_t init = 0xFF) {
  return crc_utils::calculate_crc<uint8_t, 0x31, true, true, 0x00>(data, len, init);
}

constexpr uint16_t crc16(const uint8_t* data, size_t len, uint16_t init = 0xFFFF) {
  return crc_utils::calculate_crc<uint16_t, 0x1021, true, true, 0x0000>(data, len, init);
}

// Continues a frame checksum over more bytes: with reflection on both sides and
// no final exclusive-or, the result of crc16() is the register itself.
constexpr uint16_t crc16_update(uint16_t crc, const uint8_t* data, size_t len) {
  return crc_utils::update_crc<uint16_t, 0x1021, true>(crc, data, len);
}

constexpr uint8_t crc8_header(const uint8_t* header4) {
  return crc8(header4, 4);
}

namespace detail {
constexpr uint8_t kCheckText[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
}
static_assert(crc8(detail::kCheckText, 9) == 0x0B);
static_assert(crc8(detail::kCheckText, 9, 0x00) == 0xA1);
static_assert(crc16(detail::kCheckText, 9) == 0x6F91);
static_assert(crc16_update(crc16(detail::kCheckText, 4), detail::kCheckText + 4, 5) == 0x6F91);
static_assert(crc16(&kFrameStart, 1) == 0xFD20);
static_assert(crc_utils::crc_lookup_table<uint8_t, 0x31, true>[1] == 0x5E);
static_assert(crc_utils::crc_lookup_table<uint16_t, 0x1021, true>[1] == 0x1189);

// Writes n + 9 bytes to out and returns n + 9. The caller guarantees n is the
// catalogue size of cmd_id and that out holds n + 9 bytes.
inline size_t build_frame(uint16_t cmd_id, const uint8_t* payload, size_t n, uint8_t seq, uint8_t* out) {
  out[0] = kFrameStart;
  out[1] = uint8_t(n & 0xFF);
  out[2] = uint8_t(n >> 8);
  out[3] = seq;
  out[4] = crc8_header(out);
  out[5] = uint8_t(cmd_id & 0xFF);
  out[6] = uint8_t(cmd_id >> 8);
  if (n > 0) std::memcpy(out + kFrameHeaderSize, payload, n);
  const uint16_t c = crc16(out, kFrameHeaderSize + n);
  out[kFrameHeaderSize + n] = uint8_t(c & 0xFF);
  out[kFrameHeaderSize + n + 1] = uint8_t(c >> 8);
  return n + kFrameOverhead;
}

template <class Packet>
using FrameBytes = std::array<uint8_t, sizeof(Packet) + kFrameOverhead>;

// Frames one packet record, for senders that write a whole frame at once.
template <class Packet>
FrameBytes<Packet> frame_packet(const Packet& packet, uint8_t seq = 0) {
  FrameBytes<Packet> frame;
  build_frame(Packet::cmd, reinterpret_cast<const uint8_t*>(&packet), sizeof(Packet), seq, frame.data());
  return frame;
}

}  // namespace movrek::usb
