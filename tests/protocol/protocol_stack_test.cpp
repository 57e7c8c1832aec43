// The protocol stack: routing by command id, acknowledgement and repeat screening
// of the firmware's requests, the transmit queue, the receive ring and the
// per-thread binding.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "movrek/usb/packets.hpp"
#include "protocol/protocol_stack.hpp"
#include "protocol_test_support.hpp"

namespace movrek::usb {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::bytes_of;
using testing::frame_of;
using testing::ManualClock;
using testing::raw_frame;
using Stack = CatalogueStack<ManualClock>;

// One call of a handler as the tests compare it. The payload is reduced to its length, and
// request_id is 0 for frames that carry no request, such as telemetry.
struct HandlerCall {
  uint16_t cmd;
  uint32_t request_id;
  size_t len;
  bool operator==(const HandlerCall&) const = default;
};

// Lets a failed comparison print readable calls. std::hex stays set on a stream, so std::dec has
// to follow the command or the id and the length would come out in hex as well.
std::ostream& operator<<(std::ostream& os, const HandlerCall& c) {
  return os << std::hex << "{0x" << c.cmd << std::dec << ", id " << c.request_id << ", " << c.len
            << " bytes}";
}

// The command id sits behind the five header bytes, low byte first: 03 63 gives 0x6303. The frame
// must have at least seven bytes.
uint16_t frame_cmd(const Bytes& frame) {
  return uint16_t(frame[5] | frame[6] << 8);
}

// Runs a stack on the test's own thread and on a clock that moves when a test advances it.
// Incoming bytes go through receive(), outgoing frames leave through flush() or cycle() and end up
// in written, and handlers installed by handle() log into calls.
class StackTest : public ::testing::Test {
 protected:
  // Also called in mid-test to start over with a new stack and the clock at zero; calls and
  // written keep their contents then. The new stack is built and bound to this thread before the
  // old one is destroyed, so this relies on a destructor that leaves a newer binding alone.
  void SetUp() override {
    ManualClock::reset();
    stack = std::make_unique<Stack>(config);
    stack->set_writer([this](const uint8_t* data, size_t len) {
      // Returning false plays a link that takes nothing: the stack keeps the frame queued, and
      // nothing is recorded.
      if (!writer_accepts) return false;
      written.emplace_back(data, data + len);
      return true;
    });
  }

  void handle(uint16_t cmd) {
    stack->set_handler(cmd, [this](uint16_t c, uint32_t id, const uint8_t*, size_t len) {
      calls.push_back({c, id, len});
    });
  }

  // The worker's receive step, with the I/O thread's chunks pushed just before it.
  void receive(const Bytes& bytes) {
    uint8_t chunk[256];
    // Each piece is drained before the next one is pushed, so input of any length passes through
    // without filling the ring and losing a chunk.
    for (size_t at = 0; at < bytes.size(); at += 256) {
      stack->rx_push(std::span(bytes.data() + at, std::min<size_t>(256, bytes.size() - at)));
      while (size_t n = stack->rx_pop(chunk, sizeof chunk)) stack->feed(chunk, n);
    }
  }

  // Needs writer_accepts to be true: a refused frame stays in the queue, and this loop would not
  // end.
  void flush() {
    while (stack->tx_queue_size() > 0) stack->transmit_one();
  }

  // Registers the request without sending it; that takes a cycle(). The 500ms is the wait before a
  // retransmission. Without on_ok the answer goes unobserved, and there is no failure callback.
  void register_home_all(uint32_t id, std::function<void(const uint8_t*, size_t)> on_ok = nullptr) {
    const Bytes payload = bytes_of(HomeAllRequestPacket{id, 0});
    stack->session().register_pending(id, HomeAllRequestPacket::cmd, HomeAllResponsePacket::cmd,
                                      payload.data(), payload.size(), std::move(on_ok), nullptr, 500ms, 3);
  }

  // Admission, retransmissions and one write: the worker's cycle after the receive step.
  void cycle() {
    // Admission comes before poll(), so a request registered just before the call goes out in the
    // same cycle. There is one write per cycle, so further frames wait in the queue for later
    // ones.
    stack->admit_waiting();
    for (const auto& r : stack->session().poll()) stack->enqueue_pending_frame(r.cmd, r.payload, r.len);
    stack->transmit_one();
  }

