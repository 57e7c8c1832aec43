// Writes a seed corpus for protocol_fuzzer: short scripts of valid frames of
// several kinds, requests, answers, acknowledgements and worker cycles.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "protocol/catalogue.hpp"
#include "protocol/frame.hpp"

namespace {

using namespace movrek::usb;
using Script = std::vector<uint8_t>;

// Encodes bytes as receive operations, whose leading byte is the chunk length minus one and so
// carries at most 192 bytes. 200 bytes become 0xBF with 192 bytes, then 0x07 with 8; an empty
// vector adds nothing.
void receive(Script& script, const std::vector<uint8_t>& bytes) {
  for (size_t at = 0; at < bytes.size(); at += fuzz::kMaxReceiveChunk) {
    const size_t n = std::min(fuzz::kMaxReceiveChunk, bytes.size() - at);
    script.push_back(uint8_t(n - 1));
    script.insert(script.end(), bytes.begin() + at, bytes.begin() + at + n);
  }
}

// A frame of cmd whose payload starts with request_id (when given) and is zero after it.
std::vector<uint8_t> frame(uint16_t cmd, uint32_t request_id = 0, size_t length = 0) {
  // A length of 0 selects the catalogue's size for cmd; any other value sets the payload size
  // outright.
  std::vector<uint8_t> payload(length ? length : PacketCatalogue::size_of(cmd), 0);
  // The bound keeps the copy inside payloads shorter than the four-byte id, such as the three-byte
  // one in seed 4.
  std::memcpy(payload.data(), &request_id, std::min(payload.size(), sizeof request_id));
  std::vector<uint8_t> out(payload.size() + kFrameOverhead);
  build_frame(cmd, payload.data(), payload.size(), 0, out.data());
  return out;
}

// Only ids 1 to 16 fit: they map to 0xF0 to 0xFF, while 17 would wrap to 0x00 and read as a
// receive.
void request(Script& script, uint32_t id) {
  script.push_back(uint8_t(fuzz::kLastTickOp + id));
}
// Steps run from 1 to 48, 25 ms each. They also decide the writer's answer: odd steps give an even
// operation byte, which accepts the frame (1 is 0xC0), and even steps refuse it (2 is 0xC1).
void tick(Script& script, uint8_t steps) {
  script.push_back(uint8_t(fuzz::kLastReceiveOp + steps));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  std::vector<Script> scripts(6);

  receive(scripts[0], frame(ArmStatus::cmd));
  receive(scripts[0], frame(GripperStatus::cmd));
  receive(scripts[0], {0x00, 0x11, 0xA5, 0xA5});
  receive(scripts[0], frame(ArmStatus::cmd, 0, 100));

  // Taken modulo the six request kinds, ids 1 to 6 reach each kind once. Every request gets a
  // cycle with an accepting writer, then a response carrying its own id, before the next is
  // registered.
  for (uint32_t id = 1; id <= 6; ++id) {
    Script& s = scripts[1];
    request(s, id);
    tick(s, 1);
    receive(s, frame(fuzz::request_kind_of(id).response_cmd, id));
  }

  request(scripts[2], 1);
  tick(scripts[2], 1);
  receive(scripts[2], frame(AckPacket::cmd, 1));
  // Six cycles of 100 ms each, all with a refusing writer, follow the acknowledgement; no response
  // arrives in this script.
  for (int i = 0; i < 6; ++i) tick(scripts[2], 4);

  // The same frame with the same id arrives twice before a worker cycle runs. The first cycle then
  // refuses writes and the second accepts them.
  receive(scripts[3], frame(HomeDoneRequestPacket::cmd, 5));
  receive(scripts[3], frame(HomeDoneRequestPacket::cmd, 5));
  receive(scripts[3], frame(SetMitLimitRequestPacket::cmd, 9));
  tick(scripts[3], 2);
  tick(scripts[3], 1);

  receive(scripts[4], frame(EmergencyStopPacket::cmd));
  receive(scripts[4], frame(MotorFeedbackArray::cmd));
  receive(scripts[4], frame(0x6302, 0, 3));
  receive(scripts[4], frame(SetZeroResponsePacket::cmd, 2, 4));

  // Both requests are registered before the first cycle, so two are pending together.
  request(scripts[5], 2);
  request(scripts[5], 3);
  tick(scripts[5], 1);
  receive(scripts[5], frame(SetZeroResponsePacket::cmd, 2));
  receive(scripts[5], frame(SetZeroResponsePacket::cmd, 2));
  tick(scripts[5], 2);
  receive(scripts[5], frame(ClearFaultsResponsePacket::cmd, 3));

  for (size_t i = 0; i < scripts.size(); ++i) {
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(i);
    FILE* file = std::fopen(path.c_str(), "wb");
    // fopen does not create the directory, so it must exist. A failure ends the run but leaves the
    // seeds already written.
    if (file == nullptr || std::fwrite(scripts[i].data(), 1, scripts[i].size(), file) != scripts[i].size()) {
      std::perror(path.c_str());
      return 1;
    }
    std::fclose(file);
  }
  return 0;
}
