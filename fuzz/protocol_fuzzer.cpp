// Arbitrary bytes through the receive ring, the parser and the routing of a
// stack with handlers and pending requests, interleaved with worker cycles on a
// manual clock. Any broken invariant traps; the sanitizers catch the rest.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_input.hpp"
#include "protocol/catalogue.hpp"
#include "protocol/frame_parser.hpp"
#include "protocol/protocol_stack.hpp"

namespace {

using namespace movrek::usb;

// Time moves only when a tick operation advances current, so time-outs depend on the input alone
// and a failing input replays identically.
struct FuzzClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<FuzzClock>;
  static inline time_point current{};
  static time_point now() { return current; }
};

using Stack = CatalogueStack<FuzzClock>;

// A trap stays active in builds that define NDEBUG, where assert would vanish.
void check(bool invariant) {
  if (!invariant) __builtin_trap();
}

void register_request(Stack& stack, uint32_t id) {
  const fuzz::RequestKind& kind = fuzz::request_kind_of(id);
  uint8_t payload[kMaxPayload] = {};
  // The id leads the payload, as in the frames the corpus generator builds.
  std::memcpy(payload, &id, sizeof id);
  const size_t len = PacketCatalogue::size_of(kind.request_cmd);
  const size_t response_len = PacketCatalogue::size_of(kind.response_cmd);
  stack.session().register_pending(
      id, kind.request_cmd, kind.response_cmd, payload, len,
      [response_len](const uint8_t* data, size_t n) { check(data != nullptr && n == response_len); },
      [](SessionError e) { check(e == SessionError::Timeout); }, std::chrono::milliseconds(100), 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The clock is static and outlives a call, so it is reset along with the new stack; otherwise
  // one input's ticks would shift the next one's time.
  FuzzClock::current = {};
  auto stack = std::make_unique<Stack>(Stack::Config{});

  // Every frame the stack writes must itself parse as exactly one catalogue frame.
  CatalogueFrameParser written_frames;
  // The writer captures this by reference, so each tick can change its answer.
  bool writer_accepts = true;
  stack->set_writer([&](const uint8_t* frame, size_t len) {
    size_t parsed = 0;
    written_frames.feed(frame, len, [&](uint16_t cmd, const uint8_t*, size_t n) {
      check(n == PacketCatalogue::size_of(cmd));
      ++parsed;
    });
    // An empty buffer afterwards rules out trailing bytes. The check comes before the answer, so
    // refused frames are verified too.
    check(parsed == 1 && written_frames.buffered() == 0);
    return writer_accepts;
  });
  const auto handler = [](uint16_t cmd, uint32_t, const uint8_t* payload, size_t len) {
    check(payload != nullptr && len == PacketCatalogue::size_of(cmd));
  };
  for (uint16_t cmd : {ArmStatus::cmd, GripperStatus::cmd, HomeDoneRequestPacket::cmd,
                       EmergencyStopPacket::cmd, SetMitLimitRequestPacket::cmd})
    stack->set_handler(cmd, handler);

  uint8_t chunk[256];
  // No increment here: the operation byte and the receive branch advance at.
  for (size_t at = 0; at < size;) {
    const uint8_t op = data[at++];
    if (op <= fuzz::kLastReceiveOp) {
      // A chunk cut short by the end of the input shrinks to what is left: 0x05 followed by two
      // bytes pushes two, and as the last byte it pushes none.
      const size_t n = std::min<size_t>(op + 1, size - at);
      stack->rx_push(std::span(data + at, n));
      at += n;
      while (size_t got = stack->rx_pop(chunk, sizeof chunk)) stack->feed(chunk, got);
    } else if (op <= fuzz::kLastTickOp) {
      // 0xC3 advances 100 ms. The clock moves before poll, so time-outs reached by this step are
      // visible in the same cycle.
      FuzzClock::current += std::chrono::milliseconds(25) * (op - fuzz::kLastReceiveOp);
      writer_accepts = (op & 1) == 0;
      stack->admit_waiting();
      // What poll returns is queued before transmit_one, which makes it available to this cycle's
      // single transmission.
      for (const auto& r : stack->session().poll()) stack->enqueue_pending_frame(r.cmd, r.payload, r.len);
      stack->transmit_one();
    } else {
      register_request(*stack, fuzz::request_id_of(op));
    }
    // Checked after every operation, so a trap points to the operation that broke the bound.
    check(stack->tx_queue_size() <= 16);
    check(stack->session().in_flight() <= 1);
    check(stack->session().in_flight() <= stack->session().pending_count());
  }
  // Each push is at most 192 bytes and is drained before the next operation, so the ring has no
  // reason to drop a chunk.
  check(stack->rx_dropped_chunks() == 0);
  return 0;
}