  Stack::Config config{};
  std::unique_ptr<Stack> stack;
  std::vector<HandlerCall> calls;
  std::vector<Bytes> written;
  bool writer_accepts = true;
};

struct RoutingCase {
  const char* name;
  Bytes frame;
  std::vector<HandlerCall> expected_calls;
  size_t expected_acks;
};

// StackTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class Routing : public StackTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(Routing, ReachesTheRightPlace) {
  // HomeDone (0x620D) has a handler here, so when the case with request id 0 expects no call, the
  // silence comes from the stack and not from a missing handler.
  for (uint16_t cmd : {0x6001, 0x6002, 0x6003, 0x6103, 0x6202, 0x620D, 0x6303}) handle(cmd);
  receive(GetParam().frame);
  EXPECT_EQ(calls, GetParam().expected_calls);
  // An acknowledgement is queued while the frame is received and reaches written when the queue is
  // flushed, so the count has to come after this.
  flush();
  EXPECT_EQ(written.size(), GetParam().expected_acks);
  for (const Bytes& ack : written) EXPECT_EQ(frame_cmd(ack), AckPacket::cmd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Routing,
    ::testing::Values(
        RoutingCase{"arm_status_to_handler", frame_of(ArmStatus{}), {{0x6001, 0, 120}}, 0},
        RoutingCase{"gripper_status_to_handler", frame_of(GripperStatus{}), {{0x6003, 0, 20}}, 0},
        RoutingCase{
            "short_arm_status_zero_extended", raw_frame(0x6001, Bytes(100, 1)), {{0x6001, 0, 120}}, 0},
        RoutingCase{"motor_feedback_array_discarded", frame_of(MotorFeedbackArray{}), {}, 0},
        RoutingCase{
            "streaming_family_never_acknowledged", frame_of(EmergencyStopPacket{}), {{0x6303, 0, 1}}, 0},
        RoutingCase{
            "home_done_acknowledged_and_handled", frame_of(HomeDoneRequestPacket{5, 0}), {{0x620D, 5, 5}}, 1},
        RoutingCase{"request_without_id_ignored", frame_of(HomeDoneRequestPacket{0, 0}), {}, 0},
        RoutingCase{
            "request_of_another_family", frame_of(SetMitLimitRequestPacket{9, {}}), {{0x6103, 9, 13}}, 1},
        RoutingCase{
            "request_without_handler_still_acknowledged", frame_of(ClearErrorRequestPacket{4, 0}), {}, 1},
        RoutingCase{
            "response_goes_to_the_session_not_a_handler", frame_of(HomeAllResponsePacket{3, 0}), {}, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(StackTest, ResponsesReachTheSession) {
  Bytes seen;
  // The request must be sent before its answer is fed in: cycle() admits it and writes the one
  // frame checked below. The callback then runs inside receive(), which is why seen can be checked
  // straight afterwards.
  register_home_all(8, [&](const uint8_t* data, size_t len) { seen.assign(data, data + len); });
  cycle();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(frame_cmd(written[0]), HomeAllRequestPacket::cmd);

  receive(raw_frame(HomeAllResponsePacket::cmd, {0, 0, 0, 0, 0}));  // request id 0: no id, discarded
  EXPECT_TRUE(seen.empty());
  receive(raw_frame(HomeAllResponsePacket::cmd, {8, 0, 0, 0}));  // one byte short
  EXPECT_EQ(seen, (Bytes{8, 0, 0, 0, 0})) << "zero-extended: status reads as 0";
  EXPECT_EQ(stack->session().pending_count(), 0u);
}

TEST_F(StackTest, FirmwareRequestAcknowledgedAndScreenedForRepeats) {
  handle(HomeDoneRequestPacket::cmd);
  handle(ClearErrorRequestPacket::cmd);
  uint8_t scratch[kMaxFrameSize];
  size_t scratch_len;
  // Five encodes use up sequences 0 to 4, so the first acknowledgement carries 5 and equals the
  // golden acknowledgement frame byte for byte.
  for (int i = 0; i < 5; ++i) stack->serialize_raw_to_frame(0x6303, Bytes{0}.data(), 1, scratch, scratch_len);

  const Bytes home_done = frame_of(HomeDoneRequestPacket{1, 0});
  receive(home_done);
  flush();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], (Bytes{0xA5, 0x07, 0x00, 0x05, 0x86, 0xF0, 0x6F, 0x01, 0x00, 0x00, 0x00, 0x0D, 0x62,
                               0x00, 0xE1, 0xDF}));

  receive(home_done);
  flush();
  EXPECT_EQ(written.size(), 2u) << "a repeat is acknowledged again";
  EXPECT_EQ(written[1][3], 0x06);
  EXPECT_EQ(calls.size(), 1u) << "but not handed to the handler again";

  receive(frame_of(ClearErrorRequestPacket{1, 0}));
  EXPECT_EQ(calls.size(), 2u) << "same id, other command: a new request";

  // With the clear-error request before them, these 62 make 63 new requests since home_done, and 2
  // + 62 = 64 calls. Request 162 is the 64th and pushes home_done out, so its next arrival is call
  // 66. The repeats in between do not renew its place, or it would still be known. The queue fills
  // up with acknowledgements meanwhile, which does not keep handlers from running.
  for (uint32_t other = 100; other < 162; ++other) receive(frame_of(HomeDoneRequestPacket{other, 0}));
  receive(home_done);
  EXPECT_EQ(calls.size(), 64u) << "63 new requests later it is still a repeat";
  receive(frame_of(HomeDoneRequestPacket{162, 0}));
  receive(home_done);
  EXPECT_EQ(calls.size(), 66u) << "after 64 new requests it counts as new again";
  EXPECT_EQ(calls.back(), (HandlerCall{0x620D, 1, 5}));
}

TEST_F(StackTest, AcknowledgementFramesMoveOnlyTheirRequestsDeadline) {
  struct Case {
    const char* name;
    uint32_t acknowledged;
    std::chrono::milliseconds retransmission;
  };
  // The clock starts at 0, when request 1 is sent. An acknowledgement of it at 400 ms restarts its
  // 500 ms wait, giving 900; the other two leave the deadline at 500.
  const Case cases[] = {
      {"sent request", 1, 900ms}, {"unknown id", 99, 500ms}, {"registered, not sent", 2, 500ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop shares one fixture, so each case needs a new stack and clock, and written is
    // emptied by hand because SetUp() leaves it.
    SetUp();
    written.clear();
    register_home_all(1);
    register_home_all(2);
    cycle();
    ManualClock::advance(400ms);
    receive(frame_of(AckPacket{c.acknowledged, HomeAllRequestPacket::cmd, 0}));
    // Stops at the second frame, which is request 1 again: request 2 is still waiting for
    // admission, or it would have gone out in the first of these cycles. The 2 s bound ends the
    // loop if no retransmission comes.
    while (written.size() < 2 && ManualClock::elapsed() < 2s) {
      ManualClock::advance(1ms);
      cycle();
    }
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(ManualClock::elapsed(), c.retransmission);
    EXPECT_EQ(stack->session().pending_count(), 2u);
  }
}

TEST_F(StackTest, FullQueueRefusesFramesAndDiscardsAcknowledgements) {
  writer_accepts = false;
  handle(HomeDoneRequestPacket::cmd);
  // Sixteen requests fill the queue with sequences 0 to 15. Requests are not given up to make
  // room, so the seventeenth is refused.
  for (uint32_t id = 1; id <= 16; ++id)
    ASSERT_TRUE(stack->enqueue_pending_frame(0x6201, bytes_of(HomeAllRequestPacket{id, 0}).data(), 5));
  EXPECT_FALSE(stack->enqueue_pending_frame(0x6201, bytes_of(HomeAllRequestPacket{17, 0}).data(), 5));

  receive(frame_of(HomeDoneRequestPacket{40, 0}));
  EXPECT_EQ(calls, (std::vector<HandlerCall>{{0x620D, 40, 5}})) << "the handler still runs";
  EXPECT_EQ(stack->tx_queue_size(), 16u);

  writer_accepts = true;
  // One write frees one slot, which request 18 takes. That makes 1 + 16 = 17 frames in written
  // after the flush.
  stack->transmit_one();
  ASSERT_TRUE(stack->enqueue_pending_frame(0x6201, bytes_of(HomeAllRequestPacket{18, 0}).data(), 5));
  flush();
  ASSERT_EQ(written.size(), 17u);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(written[i][3], i) << "the queued frames stay, in order";
    EXPECT_EQ(frame_cmd(written[i]), 0x6201);
  }
  // Sequence 16 went to the discarded acknowledgement; the refused request took none.
  EXPECT_EQ(written[16][3], 17);
  EXPECT_EQ(written[16][7], 18);
}

TEST_F(StackTest, FullQueueGivesUpItsOldestDroppableFrame) {
  writer_accepts = false;
  const Bytes gripper = bytes_of(GripperStatus{});
  ASSERT_TRUE(stack->enqueue_pending_frame(0x6201, bytes_of(HomeAllRequestPacket{1, 0}).data(), 5));
  ASSERT_TRUE(stack->enqueue_pending_frame(GripperStatus::cmd, gripper.data(), gripper.size()));
  ASSERT_TRUE(stack->enqueue_pending_frame(GripperStatus::cmd, gripper.data(), gripper.size()));
  // The queue now holds request 1 (sequence 0), two gripper frames (1 and 2) and requests 2 to 14
  // (3 to 15), 16 in all. Request 15 then takes the room of the older gripper frame and joins at
  // the end, so the order of the rest is kept.
  for (uint32_t id = 2; id <= 14; ++id)
    ASSERT_TRUE(stack->enqueue_pending_frame(0x6201, bytes_of(HomeAllRequestPacket{id, 0}).data(), 5));
  ASSERT_EQ(stack->tx_queue_size(), 16u);

  EXPECT_FALSE(stack->enqueue_pending_frame(0x6302, Bytes{0}.data(), 1)) << "an unknown id displaces nothing";
  ASSERT_TRUE(stack->enqueue_pending_frame(0x6201, bytes_of(HomeAllRequestPacket{15, 0}).data(), 5));
  writer_accepts = true;
  flush();
  ASSERT_EQ(written.size(), 16u);
  EXPECT_EQ(written[1][3], 2) << "the first gripper frame (sequence 1) was removed";
  EXPECT_EQ(frame_cmd(written[1]), GripperStatus::cmd);
  EXPECT_EQ(written[15][7], 15);
}

TEST_F(StackTest, RefusedWriteKeepsTheFrameAtTheHead) {
  // The payload bytes 1 and 2 tell the two frames apart at byte 7. After two refused attempts the
  // first must still leave first, and whole: 7 bytes before the payload, 1 of payload and 2 of
  // checksum.
  stack->enqueue_pending_frame(0x6303, Bytes{1}.data(), 1);
  stack->enqueue_pending_frame(0x6303, Bytes{2}.data(), 1);
  writer_accepts = false;
  stack->transmit_one();
  stack->transmit_one();
  EXPECT_EQ(stack->tx_queue_size(), 2u);
  writer_accepts = true;
  stack->transmit_one();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0][7], 1);
  EXPECT_EQ(written[0].size(), 10u);
}

