// The fuzzer's input language, shared with the corpus generator. An input is a
// sequence of operations, each led by one byte:
//   0x00-0xBF  receive: the next (op + 1) bytes arrive from the port as one chunk
//   0xC0-0xEF  tick: the clock advances (op - 0xBF) x 25 ms, then one worker cycle
//              runs; the writer accepts the cycle's frame when op is even
//   0xF0-0xFF  request: the host registers request id (op - 0xEF), one of the
//              request kinds below chosen by the id
#pragma once

#include <cstddef>
#include <cstdint>

#include "movrek/usb/packets.hpp"

namespace movrek::usb::fuzz {

inline constexpr uint8_t kLastReceiveOp = 0xBF;
inline constexpr uint8_t kLastTickOp = 0xEF;
inline constexpr size_t kMaxReceiveChunk = kLastReceiveOp + 1;

struct RequestKind {
  uint16_t request_cmd;
  uint16_t response_cmd;
};

inline constexpr RequestKind kRequestKinds[] = {
    {HomeAllRequestPacket::cmd, HomeAllResponsePacket::cmd},
    {SetZeroRequestPacket::cmd, SetZeroResponsePacket::cmd},
    {ClearFaultsRequestPacket::cmd, ClearFaultsResponsePacket::cmd},
    {UsbSessionStartRequestPacket::cmd, UsbSessionStartResponsePacket::cmd},
    {GetMotorFeedbackRequestPacket::cmd, GetMotorFeedbackResponsePacket::cmd},
    {SetMotorControlModeRequestPacket::cmd, SetMotorControlModeResponsePacket::cmd},
};

constexpr uint32_t request_id_of(uint8_t op) {
  return uint32_t(op - kLastTickOp);
}
constexpr const RequestKind& request_kind_of(uint32_t id) {
  return kRequestKinds[id % std::size(kRequestKinds)];
}

}  // namespace movrek::usb::fuzz
