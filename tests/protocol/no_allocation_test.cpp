// The receive path allocates nothing: a global operator new that counts proves it.
// This lives in its own binary so the replacement affects no other test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>

#include "movrek/usb/packets.hpp"
#include "protocol/protocol_stack.hpp"
#include "protocol_test_support.hpp"
#include "support/counting_new.hpp"

namespace movrek::usb {
namespace {

using testing::Bytes;
using Stack = CatalogueStack<std::chrono::steady_clock>;

TEST(ReceivePath, AllocatesNothingForTelemetry) {
  auto stack = std::make_unique<Stack>(Stack::Config{});
  size_t arm_frames = 0;
  size_t gripper_frames = 0;
  float last_q0 = 0;
  stack->set_handler(ArmStatus::cmd, [&](uint16_t, uint32_t, const uint8_t* data, size_t len) {
    ArmStatus status;
    std::memcpy(&status, data, len);
    last_q0 = status.q[0];
    ++arm_frames;
  });
  stack->set_handler(GripperStatus::cmd,
                     [&](uint16_t, uint32_t, const uint8_t*, size_t) { ++gripper_frames; });

  // One stream of status frames, a gripper frame every fifth, and a little noise.
  Bytes stream;
  for (int i = 0; i < 10; ++i) {
    ArmStatus status{};
    status.q[0] = float(i);
    stream = testing::concat({stream, testing::frame_of(status), Bytes{0x00, 0x13}});
    if (i % 5 == 0) stream = testing::concat({stream, testing::frame_of(GripperStatus{})});
  }

  const size_t before = movrek::testing::allocation_count();
  uint8_t chunk[256];
  for (int round = 0; round < 1000; ++round) {
    for (size_t at = 0; at < stream.size(); at += 256) {
      stack->rx_push(std::span(stream.data() + at, std::min<size_t>(256, stream.size() - at)));
      while (size_t n = stack->rx_pop(chunk, sizeof chunk)) stack->feed(chunk, n);
    }
  }
  const size_t during = movrek::testing::allocation_count() - before;

  EXPECT_EQ(arm_frames, 10'000u);
  EXPECT_EQ(gripper_frames, 2'000u);
  EXPECT_EQ(last_q0, 9.0f);
  EXPECT_EQ(during, 0u);
}

// Guards the guard: the counter must see an allocation when one happens.
TEST(ReceivePath, CounterSeesAllocations) {
  const size_t before = movrek::testing::allocation_count();
  auto* block = new std::array<char, 64>();
  static void* volatile escape;  // keeps the allocation from being elided
  escape = block;
  delete static_cast<std::array<char, 64>*>(escape);
  EXPECT_GT(movrek::testing::allocation_count(), before);
}

}  // namespace
}  // namespace movrek::usb