TEST_F(StackTest, SetHandlerReplacesTheHandler) {
  int old_calls = 0;
  stack->set_handler(0x6001, [&](uint16_t, uint32_t, const uint8_t*, size_t) { ++old_calls; });
  // A second handler for the same command takes the first one's place; if both were kept,
  // old_calls would count as well.
  handle(0x6001);
  receive(frame_of(ArmStatus{}));
  EXPECT_EQ(old_calls, 0);
  EXPECT_EQ(calls.size(), 1u);
}

TEST(ReceiveRing, AcceptsOrDropsWholeChunks) {
  struct Case {
    const char* name;
    std::vector<size_t> chunks;
    size_t expected_bytes;
    uint64_t expected_dropped;
  };
  // The ring holds 4096 bytes and takes a chunk whole or not at all. In the fourth case 3000 +
  // 1200 would be 4200, so the 1200 are dropped, yet the 1096 after them still fit exactly. An
  // empty chunk is not counted as dropped.
  const Case cases[] = {
      {"5000 bytes dropped", {5000}, 0, 1},      {"4096 into an empty ring", {4096}, 4096, 0},
      {"one byte too many", {4096, 1}, 4096, 1}, {"a chunk that no longer fits", {3000, 1200, 1096}, 4096, 1},
      {"empty chunk", {0, 10}, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stack = std::make_unique<Stack>(Stack::Config{});
    const Bytes bytes = testing::pattern(5000);
    for (size_t n : c.chunks) stack->rx_push(std::span(bytes.data(), n));
    EXPECT_EQ(stack->rx_dropped_chunks(), c.expected_dropped);
    Bytes out(5000);
    EXPECT_EQ(stack->rx_pop(out.data(), out.size()), c.expected_bytes);
  }
}

TEST(ReceiveRing, WrapsAroundInOrder) {
  auto stack = std::make_unique<Stack>(Stack::Config{});
  // From position 3000 the second block has 1096 bytes up to the end of the ring and continues
  // with 1904 at its start. The two patterns begin at different values, so bytes left over from
  // the first block would show.
  const Bytes first = testing::pattern(3000, 1);
  const Bytes second = testing::pattern(3000, 77);
  Bytes out(3000);
  stack->rx_push(first);
  ASSERT_EQ(stack->rx_pop(out.data(), out.size()), 3000u);
  EXPECT_EQ(out, first);

  stack->rx_push(second);
  Bytes read;
  uint8_t chunk[256];
  while (size_t n = stack->rx_pop(chunk, sizeof chunk)) read.insert(read.end(), chunk, chunk + n);
  EXPECT_EQ(read, second);
  EXPECT_EQ(stack->rx_dropped_chunks(), 0u);
}

TEST(ReceiveRing, SmallerConfiguredCapacityLimitsTheFill) {
  auto stack = std::make_unique<Stack>(Stack::Config{.rx_capacity = 1000});
  const Bytes bytes = testing::pattern(1000);
  stack->rx_push(std::span(bytes.data(), 600));
  // 600 + 600 exceeds the configured 1000, so the second chunk is dropped, though the 4096 bytes
  // of the default would hold both.
  stack->rx_push(std::span(bytes.data(), 600));
  EXPECT_EQ(stack->rx_dropped_chunks(), 1u);
}

TEST(ThreadBinding, FramesGoToTheStackBoundToTheFeedingThread) {
  auto stack = std::make_unique<Stack>(Stack::Config{});
  int handled = 0;
  stack->set_handler(0x6001, [&](uint16_t, uint32_t, const uint8_t*, size_t) { ++handled; });
  const Bytes frame = frame_of(ArmStatus{});

  // The binding belongs to a thread, and the constructor made it for the test's thread alone. The
  // worker's first feed therefore reaches no handler, and the second does once it has bound the
  // stack itself. join() comes before handled is read, as the counter is a plain int written by
  // the worker.
  std::thread worker([&] {
    stack->feed(frame.data(), frame.size());  // nothing bound here yet: consumed, not dispatched
    stack->bind_to_current_thread();
    stack->feed(frame.data(), frame.size());
  });
  worker.join();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(Stack::instance(), stack.get()) << "the constructing thread stays bound as well";
}

TEST(ThreadBinding, DestructionUnbindsOnlyItsOwnBinding) {
  auto first = std::make_unique<Stack>(Stack::Config{});
  // Building the second stack takes over this thread's binding. Destroying the first must then
  // leave the instance and the packet callback in place, while destroying the second, which owns
  // them, clears both.
  auto second = std::make_unique<Stack>(Stack::Config{});
  ASSERT_EQ(Stack::instance(), second.get());
  first.reset();
  EXPECT_EQ(Stack::instance(), second.get());
  EXPECT_NE(ProtocolDispatch::on_packet(), nullptr);
  second.reset();
  EXPECT_EQ(Stack::instance(), nullptr);
  EXPECT_EQ(ProtocolDispatch::on_packet(), nullptr);
}

}  // namespace
}  // namespace movrek::usb
